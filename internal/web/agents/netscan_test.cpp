// The web layer's side of the network scan with the scan itself replaced:
// stored ranges, the two forms, one scan at a time, what a scan stores,
// logs and audits, the daily loop on a fake clock, and the stop.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/wake.h"
#include "httpd/exchange_testing.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "discover/report.h"
#include "i18n/catalog.h"
#include "ossl/ossl.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "web/agents/agentapps_internal.h"
#include "web/agents/foundpages.h"
#include "web/agents/netscan_internal.h"
#include "web/views/found.h"
#include "web/testing.h"

namespace quorvane::web {

using Scanner = std::function<netscan::ScanResult(const base::Context&, const std::vector<std::string>&)>;

namespace {

using testing::TestServer;
using testing::TestServerOptions;

const base::Time kScanSeen = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1};

// The found view in English.
views::FoundData FoundView(Server& s) {
  return s.foundPages().foundCertificates(i18n::WithLang(base::Context::Background(), "en"));
}

netscan::Finding Found(std::string host, int port) {
  return netscan::Finding{.Host = std::move(host),
                          .Hostname = "web.corp.test",
                          .Port = port,
                          .Thumbprint = std::string(40, 'A'),
                          .Subject = "web.corp.test",
                          .Issuer = "Corp CA",
                          .DNSNames = {"web.corp.test", "www.corp.test"},
                          .NotAfter = kScanSeen + std::chrono::hours(24 * 90),
                          .SelfSigned = false,
                          .Product = "nginx",
                          .Banner = "nginx/1.22.1",
                          .SeenAt = kScanSeen};
}

// A scan that waits until the test lets it finish (or its context ends).
class gate {
 public:
  netscan::ScanResult Run(const base::Context& ctx, netscan::ScanResult result) {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    if (ctx.Done() && !open_) result.Err = ctx.Err();
    return result;
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class NetScanWebTest : public ::testing::Test {
 protected:
  NetScanWebTest()
      : lines_(std::make_shared<logging::LineBuffer>()),
        t_(TestServerOptions{.Adjust = [this](ServerOptions& o) {
          o.logger = std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, lines_);
        }}) {}

  ~NetScanWebTest() override { Stop(); }

  void Stop() {
    cancel_();
    tasks_.Wait();
  }

  httpd::TestResult Post(std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields,
                         std::string_view role = "operator") {
    auto s = t_.Session("otto", role);
    httpd::Values v;
    for (const auto& [k, val] : fields) v.Add(k, val);
    v.Add("csrf_token", s.CSRF);
    httpd::TestRequest req{.Method = "POST", .Target = std::string(path), .Body = v.Encode()};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token);
    req.Header.Set("X-CSRF-Token", s.CSRF);
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    return httpd::ServeForTest(t_.Handler(), std::move(req));
  }

  void SetRanges(std::string_view value) {
    ASSERT_TRUE(t_.settings().Set(base::Context::Background(), "netscan.ranges", value));
  }

  std::vector<store::AuditEntry> Audits(std::string_view action) {
    std::vector<store::AuditEntry> out;
    std::vector<store::AuditEntry> all = t_.audit().List(base::Context::Background(), 100).value();
    for (auto& e : all) {
      if (e.Action == action) out.push_back(std::move(e));
    }
    return out;
  }

  bool Logged(std::string_view text) {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  bool WaitIdle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (t_.server().foundPages().scanBusy()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<logging::LineBuffer> lines_;
  base::FakeClock clock_{kScanSeen};
  TestServer t_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Context& ctx_ = run_.first;
  base::CancelFunc& cancel_ = run_.second;
  // Declared last: destroyed (joined) first.
  base::TaskGroup tasks_;
};

TEST(NetScanHelpersTest, SplitLinesAndDetail) {
  EXPECT_EQ(splitLines("a\r\n\r\n  # c \n b\t\n\n10.0.0.0/30\r\n"),
            (std::vector<std::string>{"a", "# c", "b", "10.0.0.0/30"}));
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_TRUE(splitLines(" \r\n\n").empty());
  EXPECT_EQ(formatScanDetail(3, 0), (std::vector<i18n::Msg>{i18n::M("msg.audit.scan", "3")}));
  EXPECT_EQ(formatScanDetail(0, -1), (std::vector<i18n::Msg>{i18n::M("msg.audit.scan", "0")}));
  EXPECT_EQ(formatScanDetail(7, 61438), (std::vector<i18n::Msg>{i18n::M("msg.audit.scan_capped", "7", "61438")}));
  EXPECT_EQ(i18n::Text(formatScanDetail(7, 61438)).String(), "7 endpoints, 61438 addresses skipped (cap reached)");
}

TEST_F(NetScanWebTest, RangesAreStoredWithTheirAuditEntryOrNotAtAll) {
  SetRanges("10.0.0.0/30");
  ASSERT_TRUE(t_.db()
                  .Exec(base::Context::Background(),
                        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  EXPECT_EQ(Post("/certificates/found/ranges", {{"ranges", "192.0.2.0/30"}}).Status, 500);
  EXPECT_EQ(t_.settings().Get(base::Context::Background(), "netscan.ranges").value(),
            std::optional<std::string>("10.0.0.0/30"));
}

TEST_F(NetScanWebTest, SavingRangesNormalisesStoresAndAudits) {
  auto got = Post("/certificates/found/ranges", {{"ranges", "10.0.0.0/30\r\n\r\n# office\n  web01:443 \n\n[::1]"}});
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Header.Get("Location"), "/certificates/found?scan=saved");
  EXPECT_EQ(t_.settings().Get(base::Context::Background(), "netscan.ranges").value(),
            std::optional<std::string>("10.0.0.0/30\n# office\nweb01:443\n[::1]"));
  auto audits = Audits("network_scan_config");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Actor, "otto");
  EXPECT_EQ(audits[0].Target, "network");
  EXPECT_EQ(audits[0].Detail, "4 ranges");

  // An empty box stores an empty value, and then "Scan now" starts nothing.
  ASSERT_EQ(Post("/certificates/found/ranges", {{"ranges", ""}}).Status, 303);
  EXPECT_EQ(t_.settings().Get(base::Context::Background(), "netscan.ranges").value(), std::optional<std::string>(""));
  int scans = 0;
  t_.server().foundPages().SetScannerForTest([&](const base::Context&, const std::vector<std::string>&) {
    scans++;
    return netscan::ScanResult{};
  });
  t_.server().StartNetScan(ctx_, tasks_);
  auto now = Post("/certificates/found/scan", {{"ranges", "10.0.0.1"}});
  EXPECT_EQ(now.Header.Get("Location"), "/certificates/found?scan=noranges") << "nothing was saved or scanned";
  Stop();
  EXPECT_EQ(scans, 0);
}

TEST_F(NetScanWebTest, ScanNowStartsOneScanAtATime) {
  SetRanges("10.0.0.0/30");
  gate g;
  std::vector<std::string> seen;
  t_.server().foundPages().SetScannerForTest([&](const base::Context& ctx, const std::vector<std::string>& l) {
    seen = l;
    return g.Run(ctx, netscan::ScanResult{.Findings = {Found("10.0.0.1", 443)}, .Skipped = 0, .Err = std::nullopt});
  });
  t_.server().StartNetScan(ctx_, tasks_);
  auto viewer = t_.Session("vic", "viewer");
  httpd::TestRequest events{.Target = "/events"};
  events.Header.Set("Host", "q.test");
  events.Header.Set("Cookie", t_.CookieName() + "=" + viewer.Token);
  httpd::TestExchange stream(std::move(events));
  stream.Serve(t_.Handler());
  ASSERT_TRUE(t_.server().WaitEventClientsForTest(1, std::chrono::seconds(5)));

  // The form's own text is not what is scanned: the stored ranges are.
  auto first = Post("/certificates/found/scan", {{"ranges", "192.168.0.1"}});
  EXPECT_EQ(first.Status, 303);
  EXPECT_EQ(first.Header.Get("Location"), "/certificates/found?scan=started");
  ASSERT_TRUE(g.WaitEntered(1));
  EXPECT_TRUE(t_.server().foundPages().scanBusy());
  EXPECT_EQ(Post("/certificates/found/scan", {}).Header.Get("Location"), "/certificates/found?scan=busy");

  g.Open();
  ASSERT_TRUE(WaitIdle()) << "the scan ended";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stream.Body().find("event: changed") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(stream.Body().find("event: changed\ndata: 1"), std::string::npos) << "open pages refresh: " << stream.Body();
  stream.Disconnect();
  EXPECT_EQ(seen, std::vector<std::string>{"10.0.0.0/30"});
  EXPECT_EQ(t_.scans().List(base::Context::Background()).value().size(), 1u);
  auto audits = Audits("network_scan");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Actor, "otto");
  EXPECT_EQ(audits[0].Detail, "1 endpoint");
  EXPECT_EQ(Post("/certificates/found/scan", {}).Header.Get("Location"), "/certificates/found?scan=started");
  ASSERT_TRUE(WaitIdle());
}

TEST_F(NetScanWebTest, WhatAScanStoresLogsAndAudits) {
  SetRanges("# a comment counts as a line\n10.0.0.0/16");
  const struct {
    std::string_view name;
    netscan::ScanResult result;
    std::size_t stored;
    std::string audit;  // "" for none
    std::string log;
  } kCases[] = {
      {.name = "complete with findings",
       .result = {.Findings = {Found("10.0.0.9", 443), Found("10.0.0.10", 443)}, .Skipped = 0, .Err = std::nullopt},
       .stored = 2, .audit = "2 endpoints", .log = "network scan finished"},
      {.name = "unresolvable name keeps the last results",
       .result = {.Findings = {}, .Skipped = 0,
                  .Err = Error("cannot resolve \"web01\": lookup web01: no such host")},
       .stored = 2, .audit = "", .log = "cannot resolve"},
      {.name = "cut at the limit with findings stores them",
       .result = {.Findings = {Found("10.0.0.1", 8443)}, .Skipped = 0, .Err = Error("context deadline exceeded")},
       .stored = 1, .audit = "1 endpoint", .log = "network scan finished"},
      {.name = "cut at the limit without findings keeps them",
       .result = {.Findings = {}, .Skipped = 0, .Err = Error("context deadline exceeded")},
       .stored = 1, .audit = "", .log = "context deadline exceeded"},
      {.name = "capped block",
       .result = {.Findings = {Found("10.0.0.1", 443), Found("10.0.0.1", 8443)}, .Skipped = 61438, .Err = std::nullopt},
       .stored = 2, .audit = "2 endpoints, 61438 addresses skipped (cap reached)", .log = "skipped=61438"},
      {.name = "nothing found clears the results",
       .result = {.Findings = {}, .Skipped = 0, .Err = std::nullopt},
       .stored = 0, .audit = "0 endpoints", .log = "endpoints=0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t audits_before = Audits("network_scan").size();
    t_.server().foundPages().SetScannerForTest(
        [&](const base::Context&, const std::vector<std::string>&) { return c.result; });
    t_.server().foundPages().runScan(base::Context::Background(), "system");
    auto rows = t_.scans().List(base::Context::Background()).value();
    EXPECT_EQ(rows.size(), c.stored);
    auto audits = Audits("network_scan");
    if (c.audit.empty()) {
      EXPECT_EQ(audits.size(), audits_before);
    } else {
      ASSERT_EQ(audits.size(), audits_before + 1);
      EXPECT_EQ(audits[0].Detail, c.audit);
      EXPECT_EQ(audits[0].Actor, "system");
      EXPECT_EQ(audits[0].Target, "network");
    }
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
  EXPECT_TRUE(Logged("ranges=2"));
}

TEST_F(NetScanWebTest, StoredFindingsKeepEveryField) {
  SetRanges("10.0.0.1");
  const netscan::Finding f = Found("10.0.0.1", 8443);
  t_.server().foundPages().SetScannerForTest([&](const base::Context&, const std::vector<std::string>&) {
    return netscan::ScanResult{.Findings = {f}, .Skipped = 0, .Err = std::nullopt};
  });
  t_.server().foundPages().runScan(base::Context::Background(), "otto");
  auto rows = t_.scans().List(base::Context::Background()).value();
  ASSERT_EQ(rows.size(), 1u);
  const store::ScanFinding& r = rows[0];
  EXPECT_FALSE(r.ID.empty());
  EXPECT_EQ(r.Host, f.Host);
  EXPECT_EQ(r.Hostname, f.Hostname);
  EXPECT_EQ(r.Port, f.Port);
  EXPECT_EQ(r.Thumbprint, f.Thumbprint);
  EXPECT_EQ(r.Subject, f.Subject);
  EXPECT_EQ(r.Issuer, f.Issuer);
  EXPECT_EQ(r.DNSNames, f.DNSNames);
  EXPECT_EQ(r.NotAfter, f.NotAfter);
  EXPECT_EQ(r.SelfSigned, f.SelfSigned);
  EXPECT_EQ(r.Product, f.Product);
  EXPECT_EQ(r.Banner, f.Banner);
  EXPECT_EQ(r.SeenAt, f.SeenAt);
}

TEST_F(NetScanWebTest, DailyLoopFirstRunsAfterADay) {
  base::FakeClock& clock = clock_;
  t_.server().SetClockForTest(clock);
  SetRanges("10.0.0.1");
  std::mutex mu;
  std::condition_variable cv;
  int scans = 0;
  t_.server().foundPages().SetScannerForTest([&](const base::Context&, const std::vector<std::string>&) {
    std::lock_guard lock(mu);
    scans++;
    cv.notify_all();
    return netscan::ScanResult{};
  });
  t_.server().StartNetScan(ctx_, tasks_);
  const auto waitSleeper = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock.Sleepers() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return clock.Sleepers() > 0;
  };
  ASSERT_TRUE(waitSleeper()) << "the loop waits for its first tick";
  clock.Advance(std::chrono::hours(23));
  ASSERT_TRUE(waitSleeper());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(scans, 0) << "no scan at start nor before a day has passed";
  }
  clock.Advance(std::chrono::hours(1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return scans == 1; })) << "the first tick scans";
  }
  ASSERT_TRUE(WaitIdle());
  auto audits = Audits("network_scan");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Actor, "system");
  // The loop sleeps on this test's clock: it ends before the clock goes.
  Stop();
}

TEST_F(NetScanWebTest, StopEndsARunningScanAndItsFindingsAreStoredFirst) {
  SetRanges("10.0.0.0/24");
  gate g;
  t_.server().foundPages().SetScannerForTest([&](const base::Context& ctx, const std::vector<std::string>&) {
    return g.Run(ctx, netscan::ScanResult{.Findings = {Found("10.0.0.5", 443)}, .Skipped = 0, .Err = std::nullopt});
  });
  t_.server().StartNetScan(ctx_, tasks_);
  ASSERT_TRUE(t_.server().foundPages().startScan("otto"));
  ASSERT_TRUE(g.WaitEntered(1));
  // The server stops: the scan's context ends and the join waits for the
  // storing, all before the database would close.
  Stop();
  EXPECT_FALSE(t_.server().foundPages().scanBusy());
  EXPECT_EQ(t_.scans().List(base::Context::Background()).value().size(), 1u);
  EXPECT_EQ(Audits("network_scan").size(), 1u);
  EXPECT_FALSE(t_.server().foundPages().startScan("otto")) << "no scan after the stop";
}

TEST_F(NetScanWebTest, WithoutStoresTheFormsAnswerNotFound) {
  TestServer bare(TestServerOptions{.Adjust = [](ServerOptions& o) {
    o.scans = nullptr;
    o.settings = nullptr;
  }});
  for (std::string_view path : {"/certificates/found/ranges", "/certificates/found/scan"}) {
    SCOPED_TRACE(path);
    auto s = bare.Session("otto", "operator");
    httpd::TestRequest req{.Method = "POST", .Target = std::string(path), .Body = "ranges=x"};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", bare.CookieName() + "=" + s.Token);
    req.Header.Set("X-CSRF-Token", s.CSRF);
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto got = httpd::ServeForTest(bare.Handler(), std::move(req));
    EXPECT_EQ(got.Status, 404);
    EXPECT_NE(got.Body.find("data-not-found"), std::string::npos) << got.Body;
  }
}

// Found certificates over agents' reports, managed certificates and the
// network scan's findings, on the test server's database.
class FoundCertificatesTest : public ::testing::Test {
 protected:
  const base::Context ctx_ = base::Context::Background();
  TestServer t_{TestServerOptions{.CertificateStores = true}};

  store::Agent AddAgent(std::string name) {
    store::Agent a{.Name = std::move(name), .Hostname = "h"};
    EXPECT_TRUE(t_.agents().Create(ctx_, a));
    return a;
  }
  store::Certificate AddCert(std::string cn, std::string pem_bytes = "") {
    store::Certificate c{.CommonName = std::move(cn), .Status = "active"};
    EXPECT_TRUE(t_.certs().Create(ctx_, c));
    if (!pem_bytes.empty()) {
      EXPECT_TRUE(t_.certs().StoreMaterial(
          ctx_, c.ID, store::Material{.CertificatePEM = ossl::EncodePEM("CERTIFICATE", pem_bytes)}));
    }
    return c;
  }
  static discover::App App(std::string kind, std::string name, std::string thumb, std::vector<std::string> dns,
                           int days, bool self_signed = false) {
    return discover::App{.Kind = std::move(kind),
                         .Name = std::move(name),
                         .Cert = discover::Cert{.Subject = dns.empty() ? "printer" : dns.front(),
                                                .DNSNames = dns,
                                                .Issuer = "Some CA",
                                                .NotAfter = kScanSeen + std::chrono::hours(24 * days),
                                                .Thumbprint = std::move(thumb),
                                                .SelfSigned = self_signed}};
  }
  void Upload(const store::Agent& a, std::vector<discover::App> apps) {
    discover::Report r{.ScannedAt = kScanSeen, .Apps = std::move(apps)};
    ASSERT_TRUE(t_.agents().SetInventory(ctx_, a.ID, discover::EncodeReport(r)));
  }
  const views::FoundCert* Cert(const views::FoundData& d, std::string_view thumb) {
    for (const auto& c : d.Certs) {
      if (c.Thumbprint == thumb) return &c;
    }
    return nullptr;
  }
};

TEST_F(FoundCertificatesTest, PlacesStatusesAndOrder) {
  const std::string kShared(40, 'A'), kOwn = ossl::Hex(ossl::SHA1("managed der"), ossl::HexCase::Upper);
  AddCert("www.example.com");
  AddCert("intranet.corp", "managed der");
  auto a1 = AddAgent("alpha");
  auto a2 = AddAgent("beta");
  Upload(a1, {App("nginx", "front", kShared, {"www.example.com"}, 30),
              App("nginx", "nginx", std::string(40, 'B'), {"shop.example.org", "*.shop.example.org", "x.lan"}, 20),
              App("apache", "", kOwn, {"intranet.corp"}, 10, true),
              App("apache", "", std::string(40, 'C'), {"selfsigned.example.net", "box.local"}, 5, true),
              App("nginx", "", std::string(40, 'D'), {"later.example.org"}, 60)});
  Upload(a2, {App("nginx", "", kShared, {"www.example.com"}, 30), App("nginx", "", std::string(40, 'D'), {"later.example.org"}, 60)});
  ASSERT_TRUE(t_.scans().Replace(ctx_, {store::ScanFinding{.Host = "10.0.0.5", .Hostname = "", .Port = 8443,
                                                            .Thumbprint = kShared, .Subject = "www.example.com",
                                                            .DNSNames = {"www.example.com"}, .NotAfter = kScanSeen,
                                                            .Product = "", .Banner = "nginx/1.22", .SeenAt = kScanSeen},
                                        store::ScanFinding{.Host = "10.0.0.6", .Hostname = "printer.corp", .Port = 443,
                                                            .Thumbprint = std::string(40, 'E'), .Subject = "scan.example.com",
                                                            .NotAfter = kScanSeen, .Product = "Grafana", .SeenAt = kScanSeen}}));

  views::FoundData d = FoundView(t_.server());
  ASSERT_EQ(d.Certs.size(), 6u);
  std::vector<std::string> order;
  for (const auto& c : d.Certs) order.push_back(c.Status + ":" + c.Thumbprint.substr(0, 1));
  // Missing first with the earliest expiry first; the scan-only one was found last but expires first.
  EXPECT_EQ(order, (std::vector<std::string>{"missing:E", "missing:B", "missing:D", "covered:A", "quorvane:"
                                             + kOwn.substr(0, 1), "internal:C"}));

  const views::FoundCert* shared = Cert(d, kShared);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared->Uses.size(), 3u) << "two agents and the scan";
  EXPECT_EQ(shared->Uses[0].AgentName, "Agent 001 (alpha)");
  EXPECT_EQ(shared->Uses[0].App, "NGINX \u00b7 front");
  EXPECT_EQ(shared->Uses[1].AgentName, "Agent 002 (beta)");
  EXPECT_EQ(shared->Uses[1].App, "NGINX");
  EXPECT_EQ(shared->Uses[2].AgentID, "");
  EXPECT_EQ(shared->Uses[2].App, "nginx/1.22");
  EXPECT_EQ(shared->Uses[2].Endpoint, "10.0.0.5:8443");
  EXPECT_EQ(shared->MatchName, "www.example.com");
  EXPECT_EQ(shared->Uses[0].ChooseURL.rfind("/certificates/" + shared->MatchID + "/tasks/new?agent=", 0), 0u);
  EXPECT_EQ(shared->Uses[2].ChooseURL, "");

  const views::FoundCert* one_agent = Cert(d, std::string(40, 'B'));
  ASSERT_NE(one_agent, nullptr);
  EXPECT_EQ(one_agent->Internal, 1);
  EXPECT_EQ(one_agent->CreateURL, "/certificates/new?agent=" + a1.ID +
                                      "&common_name=shop.example.org&sans=%2A.shop.example.org");
  EXPECT_EQ(Cert(d, std::string(40, 'D'))->CreateURL, "/certificates/new?common_name=later.example.org")
      << "two agents: no agent in the link";
  const views::FoundCert* scan_only = Cert(d, std::string(40, 'E'));
  EXPECT_EQ(scan_only->Names, std::vector<std::string>{"scan.example.com"}) << "the subject stands in for names";
  EXPECT_EQ(scan_only->Uses[0].Endpoint, "printer.corp:443");
  EXPECT_EQ(scan_only->Uses[0].EndpointAddr, "10.0.0.6:443");
  EXPECT_EQ(scan_only->Uses[0].App, "Grafana");
  EXPECT_EQ(scan_only->CreateURL, "/certificates/new?common_name=scan.example.com");
  EXPECT_EQ(Cert(d, std::string(40, 'C'))->Internal, 1) << "self-signed: internal, counting only its private names";
  EXPECT_EQ(d.Counts, (std::map<std::string, std::int64_t>{{"covered", 1}, {"internal", 1}, {"missing", 3}, {"quorvane", 1}}));
  EXPECT_EQ(views::FoundOpenKeys(d.Certs).size(), 4u);
}

TEST_F(FoundCertificatesTest, ServedByATaskIsDoneUntilItsLastRunFails) {
  auto managed = AddCert("www.example.com");
  auto a = AddAgent("alpha");
  discover::App app = App("nginx", "", std::string(40, 'A'), {"www.example.com"}, 30);
  app.Suggest = discover::Suggestion{.Type = "nginx", .Config = {{"cert_path", "/etc/ssl/{name}.pem"}}};
  Upload(a, {app});
  views::FoundData before = FoundView(t_.server());
  ASSERT_EQ(before.Certs.size(), 1u);
  EXPECT_EQ(before.Certs[0].Status, "covered");
  EXPECT_NE(before.Certs[0].Uses[0].ChooseURL.find("/certificates/" + managed.ID), std::string::npos);

  store::DeploymentTask task{.CertificateID = managed.ID, .Type = "nginx",
                             .Config = R"({"cert_path":"/etc/ssl/www.example.com.pem"})", .AgentID = a.ID};
  ASSERT_TRUE(t_.tasks().Create(ctx_, task));
  views::FoundData done = FoundView(t_.server());
  ASSERT_EQ(done.Certs.size(), 1u);
  EXPECT_EQ(done.Certs[0].Status, "done") << "a task that never ran does not fail";
  ASSERT_TRUE(done.Certs[0].Uses[0].Task);
  EXPECT_EQ(done.Certs[0].Uses[0].TaskCertID, managed.ID);
  EXPECT_EQ(done.Certs[0].Uses[0].ChooseURL, "");

  ASSERT_TRUE(t_.tasks().RecordDeployResult(ctx_, task.ID, kScanSeen, "reload failed", ""));
  views::FoundData failed = FoundView(t_.server());
  EXPECT_EQ(failed.Certs[0].Status, "covered");
  EXPECT_TRUE(failed.Certs[0].Uses[0].Task) << "the task still shows";
}

TEST_F(FoundCertificatesTest, HiddenApplicationsAndBrokenReportsContributeNothing) {
  auto a = AddAgent("alpha");
  auto broken = AddAgent("broken");
  ASSERT_TRUE(t_.agents().SetInventory(ctx_, broken.ID, "not json"));
  discover::App only = App("nginx", "", std::string(40, 'F'), {"only.example.com"}, 30);
  Upload(a, {only});
  ASSERT_EQ(FoundView(t_.server()).Certs.size(), 1u);
  ASSERT_TRUE(t_.agents().SetAppIgnored(ctx_, a.ID, appKey(only), true));
  EXPECT_TRUE(FoundView(t_.server()).Certs.empty());
}

TEST_F(FoundCertificatesTest, PageFlashAndBadge) {
  auto s = t_.Session("vera", "viewer");
  auto get = [&](std::string target) {
    httpd::TestRequest req{.Method = "GET", .Target = std::move(target)};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token);
    req.Header.Set("Accept-Language", "en");
    return httpd::ServeForTest(t_.Handler(), std::move(req));
  };
  auto empty = get("/certificates/found/badge");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, "");
  EXPECT_EQ(empty.Header.Get("Content-Type"), "text/html; charset=utf-8");

  auto a = AddAgent("alpha");
  Upload(a, {App("nginx", "", "0123456789ABCDEF0123456789ABCDEF01234567", {"open.example.com"}, 30)});
  auto badge = get("/certificates/found/badge");
  EXPECT_EQ(badge.Status, 200);
  EXPECT_NE(badge.Body.find("data-found-open=\"0123456789AB\""), std::string::npos) << badge.Body;
  EXPECT_NE(badge.Body.find(">1</span>"), std::string::npos) << badge.Body;

  for (auto [value, text] : std::vector<std::pair<std::string, std::string>>{
           {"saved", "Ranges saved."},
           {"busy", "A scan is already running."},
           {"noranges", "No ranges are stored. Enter them and save them first."},
           {"other", ""}}) {
    SCOPED_TRACE(value);
    auto page = get("/certificates/found?scan=" + value);
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("open.example.com"), std::string::npos);
    if (!text.empty()) {
      EXPECT_NE(page.Body.find("bg-ok-bg px-4 py-3 text-sm text-ok\">" + text + "</div>"), std::string::npos);
    } else {
      EXPECT_EQ(page.Body.find("bg-ok-bg px-4 py-3"), std::string::npos) << "no notice";
    }
  }
}

TEST_F(NetScanWebTest, PageFiltersRolesAndBadRanges) {
  auto page = [&](std::string target, std::string_view role) {
    auto s = t_.Session(std::string(role) + "-user", role);
    httpd::TestRequest req{.Method = "GET", .Target = std::move(target)};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token);
    req.Header.Set("Accept-Language", "en");
    auto got = httpd::ServeForTest(t_.Handler(), std::move(req));
    EXPECT_EQ(got.Status, 200);
    return got.Body;
  };
  const std::string hide_internal = ">Hide internal</a>";
  const std::string hide_done = ">Hide done</a>";
  const struct {
    std::string_view name, query;
    bool all, done;
  } kQueries[] = {
      {.name = "first value counts", .query = "?all=1&all=0", .all = true, .done = false},
      {.name = "only 1 is on", .query = "?done=yes&all=true", .all = false, .done = false},
      {.name = "both", .query = "?done=1&all=1", .all = true, .done = true},
  };
  for (const auto& q : kQueries) {
    SCOPED_TRACE(q.name);
    const std::string body = page("/certificates/found" + std::string(q.query), "operator");
    EXPECT_EQ(body.find(hide_internal) != std::string::npos, q.all);
    EXPECT_EQ(body.find(hide_done) != std::string::npos, q.done);
  }

  const std::string panel = "<details class=\"card quick-new mb-6\"";
  EXPECT_NE(page("/certificates/found", "operator").find(panel + " open=\"open\""), std::string::npos)
      << "first visit: unfolded";
  EXPECT_EQ(page("/certificates/found", "viewer").find(panel), std::string::npos) << "no panel for a viewer";
  EXPECT_EQ(Post("/certificates/found/ranges", {{"ranges", "10.0.0.1"}}, "viewer").Status, 403);
  EXPECT_EQ(Post("/certificates/found/scan", {}, "viewer").Status, 403);
  EXPECT_EQ(t_.settings().Get(base::Context::Background(), "netscan.ranges").value(), std::nullopt);

  // A NUL in the box is stored as it came and shown escaped; nothing breaks.
  ASSERT_EQ(Post("/certificates/found/ranges", {{"ranges", std::string("10.0.0.1\n<b>") + '\0' + "x"}}).Status, 303);
  const std::string shown = page("/certificates/found", "operator");
  const auto box = shown.find("name=\"ranges\"");
  ASSERT_NE(box, std::string::npos);
  EXPECT_NE(shown.find("10.0.0.1\n&lt;b&gt;\xef\xbf\xbdx</textarea>"), std::string::npos) << shown.substr(box, 300);
  EXPECT_NE(shown.find(panel + ">"), std::string::npos) << "ranges stored: folded";

  // A box beyond the body limit is refused (400 when the token comes in the
  // header, 413 from the sign-in guard when it comes in the form) and stores nothing.
  const std::string big(1024 * 1024, 'a');
  const int status = Post("/certificates/found/ranges", {{"ranges", big}}).Status;
  EXPECT_TRUE(status == 400 || status == 413) << status;
  EXPECT_NE(page("/certificates/found", "operator").find("&lt;b&gt;"), std::string::npos) << "the earlier ranges stay";
}

}  // namespace
}  // namespace quorvane::web
