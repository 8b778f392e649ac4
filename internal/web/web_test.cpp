// The web core without a network: route table, JSON decoding, return paths,
// languages, the event hub with held streams, header status, audit actors
// and the TLS-ALPN port check. Real listeners are in tests/integration/web.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "base/wake.h"
#include "deploy/deployer.h"
#include "httpd/router.h"
#include "httpd/exchange_testing.h"
#include "httpd/pki_testing.h"
#include "html/writer.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "scheduler/scheduler.h"
#include "store/audit_repo.h"
#include "store/certificate.h"
#include "web/testing.h"
#include "web/views/frame.h"
#include "web/views/settings.h"
#include "web/core/core.h"

namespace quorvane::web {

namespace {

// The steps every area shares, reached on the server's own dependencies.
class WingProbe final : public core::Wing {
 public:
  explicit WingProbe(Server& s) : core::Wing(s.DepsForTest()) {}
  using core::Wing::headerStatus;
  using core::Wing::recordAudit;
  using core::Wing::recordAuditMsg;
  using core::Wing::renderPage;
  using core::Wing::updateStatus;
};

using testing::TestServer;
using testing::TestServerOptions;
using namespace std::chrono_literals;

TEST(RouteTableTest, RegistersEveryRouteWithoutConflict) {
  TestServer t;
  httpd::Router router;
  // Handle aborts on a pattern that conflicts with another.
  t.server().UIRoutes(router);
  t.server().PublicRoutes(router);
  auto patterns = router.Patterns();
  EXPECT_EQ(patterns.size(), 111u);
  std::set<std::string> distinct(patterns.begin(), patterns.end());
  EXPECT_EQ(distinct.size(), patterns.size());

  // The counts of the seven groups.
  std::map<Group, int> per_group;
  for (const auto& r : RouteTable::kUI) per_group[r.Group]++;
  EXPECT_EQ(per_group[Group::Open], 5);
  EXPECT_EQ(per_group[Group::SignIn], 2);
  EXPECT_EQ(per_group[Group::Viewer], 16);
  EXPECT_EQ(per_group[Group::Operator], 33);
  EXPECT_EQ(per_group[Group::OperatorUpload], 3);
  EXPECT_EQ(per_group[Group::Admin], 48);
  EXPECT_EQ(per_group[Group::AdminUpload], 1);
}

TEST(RouteTableTest, APIRoutesListsTheReferenceOrder) {
  const std::vector<Route> want = {
      {"GET /api/info", "public"},
      {"GET /prtg/{key}", "public"},
      {"POST /api/v1/certificates", "token"},
      {"GET /api/v1/certificates", "token"},
      {"GET /api/v1/certificates/{id}", "token"},
      {"DELETE /api/v1/certificates/{id}", "token"},
      {"POST /api/v1/certificates/{id}/renew", "token"},
      {"POST /api/v1/certificates/{id}/revoke", "token"},
      {"PUT /api/v1/certificates/{id}/project", "token"},
      {"GET /api/v1/projects", "token"},
      {"POST /api/v1/projects", "token"},
      {"GET /api/v1/projects/{id}", "token"},
      {"PUT /api/v1/projects/{id}", "token"},
      {"DELETE /api/v1/projects/{id}", "token"},
      {"POST /api/v1/agents/enroll", "enroll"},
      {"GET /api/v1/agent-setup/{token}", "setup-link"},
      {"POST /api/v1/agents/{id}/heartbeat", "agent"},
      {"POST /api/v1/agents/{id}/inventory", "agent"},
      {"POST /api/v1/agents/{id}/removed", "agent"},
      {"GET /api/v1/agents/{id}/program", "agent"},
      {"GET /api/v1/agents/{id}/release", "agent"},
      {"GET /api/v1/agents/{id}/tasks", "agent"},
      {"POST /api/v1/agents/{id}/tasks/{taskID}/result", "agent"},
      {"GET /api/v1/agents/{id}/challenges", "agent"},
      {"POST /api/v1/agents/{id}/challenges/{jobID}/result", "agent"},
      {"POST /api/v1/agents/{id}/certificate", "agent"},
  };
  EXPECT_EQ(APIRoutes(), want);
}

TEST(RouteTableTest, SpecificPatternsWinOverTheirWildcards) {
  TestServer t;
  auto s = t.Session("ann", "admin");
  const struct {
    std::string_view name, path, pattern;
  } kCases[] = {
      {.name = "found", .path = "/certificates/found", .pattern = "GET /certificates/found"},
      {.name = "new", .path = "/certificates/new", .pattern = "GET /certificates/new"},
      {.name = "import", .path = "/certificates/import", .pattern = "GET /certificates/import"},
      {.name = "a certificate", .path = "/certificates/c1", .pattern = "GET /certificates/{id}"},
      {.name = "new CA", .path = "/ca/new", .pattern = "GET /ca/new"},
      {.name = "CA import", .path = "/ca/import", .pattern = "GET /ca/import"},
      {.name = "a CA", .path = "/ca/x", .pattern = "GET /ca/{id}"},
      {.name = "root", .path = "/", .pattern = "GET /{$}"},
      {.name = "unknown path", .path = "/nothing-here", .pattern = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::TestRequest req{.Target = std::string(c.path)};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", t.CookieName() + "=" + s.Token);
    auto got = httpd::ServeForTest(t.Handler(), std::move(req));
    EXPECT_EQ(got.Header.Get("X-Test-Pattern"), c.pattern);
    if (c.pattern.empty()) {
      EXPECT_EQ(got.Status, 404);
    }
  }
}

TEST(ServerTest, WithoutUpdateManagerReadsOffAndOffersNothing) {
  TestServer t;
  views::UpdateStatus st = WingProbe(t.server()).updateStatus();
  EXPECT_EQ(st.Mode, "off");
  EXPECT_FALSE(st.Available);
  views::User u = t.server().ViewUserForTest("ann", "admin", "tok");
  EXPECT_EQ(u.Username, "ann");
  EXPECT_EQ(u.Role, "admin");
  EXPECT_EQ(u.CSRF, "tok");
  EXPECT_EQ(u.Version, "v1.2.3-abcdef1");
  EXPECT_EQ(u.Build.size(), 10u);
  EXPECT_EQ(u.UpdateTo, "");
  EXPECT_FALSE(u.NextMajor.has_value());
  EXPECT_EQ(t.server().Deployers().Get("self"), nullptr);
  EXPECT_NE(t.server().Deployers().Get("file"), nullptr);
}

// Decodes body into a small record the way a management handler would.
struct DecodeCase {
  std::string_view name;
  std::string body;
  bool ok;
  std::string_view error_part = "";
};

TEST(DecodeJSONTest, StrictMembersOneValueAndLimits) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string big = R"({"name":")" + std::string(kMaxJSONBody, 'a') + R"("})";
  const DecodeCase kCases[] = {
      {.name = "known members", .body = R"({"name":"a","tags":["x"],"days":30,"auto":true})", .ok = true},
      {.name = "one member more", .body = R"({"name":"a","extra":1})", .ok = false, .error_part = "unknown member"},
      {.name = "other letter case", .body = R"({"Name":"a"})", .ok = false, .error_part = "unknown member \"Name\""},
      {.name = "member given twice",
       .body = R"({"name":"first","name":"second"})",
       .ok = false,
       .error_part = "json: member \"name\" given twice"},
      {.name = "twice among others",
       .body = R"({"days":1,"name":"a","days":2})",
       .ok = false,
       .error_part = "member \"days\" given twice"},
      {.name = "wrong type", .body = R"({"days":"30"})", .ok = false, .error_part = "\"days\""},
      {.name = "only the first value is read", .body = R"({"name":"a"} {"extra":1} garbage)", .ok = true},
      {.name = "empty body", .body = "", .ok = false},
      {.name = "not an object", .body = "[1,2]", .ok = false},
      {.name = "nested 100000 deep", .body = deep, .ok = false, .error_part = "nested deeper"},
      {.name = "invalid UTF-8", .body = "{\"name\":\"\xff\xfe\"}", .ok = false},
      {.name = "cut at the limit", .body = big, .ok = false},
      {.name = "integer too large", .body = R"({"days":18446744073709551615})", .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string name;
    std::vector<std::string> tags;
    std::int64_t days = 0;
    bool automatic = false;
    Result<void> got = Error("not run");
    httpd::TestExchange ex({.Method = "POST", .Target = "/api/v1/x", .Body = c.body});
    ex.Serve([&](httpd::Request& r, httpd::Response& w) {
      got = decodeJSON(w, r,
                       {jsonField("name", name), jsonField("tags", tags), jsonField("days", days),
                        jsonField("auto", automatic)});
      w.WriteHeader(204);
    });
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!c.ok && !got) {
      EXPECT_NE(got.error().Message().find(c.error_part), std::string::npos) << got.error().Message();
    }
    if (c.name == "known members") {
      EXPECT_EQ(name, "a");
      EXPECT_EQ(tags, std::vector<std::string>{"x"});
      EXPECT_EQ(days, 30);
      EXPECT_TRUE(automatic);
    }
  }
}

TEST(WriteJSONTest, WithoutValueTheBodyStaysEmpty) {
  auto got = httpd::ServeForTest([](httpd::Request&, httpd::Response& w) { writeJSON(w, 202); }, {});
  EXPECT_EQ(got.Status, 202);
  EXPECT_EQ(got.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got.Body, "");
  got = httpd::ServeForTest([](httpd::Request&, httpd::Response& w) { apiError(w, 409, "taken", "a \"name\"\n"); }, {});
  EXPECT_EQ(got.Body, "{\"error\":{\"code\":\"taken\",\"message\":\"a \\\"name\\\"\\n\"}}\n");
}

std::string ReturnPathFor(std::string_view host, std::string_view referer, bool lang_rule) {
  httpd::TestRequest req;
  req.Header.Set("Host", host);
  if (!referer.empty()) req.Header.Set("Referer", referer);
  std::string out;
  httpd::ServeForTest(
      [&](httpd::Request& r, httpd::Response&) { out = lang_rule ? localReturnPath(r) : localReferer(r); },
      std::move(req));
  return out;
}

TEST(LocalReturnPathTest, OnlyLocalPathsOfThisHost) {
  const struct {
    std::string_view name, referer, want_return, want_referer;
  } kCases[] = {
      {.name = "same host with query", .referer = "http://q.test:8443/certificates?q=a%20b&s=1#frag",
       .want_return = "/certificates?q=a%20b&s=1", .want_referer = "/certificates?q=a%20b&s=1"},
      {.name = "empty query dropped", .referer = "http://q.test:8443/agents?", .want_return = "/agents",
       .want_referer = "/agents"},
      {.name = "no referer", .referer = "", .want_return = "/", .want_referer = "/"},
      {.name = "host in other case", .referer = "http://Q.test:8443/certificates", .want_return = "/",
       .want_referer = "/"},
      {.name = "other port", .referer = "http://q.test:9443/certificates", .want_return = "/", .want_referer = "/"},
      {.name = "no port", .referer = "http://q.test/certificates", .want_return = "/", .want_referer = "/"},
      {.name = "no path", .referer = "http://q.test:8443", .want_return = "/", .want_referer = "/"},
      {.name = "other host", .referer = "http://evil.example/certificates", .want_return = "/", .want_referer = "/"},
      {.name = "protocol-relative path", .referer = "http://q.test:8443//evil.example/x", .want_return = "/",
       .want_referer = "/"},
      {.name = "encoded slashes", .referer = "http://q.test:8443/%2F%2Fevil.example/x", .want_return = "/",
       .want_referer = "/"},
      {.name = "backslash", .referer = "http://q.test:8443/\\evil.example", .want_return = "/", .want_referer = "/"},
      {.name = "encoded backslash", .referer = "http://q.test:8443/%5Cevil.example", .want_return = "/",
       .want_referer = "/"},
      {.name = "encoded CR LF", .referer = "http://q.test:8443/x%0d%0aSet-Cookie:%20a=b", .want_return = "/",
       .want_referer = "/"},
      {.name = "encoded bytes stay encoded", .referer = "http://q.test:8443/ca/%C3%A4%3F", .want_return = "/ca/%C3%A4%3F",
       .want_referer = "/ca/%C3%A4%3F"},
      {.name = "language switch", .referer = "http://q.test:8443/lang/de", .want_return = "/",
       .want_referer = "/lang/de"},
      {.name = "user information ignored", .referer = "http://u:p@q.test:8443/audit", .want_return = "/audit",
       .want_referer = "/audit"},
      {.name = "unparsable", .referer = "http://q.test:8443/a b", .want_return = "/", .want_referer = "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReturnPathFor("q.test:8443", c.referer, true), c.want_return);
    EXPECT_EQ(ReturnPathFor("q.test:8443", c.referer, false), c.want_referer);
  }
}

TEST(RequestLangTest, CookieThenAcceptLanguageThenGerman) {
  const struct {
    std::string_view name, cookie, accept, want;
  } kCases[] = {
      {.name = "equal weights, earlier wins", .accept = "fr-CH, en;q=0.8, de;q=0.8", .want = "en"},
      {.name = "only unsupported", .accept = "fr", .want = "de"},
      {.name = "nothing", .want = "de"},
      {.name = "higher weight", .accept = "en;q=0.5, de;q=0.9", .want = "de"},
      {.name = "cookie wins", .cookie = "EN_gb", .accept = "de", .want = "en"},
      {.name = "unsupported cookie", .cookie = "fr", .accept = "en", .want = "en"},
      {.name = "garbage header", .accept = ";;;q=,,\xff\x01,en;q=abc", .want = "en"},
      {.name = "garbage cookie", .cookie = "%%%", .accept = "", .want = "de"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::TestRequest req;
    if (!c.cookie.empty()) req.Header.Set("Cookie", fmt::format("dorvik_lang={}", c.cookie));
    if (!c.accept.empty()) req.Header.Set("Accept-Language", c.accept);
    std::string got;
    httpd::ServeForTest([&](httpd::Request& r, httpd::Response&) { got = requestLang(r); }, std::move(req));
    EXPECT_EQ(got, c.want);
  }
}

TEST(LangContextTest, PagesCarryLanguageHeaders) {
  auto got = httpd::ServeForTest(
      [](httpd::Request& r, httpd::Response& w) {
        w.Header().Add("Vary", "HX-Target");
        base::Context ctx = langContext(w, r);
        w.Write(i18n::FromContext(ctx));
      },
      {});
  EXPECT_EQ(got.Header.Get("Content-Language"), "de");
  auto vary = got.Header.Values("Vary");
  ASSERT_EQ(vary.size(), 2u);
  EXPECT_EQ(vary[0], "HX-Target");
  EXPECT_EQ(vary[1], "Accept-Language, Cookie");
  EXPECT_EQ(got.Body, "de");
}

// An event stream served on its own thread, as a connection would.
struct OpenStream {
  explicit OpenStream(TestServer& t, const testing::TestSession& s, bool held) : ex(Request(t, s)) {
    if (held) ex.HoldStreamWrites(true);
    ex.Serve(t.Handler());
  }
  static httpd::TestRequest Request(TestServer& t, const testing::TestSession& s) {
    httpd::TestRequest req{.Target = "/events"};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", t.CookieName() + "=" + s.Token);
    return req;
  }
  httpd::TestExchange ex;
};

TEST(EventHubTest, StreamsGetExactBytesAndLeaveOnDisconnect) {
  TestServer t;
  auto s = t.Session("vic", "viewer");
  OpenStream a(t, s, false);
  EXPECT_EQ(a.ex.Status(), 200);
  EXPECT_EQ(a.ex.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.ex.Header().Get("Cache-Control"), "no-cache");
  ASSERT_TRUE(t.server().WaitEventClientsForTest(1, 5s));
  t.server().PublishForTest("certificates");
  EXPECT_EQ(a.ex.Body(), ": connected\n\nevent: certificates\ndata: 1\n\n");

  OpenStream b(t, s, false);
  ASSERT_TRUE(t.server().WaitEventClientsForTest(2, 5s));
  t.server().PublishForTest("agents");
  EXPECT_EQ(a.ex.Body(), ": connected\n\nevent: certificates\ndata: 1\n\nevent: agents\ndata: 1\n\n");
  EXPECT_EQ(b.ex.Body(), ": connected\n\nevent: agents\ndata: 1\n\n");

  a.ex.Disconnect();
  ASSERT_TRUE(t.server().WaitEventClientsForTest(1, 5s)) << "the disconnected stream stayed subscribed";
  t.server().PublishForTest("changed");
  EXPECT_EQ(b.ex.Body(), ": connected\n\nevent: agents\ndata: 1\n\nevent: changed\ndata: 1\n\n");
  b.ex.Disconnect();
  ASSERT_TRUE(t.server().WaitEventClientsForTest(0, 5s));
  // With no stream open, publishing does nothing.
  t.server().PublishForTest("agents");
}

TEST(EventHubTest, AHeldStreamKeepsTheFirstEightOfTen) {
  TestServer t;
  auto s = t.Session("vic", "viewer");
  OpenStream held(t, s, true);
  OpenStream free(t, s, false);
  ASSERT_TRUE(t.server().WaitEventClientsForTest(2, 5s));
  for (int i = 0; i < 10; i++) t.server().PublishForTest(fmt::format("e{}", i));
  std::string want_free = ": connected\n\n";
  for (int i = 0; i < 10; i++) want_free += fmt::format("event: e{}\ndata: 1\n\n", i);
  EXPECT_EQ(free.ex.Body(), want_free);
  EXPECT_EQ(held.ex.Body(), "");
  held.ex.HoldStreamWrites(false);
  std::string want_held = ": connected\n\n";
  for (int i = 0; i < 8; i++) want_held += fmt::format("event: e{}\ndata: 1\n\n", i);
  EXPECT_EQ(held.ex.Body(), want_held);
}

TEST(EventHubTest, StartedEventsReachTheStreamsFromTheServersTask) {
  TestServer t;
  auto s = t.Session("vic", "viewer");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  t.server().StartEvents(ctx, tasks);
  OpenStream a(t, s, false);
  ASSERT_TRUE(t.server().WaitEventClientsForTest(1, 5s));
  t.server().PublishForTest("certificates");
  t.server().PublishForTest("agents");
  const std::string want = ": connected\n\nevent: certificates\ndata: 1\n\nevent: agents\ndata: 1\n\n";
  EXPECT_TRUE(base::testing::Eventually([&] { return a.ex.Body() == want; }, "both events written"));
  EXPECT_EQ(a.ex.Body(), want);
  // The task ends with the context it was started with.
  cancel();
  tasks.Wait();
}

TEST(EventHubTest, AStreamThatEndedBeforeSubscribingLeavesAtOnce) {
  auto hub = std::make_shared<eventHub>();
  std::shared_ptr<httpd::Stream> stream;
  httpd::TestExchange ex({.Target = "/events"});
  ex.Disconnect();
  ex.Serve([&](httpd::Request&, httpd::Response& w) {
    stream = w.StartStream();
    hub->subscribe(stream);
  });
  EXPECT_EQ(hub->clients(), 0u);
  hub->publish("agents");
}

// A scheduler that reports its passes.
class StatusScheduler final : public scheduler::Waker, public scheduler::SchedulerStatus {
 public:
  void Wake() override { wakes++; }
  scheduler::Status Status() const override {
    return {.LastScan = base::FromUnix(1767225600), .NextScan = base::FromUnix(1767229200), .Renewing = 3};
  }
  int wakes = 0;
};

class OnlyWaker final : public scheduler::Waker {
 public:
  void Wake() override {}
};

TEST(HeaderStatusTest, CountsFromAggregates) {
  StatusScheduler sched;
  TestServer t({.Scheduler = &sched});
  base::Context ctx = base::Context::Background();
  for (std::string_view status : {"active", "error", "error", "pending"}) {
    store::Certificate c{.CommonName = "x.example", .Status = std::string(status)};
    ASSERT_TRUE(t.certs().Create(ctx, c).has_value());
  }
  for (std::string_view status : {"online", "offline"}) {
    store::Agent a{.Name = "a", .Status = std::string(status)};
    ASSERT_TRUE(t.agents().Create(ctx, a).has_value());
  }
  views::HeaderStatus st = WingProbe(t.server()).headerStatus(base::Context::Background());
  EXPECT_EQ(st.Certificates, 4);
  EXPECT_EQ(st.Errored, 2);
  EXPECT_EQ(st.AgentsTotal, 2);
  EXPECT_EQ(st.AgentsOnline, 1);
  EXPECT_EQ(st.Renewing, 3);
  EXPECT_EQ(st.LastScan, base::FromUnix(1767225600));
  EXPECT_EQ(st.NextScan, base::FromUnix(1767229200));

  // A failing certificate read leaves its two figures zero, the agents still counted.
  ASSERT_TRUE(t.db().Exec(ctx, "ALTER TABLE certificates RENAME TO certificates_gone").has_value());
  st = WingProbe(t.server()).headerStatus(base::Context::Background());
  EXPECT_EQ(st.Certificates, 0);
  EXPECT_EQ(st.Errored, 0);
  EXPECT_EQ(st.AgentsTotal, 2);
}

TEST(HeaderStatusTest, AWakerWithoutStatusLeavesThePassesZero) {
  OnlyWaker waker;
  TestServer t({.Scheduler = &waker});
  views::HeaderStatus st = WingProbe(t.server()).headerStatus(base::Context::Background());
  EXPECT_TRUE(base::IsZero(st.LastScan));
  EXPECT_TRUE(base::IsZero(st.NextScan));
  EXPECT_EQ(st.Renewing, 0);
}

TEST(AuditTest, ActorIsTheSignedInUserElseSystem) {
  TestServer t;
  base::Context bg = base::Context::Background();
  WingProbe probe(t.server());
  probe.recordAudit(withUser(bg, {.Username = "ann", .Role = "admin"}), "renewal_check", "target", "detail");
  probe.recordAudit(bg, "renewal_check", "target", "detail");
  probe.recordAuditMsg(bg, "ldap_check", "target", {i18n::M("err.internal"), i18n::M("err.forbidden_role")});
  auto entries = t.audit().List(bg, 10).value();
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, store::AuditEntry> by_action;
  std::vector<std::string> actors;
  for (const auto& e : entries) actors.push_back(e.Actor);
  std::sort(actors.begin(), actors.end());
  EXPECT_EQ(actors, (std::vector<std::string>{"ann", "system", "system"}));
  for (const auto& e : entries) {
    if (e.Action != "ldap_check") continue;
    EXPECT_EQ(e.Detail, "internal error; forbidden: insufficient role");
    EXPECT_EQ(e.DetailMsg, R"([{"k":"err.internal"},{"k":"err.forbidden_role"}])");
  }
}

TEST(RenderPageTest, WritesThePageWithLanguageHeadersAndLogsAFailure) {
  auto lines = std::make_shared<logging::LineBuffer>();
  ServerOptions options;
  options.logger = std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, lines);
  auto server = NewServer(std::move(options));
  Page page = [](const base::Context& ctx, html::Writer& w) {
    w.Element("p", {{"class", "x"}}, fmt::format("<{}>", i18n::FromContext(ctx)));
  };
  httpd::TestRequest req;
  req.Header.Set("Accept-Language", "en");
  auto got = httpd::ServeForTest(
      [&](httpd::Request& r, httpd::Response& w) { WingProbe(*server).renderPage(w, r, page); }, req);
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.Header.Get("Content-Language"), "en");
  EXPECT_EQ(got.Header.Get("Vary"), "Accept-Language, Cookie");
  EXPECT_EQ(got.Body, "<p class=\"x\">&lt;en&gt;</p>");
  EXPECT_TRUE(lines->Lines().empty());

  // A client that left: the writer stops and the failure is only logged.
  httpd::TestExchange gone({});
  gone.Disconnect();
  gone.Serve([&](httpd::Request& r, httpd::Response& w) { WingProbe(*server).renderPage(w, r, page); });
  ASSERT_EQ(lines->Lines().size(), 1u);
  EXPECT_NE(lines->Lines()[0].find("render page"), std::string::npos) << lines->Lines()[0];
}

TEST(RenderPageTest, ALongPageArrivesWholeAndInOrder) {
  auto server = NewServer(ServerOptions{});
  // Pages of one piece, of many pieces and blocks, and with one piece
  // longer than a block: the client gets exactly the rendered bytes.
  const struct {
    const char* name;
    int paragraphs;
    std::size_t text_bytes;
  } cases[] = {
      {"short page", 3, 100},
      {"many blocks", 4000, 700},
      {"a piece longer than a block", 2, 700 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page = [&](const base::Context&, html::Writer& w) {
      for (int i = 0; i < c.paragraphs; i++) {
        std::string text(c.text_bytes, static_cast<char>('a' + i % 26));
        text += fmt::format(" <{}>", i);
        w.Element("p", {{"id", fmt::format("p{}", i)}}, text);
      }
    };
    auto want = html::RenderToString(base::Context::Background(), [&](html::Writer& w) {
      page(base::Context::Background(), w);
    });
    ASSERT_TRUE(want.has_value());
    auto got = httpd::ServeForTest(
        [&](httpd::Request& r, httpd::Response& w) { WingProbe(*server).renderPage(w, r, page); }, {});
    EXPECT_EQ(got.Status, 200);
    EXPECT_EQ(got.Header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(got.Body.size(), want->size());
    EXPECT_TRUE(got.Body == *want);
  }
}

TEST(CheckNowTest, WakesTheSchedulerRecordsAndReturnsHome) {
  StatusScheduler sched;
  TestServer t({.Scheduler = &sched});
  auto s = t.Session("otto", "operator");
  httpd::TestRequest req{.Method = "POST", .Target = "/check-now"};
  req.Header.Set("Host", "q.test");
  req.Header.Set("Cookie", t.CookieName() + "=" + s.Token);
  req.Header.Set("X-CSRF-Token", s.CSRF);
  auto got = httpd::ServeForTest(t.Handler(), std::move(req));
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Header.Get("Location"), "/?notice=checked");
  EXPECT_EQ(sched.wakes, 1);
  auto entries = t.audit().List(base::Context::Background(), 10).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "renewal_check");
  EXPECT_EQ(entries[0].Actor, "otto");
  EXPECT_EQ(entries[0].Target, "");
}

// The notice goes back to the page the button was pressed on, with that
// page's own query, and only once however often the button is pressed.
TEST(CheckNowTest, ReturnsToThePageWithOneNotice) {
  const struct {
    std::string_view name, referer, want;
  } kCases[] = {
      {.name = "list with its query", .referer = "http://q.test/certificates?q=shop",
       .want = "/certificates?q=shop&notice=checked"},
      {.name = "pressed again", .referer = "http://q.test/certificates?notice=checked&q=shop",
       .want = "/certificates?q=shop&notice=checked"},
      {.name = "another host", .referer = "http://elsewhere.test/agents", .want = "/?notice=checked"},
  };
  StatusScheduler sched;
  TestServer t({.Scheduler = &sched});
  auto s = t.Session("otto", "operator");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::TestRequest req{.Method = "POST", .Target = "/check-now"};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Referer", c.referer);
    req.Header.Set("Cookie", t.CookieName() + "=" + s.Token);
    req.Header.Set("X-CSRF-Token", s.CSRF);
    auto got = httpd::ServeForTest(t.Handler(), std::move(req));
    EXPECT_EQ(got.Status, 303);
    EXPECT_EQ(got.Header.Get("Location"), c.want);
  }
}

}  // namespace
}  // namespace quorvane::web
