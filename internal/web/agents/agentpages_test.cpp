// The agent list and detail pages over HTTP with signed-in sessions.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/clock.h"
#include "base/timefmt.h"
#include "discover/report.h"
#include "html/testing.h"
#include "i18n/catalog.h"
#include "httpd/exchange_testing.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "web/agents/agentlist_internal.h"
#include "web/agents/agentpages.h"
#include "web/agents/enroll_internal.h"
#include "web/testing.h"
#include "web/agents/agentapps_internal.h"
#include "web/core/core.h"

namespace quorvane::web {
namespace {

using std::chrono::minutes;
using testing::TestServer;
using testing::TestServerOptions;

class AgentPagesTest : public ::testing::Test {
 protected:
  AgentPagesTest() : t_(TestServerOptions{.CertificateStores = true}) {
    t_.server().SetClockForTest(clock_);
  }

  store::Agent Add(std::string hostname, store::HeartbeatInfo hb = {}, std::string status = "online") {
    store::Agent a{.Hostname = hostname};
    EXPECT_TRUE(t_.agents().Create(ctx_, a).has_value());
    if (hb.Hostname.empty()) hb.Hostname = hostname;
    EXPECT_TRUE(t_.agents().Heartbeat(ctx_, a.ID, hb).has_value());
    Set(a.ID, "status", status);
    return t_.agents().Get(ctx_, a.ID).value().value();
  }
  void Set(const std::string& id, const std::string& column, const std::string& value) {
    // Column names come from the test itself, never from outside.
    ASSERT_TRUE(t_.db().Exec(ctx_, "UPDATE agents SET " + column + " = ? WHERE id = ?", value, id).has_value());
  }
  std::string At(base::Duration ago) { return base::FormatRFC3339(clock_.Now() - ago); }

  httpd::TestResult Get(const std::string& target, std::string_view role) {
    httpd::TestRequest req{.Target = target};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Cookie", t_.CookieName() + "=" + t_.Session("ada", role).Token);
    return httpd::ServeForTest(t_.Handler(), std::move(req));
  }
  // The page as a document; fails the test when it does not parse.
  pugi::xml_document Page(const std::string& target, std::string_view role = "admin") {
    auto got = Get(target, role);
    EXPECT_EQ(got.Status, 200) << got.Body;
    pugi::xml_document doc;
    EXPECT_TRUE(html::ParsePageForTest(got.Body, doc));
    return doc;
  }
  // The IDs of the table's rows, from their name links.
  std::vector<std::string> Listed(const pugi::xml_document& doc) {
    std::vector<std::string> out;
    for (auto n : doc.select_nodes("//main//table/tbody/tr/td[2]//a[starts-with(@href,'/agents/')]/@href")) {
      out.push_back(std::string(n.attribute().value()).substr(std::string_view("/agents/").size()));
    }
    return out;
  }
  // The list's notice box, the first thing after the page head.
  std::string ListFlash(const pugi::xml_document& doc) {
    return html::XPathString(doc, "/html/body/main/div[contains(@class,'rounded-lg border')]");
  }
  std::string Flash(const pugi::xml_document& doc) { return html::XPathString(doc, "//main//div[@data-flash]"); }
  // The pickers' answer for the agent and query as JSON; null when it is
  // no 200 answer of JSON.
  nlohmann::json Options(const std::string& agent_id, const std::string& query, std::string_view role = "operator") {
    auto got = Get("/agents/" + agent_id + "/certificates/options?" + query, role);
    EXPECT_EQ(got.Status, 200) << got.Body;
    EXPECT_EQ(got.Header.Get("Content-Type"), "application/json");
    return nlohmann::json::parse(got.Body, nullptr, false);
  }
  std::vector<std::string> OptionLabels(const std::string& agent_id, const std::string& query) {
    std::vector<std::string> out;
    auto doc = Options(agent_id, query);
    if (!doc.is_object() || !doc["options"].is_array()) return out;
    for (const auto& o : doc["options"]) out.push_back(o.value("label", ""));
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 5 / 1}};
  TestServer t_;
};

TEST_F(AgentPagesTest, ListFilterAndMessages) {
  auto a = Add("web1", {.Version = "v1.2.3.45+abcdef1", .Platform = "linux-amd64"});
  auto b = Add("db1", {.Version = "v1.0.0", .Platform = "windows-amd64"}, "offline");
  auto c = Add("mail1", {.Version = "v1.2.3.45+abcdef1"});

  auto all = Page("/agents");
  EXPECT_EQ(Listed(all), (std::vector<std::string>{a.ID, b.ID, c.ID}));
  EXPECT_EQ(html::XPathString(all, "//main//div[contains(@class,'border-t')]/span"), "3 of 3 agents");

  // Filtered to offline: one row, while the state counts keep all three.
  auto off = Page("/agents?status=offline");
  EXPECT_EQ(Listed(off), std::vector<std::string>{b.ID});
  EXPECT_EQ(html::XPathString(off, "//div[@aria-label='Status']/a[1]/span"), "3");
  EXPECT_EQ(html::XPathString(off, "//div[@aria-label='Status']/a[4]/span"), "1");
  EXPECT_EQ(html::XPathString(off, "//div[@aria-label='Status']/a[@aria-pressed='true']"), "Offline 1");
  EXPECT_EQ(Listed(Page("/agents?os=windows")), std::vector<std::string>{b.ID});
  EXPECT_EQ(Listed(Page("/agents?sort=-number")), (std::vector<std::string>{c.ID, b.ID, a.ID}));
  EXPECT_EQ(Listed(Page("/agents?q=A003")), std::vector<std::string>{c.ID});

  // Command messages for administrators only; an installation's comes first.
  EXPECT_EQ(ListFlash(Page("/agents?restart=requested")).substr(0, 18), "Restart requested.");
  auto both = Page("/agents?restart=requested&install=invalid");
  EXPECT_EQ(ListFlash(both), i18n::T("en", "agents.flash.invalid"));
  EXPECT_EQ(html::XPathCount(both, "//main/div[@role='alert']"), 1u);
  for (std::string_view role : {"operator", "viewer"}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(ListFlash(Page("/agents?restart=requested", role)), "");
  }
}

TEST_F(AgentPagesTest, RunsOnTheServersHost) {
  const hostIdentityInfo& host = hostIdentity();
  struct Case {
    std::string name;
    store::Agent agent;
    bool want;
  };
  std::vector<Case> cases = {
      {"loopback v4", {.Hostname = "elsewhere", .RemoteAddr = "127.0.0.1"}, true},
      {"loopback v6", {.Hostname = "elsewhere", .RemoteAddr = "::1"}, true},
      {"mapped loopback", {.Hostname = "elsewhere", .RemoteAddr = "::ffff:127.0.0.9"}, true},
      {"not an address", {.Hostname = "elsewhere", .RemoteAddr = "127.example"}, false},
      {"another host", {.Hostname = "elsewhere", .Addresses = {"192.0.2.77"}, .RemoteAddr = "192.0.2.77"}, false},
  };
  // The host's own first label in other letter case, with another domain.
  if (!host.Hostname.empty()) {
    std::string label = host.Hostname.substr(0, host.Hostname.find('.'));
    for (char& ch : label) {
      ch = static_cast<char>(std::isupper(static_cast<unsigned char>(ch)) ? std::tolower(ch) : std::toupper(ch));
    }
    cases.push_back({"host label", {.Hostname = label + ".other.example", .RemoteAddr = "192.0.2.1"}, true});
  }
  if (!host.Addresses.empty()) {
    cases.push_back({"interface address", {.Hostname = "elsewhere", .Addresses = {*host.Addresses.begin()}}, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(onServerHostOf(c.agent, host), c.want);
    // Without a host identity only the remote address can tell.
    EXPECT_EQ(onServerHostOf(c.agent, hostIdentityInfo{}), c.want && c.name.find("loopback") != std::string::npos);
  }

  auto local = Add("elsewhere", {.RemoteAddr = "127.0.0.1"});
  auto away = Add("faraway", {.Addresses = {"192.0.2.55"}, .RemoteAddr = "192.0.2.55"});
  auto doc = Page("/agents");
  const char* badge = "//tbody/tr[td[2]//a[@href=$href]]//span[@class='badge'][.='this server']";
  EXPECT_EQ(html::XPathCount(doc, badge, {{"href", "/agents/" + local.ID}}), 1u);
  EXPECT_EQ(html::XPathCount(doc, badge, {{"href", "/agents/" + away.ID}}), 0u);
}

TEST_F(AgentPagesTest, RowFromTheStore) {
  store::Agent a{.ID = "x", .Number = 7, .Capabilities = {"restart", "Scan", "remove"}};
  views::AgentRow plain = agentRow(a, false, "v2");
  EXPECT_TRUE(plain.CanRestart);
  EXPECT_FALSE(plain.RestartPending);
  EXPECT_FALSE(plain.CanScan) << "capabilities compare exactly";
  EXPECT_TRUE(plain.CanRemove);
  EXPECT_FALSE(plain.CanUpdate);
  EXPECT_EQ(plain.ServerVersion, "v2");
  EXPECT_FALSE(plain.OnServer);
  views::AgentRow none = agentRow(store::Agent{}, false, "v2");
  EXPECT_FALSE(none.CanRestart || none.CanScan || none.CanUpdate || none.CanRemove);
}

TEST_F(AgentPagesTest, ListAnswersWhenTheStoreFails) {
  Add("web1");
  ASSERT_TRUE(t_.db().Exec(ctx_, "DROP TABLE deployment_tasks").has_value());
  EXPECT_EQ(Listed(Page("/agents")).size(), 1u) << "counts missing, the page still renders";
  ASSERT_TRUE(t_.db().Exec(ctx_, "ALTER TABLE agents RENAME TO agents_gone").has_value());
  auto got = Get("/agents", "viewer");
  EXPECT_EQ(got.Status, 500);
  EXPECT_EQ(got.Body, "internal error\n");
}

TEST_F(AgentPagesTest, DetailMessagesDropWhenDone) {
  auto a = Add("web1", {.Version = "v1.0.0"});
  const std::string page = "/agents/" + a.ID;
  auto flash = [&](const std::string& query) { return Flash(Page(page + query)); };

  // A scan: the message while it is pending, none once the inventory came.
  Set(a.ID, "scan_requested_at", At(minutes(1)));
  EXPECT_NE(flash("?scan=requested"), "");
  ASSERT_TRUE(t_.agents().SetInventory(ctx_, a.ID, discover::EncodeReport(discover::Report{})).has_value());
  Set(a.ID, "inventory_at", At(minutes(0)));
  EXPECT_EQ(flash("?scan=requested"), "");

  // An update: shown while under way, gone after the 10-minute window.
  Set(a.ID, "update_started_at", At(minutes(9)));
  EXPECT_NE(flash("?update=requested"), "");
  clock_.Advance(minutes(2));
  EXPECT_EQ(flash("?update=requested"), "");

  // Restart and uninstall messages stay on every reload.
  for (std::string_view q : {"?restart=requested", "?remove=requested"}) {
    EXPECT_NE(flash(std::string(q)), "");
    EXPECT_NE(flash(std::string(q)), "");
  }
  // The bulk summary when no command message is left.
  EXPECT_EQ(flash("?setup=done&tasks=2&domains=1"), "Set up. New deployments: 2, new domains: 1.");
  EXPECT_EQ(flash("?scan=requested&setup=stale"),
            "A newer scan has arrived in the meantime. Please select the sites again.");

  auto missing = Get("/agents/nobody", "viewer");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_NE(missing.Body.find("data-not-found"), std::string::npos) << missing.Body;
}

TEST_F(AgentPagesTest, DetailTasksAndBulkPlans) {
  auto a = Add("web1", {.Capabilities = {"nginx"}});
  store::Certificate kept{.CommonName = "www.example.com"};
  store::Certificate gone{.CommonName = "gone.example.com"};
  ASSERT_TRUE(t_.certs().Create(ctx_, kept).has_value());
  ASSERT_TRUE(t_.certs().Create(ctx_, gone).has_value());
  store::DeploymentTask t1{.CertificateID = kept.ID, .Type = "nginx", .Config = "{}", .AgentID = a.ID};
  store::DeploymentTask t2{.CertificateID = gone.ID, .Type = "retired-type", .Config = "{}", .AgentID = a.ID};
  ASSERT_TRUE(t_.tasks().Create(ctx_, t1).has_value());
  ASSERT_TRUE(t_.tasks().Create(ctx_, t2).has_value());
  ASSERT_TRUE(t_.db().Exec(ctx_, "PRAGMA foreign_keys = OFF").has_value());
  ASSERT_TRUE(t_.db().Exec(ctx_, "DELETE FROM certificates WHERE id = ?", gone.ID).has_value());
  ASSERT_TRUE(t_.db().Exec(ctx_, "PRAGMA foreign_keys = ON").has_value());

  discover::Report r{.ScannedAt = clock_.Now()};
  r.Apps = {discover::App{.Kind = "nginx", .Name = "new", .Hosts = {"new.example.com"},
                          .Suggest = discover::Suggestion{.Type = "nginx", .Config = {{"cert_path", "/n.pem"}}}},
            discover::App{.Kind = "nginx", .Name = "other", .Hosts = {"other.example.com"},
                          .Suggest = discover::Suggestion{.Type = "nginx", .Config = {{"cert_path", "/o.pem"}}}}};
  r.Errors = {"one", "two"};
  r.ErrorsMsg = {i18n::TextOf("msg.scan.untrusted.everyone")};
  ASSERT_TRUE(t_.agents().SetInventory(ctx_, a.ID, discover::EncodeReport(r)).has_value());

  auto doc = Page("/agents/" + a.ID);
  const html::XPathCheck kPage[] = {
      {.name = "kept task's domain", .xpath = "//tr[@data-task=$id]/td[1]/a", .vars = {{"id", t1.ID}}, .text = "www.example.com"},
      {.name = "kept task's type", .xpath = "//tr[@data-task=$id]/td[2]/span", .vars = {{"id", t1.ID}}, .text = "NGINX (local)"},
      {.name = "a lost certificate shows its ID", .xpath = "//tr[@data-task=$id]/td[1]/a", .vars = {{"id", t2.ID}},
       .text = gone.ID},
      {.name = "a retired type shows its code", .xpath = "//tr[@data-task=$id]/td[2]/span", .vars = {{"id", t2.ID}},
       .text = "retired-type"},
      {.name = "bulk boxes create", .xpath = "//li[@data-app]//input[@name='app'][@data-bulk='create']", .count = 2},
      {.name = "template choice", .xpath = "//form[@id='bulk-setup']//input[@type='hidden'][@name='template']", .count = 1},
      {.name = "scan notes", .xpath = "//details/ul/li", .count = 2},
  };
  html::ExpectXPath(doc, kPage);

  // Every certificate has an HTTP-01 web root: nothing to create from.
  ASSERT_TRUE(t_.db().Exec(ctx_, "UPDATE certificates SET http_webroot = '/var/www'").has_value());
  auto without = Page("/agents/" + a.ID);
  EXPECT_EQ(html::XPathCount(without, "//li[@data-app]//input[@name='app']"), 0u);
  EXPECT_EQ(html::XPathCount(without, "//form[@id='bulk-setup']"), 0u);
}

// The page value turns long application lists, anything but a whole number
// past zero being the first page; the certificate lists follow every write of
// a certificate though the names are kept between views.
TEST_F(AgentPagesTest, DetailPagesAndPickers) {
  auto a = Add("web1", {.Capabilities = {"nginx"}});
  discover::Report r{.ScannedAt = clock_.Now()};
  for (int i = 0; i < 60; i++) {
    r.Apps.push_back(discover::App{.Kind = "nginx", .Name = "site" + std::to_string(i),
                                   .Hosts = {"site" + std::to_string(i) + ".example.com"}, .TLS = true});
  }
  ASSERT_TRUE(t_.agents().SetInventory(ctx_, a.ID, discover::EncodeReport(r)).has_value());
  store::Certificate first{.CommonName = "b.example.com"};
  ASSERT_TRUE(t_.certs().Create(ctx_, first).has_value());

  const struct {
    std::string_view name, query;
    std::size_t rows;
  } kPages[] = {
      {.name = "no value", .query = "", .rows = 50},
      {.name = "second page", .query = "?page=2", .rows = 10},
      {.name = "past the end", .query = "?page=99", .rows = 10},
      {.name = "not a number", .query = "?page=two", .rows = 50},
      {.name = "negative", .query = "?page=-3", .rows = 50},
  };
  for (const auto& c : kPages) {
    SCOPED_TRACE(c.name);
    auto doc = Page("/agents/" + a.ID + std::string(c.query), "operator");
    EXPECT_EQ(html::XPathCount(doc, "//div[@data-apps-card]/ul/li[@data-app]"), c.rows);
    EXPECT_EQ(html::XPathCount(doc, "//div[@data-apps-pager='main']"), 1u);
  }

  auto options = [&] { return OptionLabels(a.ID, "list=all"); };
  EXPECT_EQ(options(), std::vector<std::string>{"b.example.com"});
  store::Certificate added{.CommonName = "a.example.com"};
  ASSERT_TRUE(t_.certs().Create(ctx_, added).has_value());
  EXPECT_EQ(options(), (std::vector<std::string>{"a.example.com", "b.example.com"}));
  ASSERT_TRUE(t_.db().Exec(ctx_, "UPDATE certificates SET common_name = 'c.example.com' WHERE id = ?", added.ID).has_value());
  EXPECT_EQ(options(), (std::vector<std::string>{"b.example.com", "c.example.com"}));
  ASSERT_TRUE(t_.db().Exec(ctx_, "DELETE FROM certificates WHERE id = ?", first.ID).has_value());
  EXPECT_EQ(options(), std::vector<std::string>{"c.example.com"});
}

// The detail page names its tasks' domains from one read of the certificates,
// so it runs the same statements whatever the number of tasks.
TEST_F(AgentPagesTest, DetailStatementsDoNotGrowWithTheTasks) {
  auto a = Add("web1");
  int made = 0;
  auto detailStatements = [&](int tasks) {
    for (; made < tasks; ++made) {
      store::Certificate c{.CommonName = "site" + std::to_string(made) + ".example.com"};
      EXPECT_TRUE(t_.certs().Create(ctx_, c).has_value());
      store::DeploymentTask t{.CertificateID = c.ID, .Type = "nginx", .Config = "{}", .AgentID = a.ID};
      EXPECT_TRUE(t_.tasks().Create(ctx_, t).has_value());
    }
    std::size_t n = 0;
    t_.db().TraceForTest([&](std::string_view) { n++; });
    auto doc = Page("/agents/" + a.ID, "viewer");
    t_.db().TraceForTest(nullptr);
    EXPECT_EQ(html::XPathCount(doc, "//tr[@data-task]"), static_cast<std::size_t>(tasks));
    EXPECT_EQ(html::XPathCount(doc, "//tr[@data-task][contains(., '.example.com')]"),
              static_cast<std::size_t>(tasks));
    return n;
  };
  const std::size_t one = detailStatements(1);
  const std::size_t twenty = detailStatements(20);
  EXPECT_GT(one, 0u);
  EXPECT_EQ(one, twenty);
}

// The pickers' certificates: what was typed, found anywhere in the name
// regardless of letter case and with no character special, in the order of
// the names, at most 50 with a hint that there are more; each list offers
// its own certificates; only operators ask.
TEST_F(AgentPagesTest, CertOptionsFilterBoundAndRights) {
  auto a = Add("web1");
  auto make = [&](std::string name, bool ca = false, std::string webroot = "") {
    store::Certificate c{.CommonName = std::move(name), .HTTPWebroot = std::move(webroot), .IsCA = ca};
    EXPECT_TRUE(t_.certs().Create(ctx_, c).has_value());
    return c.ID;
  };
  const std::string ca = make("Root CA", true);
  make("shop.example.com");
  make("Shop-Admin.example.org");
  make("100%_off.example.com");
  make("BÄCKEREI.example");
  make("static.example.com", false, "/var/www");

  // One read of the names per answer, however many it names.
  std::size_t statements = 0;
  auto counted = [&](const std::string& query) {
    statements = 0;
    t_.db().TraceForTest([&](std::string_view) { statements++; });
    auto labels = OptionLabels(a.ID, query);
    t_.db().TraceForTest(nullptr);
    return labels.size();
  };
  counted("list=all");
  EXPECT_EQ(counted("list=all"), 6u);
  const std::size_t few = statements;
  for (int i = 0; i < 60; i++) make(fmt::format("site{:03}.example.net", i));
  counted("list=all");
  EXPECT_EQ(counted("list=all"), 50u);
  EXPECT_EQ(statements, few) << "the names are read in one statement, not one per certificate";

  const struct {
    std::string_view name;
    std::string query;
    std::vector<std::string> labels;
    std::size_t count = 0;  // when labels is empty
    bool more = false;
  } kCases[] = {
      {.name = "part of a name, any case", .query = "q=SHOP", .labels = {"Shop-Admin.example.org", "shop.example.com"}},
      {.name = "spaces around", .query = "q=%20shop%20", .labels = {"Shop-Admin.example.org", "shop.example.com"}},
      {.name = "not a pattern", .query = "q=%25_", .labels = {"100%_off.example.com"}},
      {.name = "an underscore alone", .query = "q=_", .labels = {"100%_off.example.com"}},
      {.name = "beyond ASCII", .query = "q=b%C3%A4ck", .labels = {"BÄCKEREI.example"}},
      {.name = "quotes and markup find nothing", .query = "q=%27%3Cb%3E%22", .labels = {}},
      {.name = "the first 50 while nothing is typed", .query = "", .count = 50, .more = true},
      {.name = "more than 50 match", .query = "q=site", .count = 50, .more = true},
      {.name = "exactly ten match", .query = "q=site05", .count = 10},
      {.name = "no CA certificate to deploy", .query = "q=root", .labels = {}},
      {.name = "the CA the row starts with", .query = "q=root&selected=" + ca, .labels = {"Root CA"}},
      {.name = "every certificate for a new deployment", .query = "list=all&q=root", .labels = {"Root CA"}},
      {.name = "a web root is deployable", .query = "q=static", .labels = {"static.example.com"}},
      {.name = "but no template", .query = "list=templates&q=static", .labels = {}},
      {.name = "templates", .query = "list=templates&q=example.com",
       .labels = {"100%_off.example.com", "shop.example.com"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = Options(a.ID, c.query);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> labels;
    for (const auto& o : doc["options"]) {
      labels.push_back(o.value("label", ""));
      ASSERT_TRUE(o.contains("value"));
    }
    if (c.count > 0) {
      EXPECT_EQ(labels.size(), c.count);
    } else {
      EXPECT_EQ(labels, c.labels);
    }
    EXPECT_EQ(doc.value("more", !c.more), c.more);
  }
  // A value is the certificate's ID, as the page's lists posted it.
  auto doc = Options(a.ID, "list=all&q=root%20ca");
  EXPECT_EQ(doc["options"], nlohmann::json::parse(R"([{"value":")" + ca + R"(","label":"Root CA"}])"));

  auto asked = [&](const std::string& target, std::string_view role) {
    if (!role.empty()) return Get(target, role);
    httpd::TestRequest req{.Target = target};
    req.Header.Set("Host", "q.example");
    return httpd::ServeForTest(t_.Handler(), std::move(req));
  };
  const std::string base = "/agents/" + a.ID + "/certificates/options";
  const struct {
    std::string_view name;
    std::string target;
    std::string_view role;
    int status;
    std::string_view body;
  } kRefused[] = {
      {.name = "viewer", .target = base, .role = "viewer", .status = 403},
      {.name = "signed out", .target = base, .status = 303},
      {.name = "unknown agent", .target = "/agents/nobody/certificates/options", .role = "operator", .status = 404},
      {.name = "search too long", .target = base + "?q=" + std::string(257, 'a'), .role = "operator", .status = 400,
       .body = "the search text is too long\n"},
      {.name = "no UTF-8", .target = base + "?q=%FF", .role = "operator", .status = 400,
       .body = "the search text is no valid UTF-8\n"},
      {.name = "unknown list", .target = base + "?list=every", .role = "operator", .status = 400,
       .body = "unknown certificate list\n"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto got = asked(c.target, c.role);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_EQ(got.Body.find("example"), std::string::npos) << "no certificate named";
    if (!c.body.empty()) {
      EXPECT_EQ(got.Body, c.body);
    }
  }
  EXPECT_EQ(asked(base, "").Header.Get("Location"), "/login");
  EXPECT_TRUE(Options(a.ID, "q=" + std::string(256, 'a'))["options"].empty()) << "the longest search is answered";
}

// The list a long-running server shows, with its kept report digests, equals
// what a server started anew over the same store shows, after each kind of change.
TEST_F(AgentPagesTest, KeptReportsGiveTheListAFreshServerGives) {
  auto report = [](std::vector<std::string> kinds) {
    discover::Report r;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      r.Apps.push_back(discover::App{.Kind = kinds[i], .Name = "app" + std::to_string(i)});
    }
    return discover::EncodeReport(r);
  };
  auto a = Add("web1");
  auto b = Add("web2");
  ASSERT_TRUE(t_.agents().SetInventory(ctx_, a.ID, report({"nginx", "apache"})).has_value());
  ASSERT_TRUE(t_.agents().SetInventory(ctx_, b.ID, report({"haproxy"})).has_value());

  const base::Context user = withUser(ctx_, CurrentUser{.Username = "ada", .Role = "operator"});
  auto list = [&](Server& s) {
    httpd::TestExchange ex({.Target = "/agents?svc=nginx"});
    ex.Req().SetContext(user);
    ex.Serve([&](httpd::Request& r, httpd::Response& w) { s.agentPages().handleAgentsPage(r, w); });
    EXPECT_TRUE(ex.Wait(std::chrono::seconds(30)));
    return ex.Body();
  };
  auto fresh = [&] {
    ServerOptions o;
    o.agents = &t_.agents();
    o.tasks = &t_.tasks();
    o.certs = &t_.certs();
    o.httpAddr = ":8443";
    o.version = "v1.2.3.45+abcdef1";
    std::unique_ptr<Server> s = NewServer(std::move(o));
    s->SetClockForTest(clock_);
    return list(*s);
  };
  Server& kept = t_.server();
  const std::string before = list(kept);
  // The row's apache chip adds its service to the chosen nginx.
  ASSERT_NE(before.find("href=\"/agents?svc=nginx&amp;svc=apache\""), std::string::npos) << before;
  EXPECT_EQ(before, fresh());

  const struct {
    std::string_view name;
    std::function<void()> change;
  } kChanges[] = {
      {"report replaced in the same second",
       [&] { ASSERT_TRUE(t_.agents().SetInventory(ctx_, a.ID, report({"iis", "nginx"})).has_value()); }},
      {"application hidden",
       [&] {
         auto r = discover::DecodeReport(report({"iis", "nginx"})).value();
         ASSERT_TRUE(t_.agents().SetAppIgnored(ctx_, a.ID, appKey(r.Apps[1]), true).has_value());
       }},
      {"agent deleted", [&] { ASSERT_TRUE(t_.agents().Delete(ctx_, b.ID).has_value()); }},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string now = list(kept);
    EXPECT_NE(now, before);
    EXPECT_EQ(now, fresh());
  }
}

// Hostile filters, forms and IDs get the ordinary answers and create nothing.
TEST_F(AgentPagesTest, BadInput) {
  auto a = Add("web1");
  std::string many_svc;
  for (int i = 0; i < 1000; ++i) many_svc += "&svc=kind" + std::to_string(i);
  const struct {
    std::string_view name;
    std::string target;
    int status;
    std::size_t facets;
  } kLists[] = {
      {"10 KB search", "/agents?q=" + std::string(10240, 'x'), 200, 0},
      {"1,000 services keep 20", "/agents?x=1" + many_svc, 200, 20},
      {"invalid UTF-8", "/agents?q=%FF%FE&svc=%C3", 200, 1},
      {"an option-like search", "/agents?q=--host&sort=--host", 200, 0},
      {"a doubled dash ahead of the sort", "/agents?sort=--seen", 200, 0},
      {"two states", "/agents?status=update&status=online", 200, 0},
  };
  for (const auto& c : kLists) {
    SCOPED_TRACE(c.name);
    auto got = Get(c.target, "viewer");
    EXPECT_EQ(got.Status, c.status);
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
    EXPECT_EQ(html::XPathCount(doc, "//details//a[@aria-pressed]"), c.facets);
  }
  // ".." is cleaned away by the router's redirect; the others name no agent.
  const struct {
    std::string_view id;
    int status;
  } kIDs[] = {{"..", 301}, {"..%2F..", 404}, {"%2Fetc", 404}, {"a%00b", 404}};
  for (const auto& c : kIDs) {
    SCOPED_TRACE(c.id);
    auto got = Get("/agents/" + std::string(c.id), "viewer");
    EXPECT_EQ(got.Status, c.status) << got.Body;
  }

  auto admin = t_.Session("ann", "admin");
  auto post = [&](const std::string& path, const std::string& body) {
    httpd::TestRequest req{.Method = "POST", .Target = path};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Cookie", t_.CookieName() + "=" + admin.Token);
    req.Body = "csrf_token=" + admin.CSRF + "&" + body;
    return httpd::ServeForTest(t_.Handler(), std::move(req));
  };
  // A name with a NUL byte is stored as sent and written escaped.
  auto nul = post("/agents/" + a.ID + "/name", "name=a%00b");
  EXPECT_EQ(nul.Status, 303) << nul.Body;
  EXPECT_EQ(t_.agents().Get(ctx_, a.ID).value()->Name, std::string("a\0b", 3));
  EXPECT_EQ(Get("/agents/" + a.ID, "viewer").Status, 200);
  // A body larger than the server takes is refused before the handler.
  auto huge = post("/agents/" + a.ID + "/name", "name=" + std::string(4 << 20, 'n'));
  EXPECT_GE(huge.Status, 400);
  EXPECT_LT(huge.Status, 500);
  EXPECT_EQ(t_.agents().Get(ctx_, a.ID).value()->Name, std::string("a\0b", 3));
  // 100,000 positions of a stale form change nothing.
  std::string apps = "scan=1";
  for (int i = 0; i < 100000; ++i) apps += "&app=" + std::to_string(i % 7);
  auto bulk = post("/agents/" + a.ID + "/apps/setup", apps + "&app=1e9");
  EXPECT_TRUE(bulk.Status == 303 || (bulk.Status >= 400 && bulk.Status < 500)) << bulk.Status;
  EXPECT_TRUE(t_.tasks().ListAssignedToAgent(ctx_, a.ID).value().empty());
}

// A warm list runs the same statements whatever the number of agents.
TEST_F(AgentPagesTest, WarmListStatementsDoNotGrowWithTheAgents) {
  const std::string inventory = discover::EncodeReport(discover::Report{.Apps = {discover::App{.Kind = "nginx"}}});
  auto warmStatements = [&](int agents) {
    for (int i = 0; i < agents; ++i) {
      store::Agent a{.Hostname = "h" + std::to_string(i)};
      EXPECT_TRUE(t_.agents().Create(ctx_, a).has_value());
    }
    EXPECT_TRUE(t_.db().Exec(ctx_, "UPDATE agents SET inventory = ?, inventory_at = ?, inventory_rev = inventory_rev + 1",
                             inventory, base::FormatRFC3339(clock_.Now()))
                    .has_value());
    Page("/agents", "viewer");  // fills the kept digests
    std::size_t n = 0;
    t_.db().TraceForTest([&](std::string_view) { n++; });
    Page("/agents", "viewer");
    t_.db().TraceForTest(nullptr);
    return n;
  };
  const std::size_t ten = warmStatements(10);
  const std::size_t thousand = warmStatements(990);
  EXPECT_GT(ten, 0u);
  EXPECT_EQ(ten, thousand);
}

}  // namespace
}  // namespace quorvane::web
