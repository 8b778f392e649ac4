// The application plans of a server that keeps the decoded reports, the
// certificates' names and the plans between views, compared with the plans
// a fresh server builds from the same store after each kind of change. The
// changes follow each other within the same second, where row times cannot
// tell them apart.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discover/report.h"
#include "httpd/exchange_testing.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/router.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/store_testing.h"
#include "web/agentapi/agentapi_testing.h"
#include "web/agents/agentapps_internal.h"
#include "web/agents/agentapps.h"
#include "web/server.h"
#include "web/views/found.h"

namespace quorvane::web {
namespace {

using discover::App;
using discover::Suggestion;

const base::Time kSeen = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1};

// Every field of the plans that the page and the bulk setup read, as text,
// so two plans compare as a whole and a difference shows where it is.
std::string Dump(const appPlans& p) {
  std::string out;
  if (p.Report) out += fmt::format("report apps={} at={}\n", p.Report->Apps.size(), views::ScanStamp(p.Report->ScannedAt));
  for (const auto& r : p.Rows) {
    out += fmt::format(
        "row {} {} key={} scan={} match={}/{} deploy={} deployed={} create={} choose={} suggest={} {} missing={} "
        "add={} partial={}/{} shared={} bulk={} ignored={} internal={} untrusted={}\n",
        r.Index, r.Name, r.Key, r.Scan, r.MatchID, r.MatchName, r.DeployURL, r.Deployed, r.CreateURL, r.ChooseURL,
        r.SuggestType, r.SuggestConfig, r.Missing, r.AddNamesURL, r.PartialID, r.PartialName, r.SharedWith, r.Bulk,
        r.Ignored, r.Internal, r.Untrusted);
  }
  for (const auto& a : p.Actions) {
    const store::Certificate none;
    const store::Certificate& cert = a.Cert != nullptr ? *a.Cert : none;
    out += fmt::format("action {} cert={}/{} names={} type={} config={}\n", a.Kind, cert.ID, cert.CommonName, a.Names,
                       a.Type, a.Config);
  }
  return out;
}

App Site(std::string name, std::vector<std::string> hosts) {
  return App{.Kind = "nginx",
             .Name = std::move(name),
             .Hosts = std::move(hosts),
             .Suggest = Suggestion{.Type = "nginx", .Config = {{"cert_path", "/etc/ssl/{name}.pem"}}}};
}

class PlanCacheTest : public ::testing::Test {
 protected:
  PlanCacheTest() : lines_(std::make_shared<logging::LineBuffer>()) {
    agents_.WithClock(clock_);
    certs_.WithClock(clock_);
    server_ = NewServer(Options(lines_));
  }

  ServerOptions Options(std::shared_ptr<logging::LineBuffer> lines) {
    ServerOptions o;
    o.agents = &agents_;
    o.certs = &certs_;
    o.tasks = &tasks_;
    o.logger = std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, std::move(lines));
    return o;
  }
  appPlans Plans(Server& s, const store::Agent& a, const std::vector<store::DeploymentTask>& tasks = {}) {
    return *s.agentApps().agentAppPlans(ctx(), a, tasks);
  }
  // The warm server's plans, which must equal a fresh server's.
  appPlans Checked(std::string_view after, const store::Agent& a, const std::vector<store::DeploymentTask>& tasks = {}) {
    SCOPED_TRACE(after);
    appPlans warm = Plans(*server_, a, tasks);
    auto fresh = NewServer(Options(std::make_shared<logging::LineBuffer>()));
    const appPlans cold = Plans(*fresh, a, tasks);
    EXPECT_EQ(Dump(warm), Dump(cold)) << "after " << after;
    EXPECT_EQ(warm.Report == nullptr, cold.Report == nullptr);
    if (warm.Report && cold.Report) {
      EXPECT_EQ(*warm.Report, *cold.Report) << "after " << after;
    }
    return warm;
  }
  // Uploads json as the agent does, through the agent API's handler.
  void UploadThroughAPI(const store::Agent& a, std::string json) {
    httpd::Router router;
    router.Handle("POST /api/v1/agents/{id}/inventory",
                  [&](httpd::Request& r, httpd::Response& w) {
                    quorvane::web::testing::AgentRouteHandler("POST /api/v1/agents/{id}/inventory")(*server_, r, w);
                  });
    auto got = httpd::ServeForTest(router.AsHandler(), {.Method = "POST",
                                                        .Target = "/api/v1/agents/" + a.ID + "/inventory",
                                                        .Body = std::move(json)});
    ASSERT_EQ(got.Status, 200) << got.Body;
  }

  store::Agent AddAgent(std::string name = "host") {
    store::Agent a{.Name = std::move(name), .Hostname = "host", .Capabilities = {"nginx"}};
    EXPECT_TRUE(agents_.Create(ctx(), a));
    return a;
  }
  store::Certificate AddCert(std::string cn, std::vector<std::string> sans = {}) {
    store::Certificate c{.CommonName = std::move(cn), .SANs = std::move(sans), .Status = "active"};
    EXPECT_TRUE(certs_.Create(ctx(), c));
    return c;
  }
  void Upload(const store::Agent& a, std::vector<App> apps) {
    discover::Report r{.ScannedAt = kSeen, .Platform = "linux-amd64", .Apps = std::move(apps)};
    ASSERT_TRUE(agents_.SetInventory(ctx(), a.ID, discover::EncodeReport(r)));
  }
  const base::Context& ctx() { return db_.ctx(); }

  // Every write of the test in one second.
  base::FakeClock clock_{kSeen};
  store::testing::TestDB db_;
  store::AgentRepo agents_{db_.db()};
  store::CertificateRepo certs_{db_.db()};
  store::DeploymentTaskRepo tasks_{db_.db()};
  std::shared_ptr<logging::LineBuffer> lines_;
  std::unique_ptr<Server> server_;
};

TEST_F(PlanCacheTest, EqualsAPlainRebuildAfterEveryKindOfChange) {
  auto agent = AddAgent();
  auto www = AddCert("www.example.com");
  auto wild = AddCert("*.shop.example.com");
  Upload(agent, {Site("front", {"www.example.com"}), Site("shop", {"eu.shop.example.com"}),
                 Site("mail", {"mail.example.com"})});
  EXPECT_EQ(Checked("the first view", agent).Rows[1].MatchID, wild.ID);

  auto mail = AddCert("mail.example.com");
  EXPECT_EQ(Checked("a certificate added", agent).Rows[2].MatchID, mail.ID);

  store::Certificate renamed = mail;
  renamed.CommonName = "post.example.com";
  ASSERT_TRUE(certs_.Update(ctx(), renamed, false));
  EXPECT_EQ(Checked("a certificate renamed", agent).Rows[2].MatchID, "");

  // Two certificates of one name: the tie goes by the list's order, kept or not.
  renamed.CommonName = "www.example.com";
  ASSERT_TRUE(certs_.Update(ctx(), renamed, false));
  Checked("a certificate renamed to another's name", agent);

  // The shop row gains the renamed certificate (exact beats the wildcard)
  // while the front row falls back to its own.
  renamed.CommonName = "eu.shop.example.com";
  ASSERT_TRUE(certs_.Update(ctx(), renamed, false));
  const appPlans moved = Checked("a rename making one row match and another stop", agent);
  EXPECT_EQ(moved.Rows[0].MatchID, www.ID);
  EXPECT_EQ(moved.Rows[1].MatchID, mail.ID);

  renamed.CommonName = "x.example.com";
  ASSERT_TRUE(certs_.Update(ctx(), renamed, false));
  renamed.CommonName = "mail.example.com";
  ASSERT_TRUE(certs_.Update(ctx(), renamed, false));
  const appPlans twice = Checked("two renames between views", agent);
  EXPECT_EQ(twice.Rows[1].MatchID, wild.ID);
  EXPECT_EQ(twice.Rows[2].MatchID, mail.ID);

  auto spare = AddCert("spare.example.com");
  Checked("a spare certificate added", agent);
  ASSERT_TRUE(certs_.Delete(ctx(), spare.ID));
  auto twin = AddCert("mail.example.com");
  Checked("a deletion and an insert between views", agent);

  store::Certificate ca{.CommonName = "Example Root", .Status = "active", .IsCA = true};
  ASSERT_TRUE(certs_.Create(ctx(), ca));
  Checked("a CA certificate added", agent);
  ca.CommonName = "www.example.com";
  ASSERT_TRUE(certs_.Update(ctx(), ca, false));
  Checked("a CA certificate renamed", agent);
  ASSERT_TRUE(certs_.Delete(ctx(), ca.ID));
  ASSERT_TRUE(certs_.Delete(ctx(), twin.ID));

  renamed.CommonName = "post.example.com";
  ASSERT_TRUE(certs_.Update(ctx(), renamed, false));
  EXPECT_EQ(Checked("renamed once more", agent).Rows[2].MatchID, "");

  ASSERT_TRUE(certs_.Delete(ctx(), wild.ID));
  EXPECT_EQ(Checked("a certificate deleted", agent).Rows[1].MatchID, "");

  Upload(agent, {Site("front", {"www.example.com"}), Site("post", {"post.example.com"})});
  EXPECT_EQ(Checked("a report uploaded in the same second", agent).Rows[1].MatchID, mail.ID);

  // Kept as the upload decoded it: the trust rule applied, a time before
  // 1677 as the stored text reads back.
  UploadThroughAPI(agent, R"({"scanned_at":"2026-12-01T00:00:00Z","platform":"linux-amd64","apps":[
      {"kind":"nginx","name":"front","hosts":["www.example.com"],"tls":true,
       "suggest":{"type":"nginx","config":{"cert_path":"/etc/ssl/{name}.pem"}}},
      {"kind":"keycloak","name":"kc","source":"/home/kc/conf","hosts":["post.example.com"]},
      {"kind":"nginx","name":"old","cert":{"subject":"old.example.com","not_after":"1165-03-01T00:00:00Z"}},
      {"kind":"nginx","name":"post","hosts":["post.example.com"],"extra":[1]}]})");
  const appPlans uploaded = Checked("a report uploaded through the agent API", agent);
  ASSERT_EQ(uploaded.Rows.size(), 4u);
  EXPECT_TRUE(uploaded.Rows[1].Untrusted);
  EXPECT_EQ(uploaded.Rows[3].MatchID, mail.ID);

  const std::string front_key = appKey(Site("front", {"www.example.com"}));
  ASSERT_TRUE(agents_.SetAppIgnored(ctx(), agent.ID, front_key, true));
  EXPECT_TRUE(Checked("an application hidden", agent).Rows[0].Ignored);
  ASSERT_TRUE(agents_.SetAppIgnored(ctx(), agent.ID, front_key, false));
  EXPECT_FALSE(Checked("an application shown again", agent).Rows[0].Ignored);

  const std::vector<store::DeploymentTask> tasks = {store::DeploymentTask{
      .ID = "t1", .CertificateID = www.ID, .Type = "nginx", .Config = R"({"cert_path":"/etc/ssl/www.example.com.pem"})"}};
  EXPECT_TRUE(Checked("a task of the agent", agent, tasks).Rows[0].Deployed);

  store::Agent other_tools = agent;
  other_tools.Capabilities = {"apache"};
  EXPECT_EQ(Checked("an agent that no longer runs the suggested target", other_tools).Rows[0].Bulk, "");

  ASSERT_TRUE(agents_.SetInventory(ctx(), agent.ID, ""));
  EXPECT_FALSE(Checked("the report emptied", agent).Report);
  for (const auto& line : lines_->Lines()) {
    EXPECT_NE(line.find("agent scan result received"), std::string::npos) << "nothing but the upload: " << line;
  }
}

// Without a change a view reads neither the report nor the certificates;
// a new report costs that report's read alone, a certificate write that
// leaves the names as they were nothing, a renamed certificate the names
// changed since, a deletion the names whole.
TEST_F(PlanCacheTest, AWarmViewReadsNothingThatDidNotChange) {
  auto agent = AddAgent();
  auto www = AddCert("www.example.com");
  Upload(agent, {Site("front", {"www.example.com"})});
  (void)Plans(*server_, agent);

  std::vector<std::string> statements;
  db_.db().TraceForTest([&](std::string_view sql) { statements.emplace_back(sql); });
  auto reads = [&](std::string_view what) {
    int n = 0;
    for (const auto& s : statements) {
      if (s.starts_with("SELECT") && s.find(what) != std::string::npos) n++;
    }
    return n;
  };
  const std::string_view kReport = " inventory FROM";
  const std::string_view kNames = "FROM certificates ORDER BY";
  const std::string_view kChangedNames = "FROM certificates WHERE names_changed >";
  (void)Plans(*server_, agent);
  EXPECT_EQ(reads(kReport), 0);
  EXPECT_EQ(reads(kNames), 0);

  statements.clear();
  Upload(agent, {Site("front", {"www.example.com"}), Site("new", {"new.example.com"})});
  EXPECT_EQ(Plans(*server_, agent).Rows.size(), 2u);
  EXPECT_EQ(reads(kReport), 1) << "the new report";
  EXPECT_EQ(reads(kNames), 0);

  statements.clear();
  ASSERT_TRUE(certs_.SetLastErrorMsg(ctx(), www.ID, "x"));
  EXPECT_EQ(Plans(*server_, agent).Rows[0].MatchID, www.ID);
  EXPECT_EQ(reads(kReport), 0);
  EXPECT_EQ(reads(kNames), 0) << "an error written leaves the names";

  statements.clear();
  store::Certificate renamed = www;
  renamed.CommonName = "new.example.com";
  ASSERT_TRUE(certs_.Update(ctx(), renamed, false));
  EXPECT_EQ(Plans(*server_, agent).Rows[1].MatchID, www.ID);
  EXPECT_EQ(reads(kReport), 0);
  EXPECT_EQ(reads(kNames), 0) << "a rename leaves the other names";
  EXPECT_EQ(reads(kChangedNames), 1) << "the names changed since";

  statements.clear();
  auto other = AddCert("other.example.com");
  ASSERT_TRUE(certs_.Delete(ctx(), other.ID));
  EXPECT_EQ(Plans(*server_, agent).Rows[1].MatchID, www.ID);
  EXPECT_EQ(reads(kNames), 1) << "a deletion stamps no row: the names whole";
  db_.db().TraceForTest(nullptr);
}

// An upload hands its decoded report to the kept one of an agent viewed
// lately, so the next view reads no report; an agent nobody viewed keeps
// nothing from its uploads, and its first view reads the report.
TEST_F(PlanCacheTest, AnUploadKeepsItsReportForAViewedAgent) {
  auto viewed = AddAgent("viewed");
  auto unseen = AddAgent("unseen");
  AddCert("www.example.com");
  Upload(viewed, {Site("front", {"www.example.com"})});
  (void)Plans(*server_, viewed);

  int report_reads = 0;
  db_.db().TraceForTest([&](std::string_view sql) {
    if (sql.starts_with("SELECT") && sql.find(" inventory FROM") != std::string_view::npos) report_reads++;
  });
  const std::string two = R"({"scanned_at":"2026-12-01T00:00:00Z","apps":[
      {"kind":"nginx","name":"front","hosts":["www.example.com"]},{"kind":"nginx","name":"new","hosts":["n.example.com"]}]})";
  UploadThroughAPI(viewed, two);
  EXPECT_EQ(Plans(*server_, viewed).Rows.size(), 2u);
  EXPECT_EQ(report_reads, 0) << "the upload's report";

  UploadThroughAPI(unseen, two);
  EXPECT_EQ(Plans(*server_, unseen).Rows.size(), 2u);
  EXPECT_EQ(report_reads, 1) << "nothing kept for an agent nobody viewed";

  // A report stored beside the agent API (and so not handed over) is still
  // seen: its revision moved past the kept one.
  Upload(viewed, {Site("only", {"o.example.com"})});
  EXPECT_EQ(Plans(*server_, viewed).Rows.size(), 1u);
  EXPECT_EQ(report_reads, 2);
  db_.db().TraceForTest(nullptr);
}

TEST_F(PlanCacheTest, ABrokenReportIsDecodedOncePerUpload) {
  auto agent = AddAgent();
  ASSERT_TRUE(agents_.SetInventory(ctx(), agent.ID, "{\"apps\": ["));
  EXPECT_FALSE(Plans(*server_, agent).Report);
  EXPECT_FALSE(Plans(*server_, agent).Report);
  ASSERT_EQ(lines_->Lines().size(), 1u);
  EXPECT_NE(lines_->Lines()[0].find("decode agent scan result"), std::string::npos) << lines_->Lines()[0];

  ASSERT_TRUE(agents_.SetInventory(ctx(), agent.ID, "{\"apps\": ["));
  EXPECT_FALSE(Plans(*server_, agent).Report);
  EXPECT_EQ(lines_->Lines().size(), 2u) << "a new upload, though the same text";
  Upload(agent, {Site("front", {"www.example.com"})});
  EXPECT_EQ(Plans(*server_, agent).Rows.size(), 1u);
}

// The reports of many agents are kept up to a bound: the least recently
// viewed goes first, and its next view decodes it again, unchanged.
TEST_F(PlanCacheTest, ReportsOfManyAgentsAreBounded) {
  constexpr int kAgents = 70;
  std::vector<store::Agent> agents;
  std::vector<std::string> first;
  for (int i = 0; i < kAgents; i++) {
    agents.push_back(AddAgent(fmt::format("a{}", i)));
    Upload(agents.back(), {Site(fmt::format("site{}", i), {fmt::format("s{}.example.com", i)})});
    first.push_back(Dump(Plans(*server_, agents.back())));
  }
  int report_reads = 0;
  db_.db().TraceForTest([&](std::string_view sql) {
    if (sql.starts_with("SELECT") && sql.find(" inventory FROM") != std::string_view::npos) report_reads++;
  });
  EXPECT_EQ(Dump(Plans(*server_, agents.back())), first.back());
  EXPECT_EQ(report_reads, 0) << "the last one viewed is kept";
  EXPECT_EQ(Dump(Plans(*server_, agents.front())), first.front());
  EXPECT_EQ(report_reads, 1) << "the least recently viewed was dropped";
  db_.db().TraceForTest(nullptr);
}

// Readers on several threads while reports and certificates change: every
// reader gets a whole plan, and the last one equals a plain rebuild.
TEST_F(PlanCacheTest, ConcurrentReadersAndWriters) {
  auto agent = AddAgent();
  AddCert("www.example.com");
  Upload(agent, {Site("front", {"www.example.com"})});
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&] {
      while (writing) {
        const appPlans p = Plans(*server_, agent);
        ASSERT_TRUE(p.Report);
        EXPECT_EQ(p.Rows.size(), p.Report->Apps.size()) << "the rows of one whole report";
        EXPECT_EQ(p.Actions.size(), p.Rows.size());
      }
    });
  }
  for (int round = 0; round < 20; round++) {
    std::vector<App> apps;
    for (int i = 0; i <= round % 5; i++) apps.push_back(Site(fmt::format("s{}", i), {fmt::format("h{}.example.com", i)}));
    Upload(agent, std::move(apps));
    AddCert(fmt::format("h{}.example.com", round % 5));
  }
  writing = false;
  for (auto& r : readers) r.join();
  Checked("the writes", agent);
}

// A kept plan is handed out shared, never copied, and never changes: a view
// that replaces it leaves the one a reader still holds as it was.
TEST_F(PlanCacheTest, AKeptPlanIsSharedAndStaysAsHandedOut) {
  auto agent = AddAgent();
  Upload(agent, {Site("new", {"new.example.com"})});
  const auto first = server_->agentApps().agentAppPlans(ctx(), agent, {});
  ASSERT_EQ(first->Rows.size(), 1u);
  ASSERT_EQ(first->Rows[0].Bulk, "create");
  const std::string before = Dump(*first);
  EXPECT_EQ(server_->agentApps().agentAppPlans(ctx(), agent, {}), first) << "an unchanged agent's plan is the kept one";

  auto www = AddCert("new.example.com");
  const auto rebuilt = server_->agentApps().agentAppPlans(ctx(), agent, {});
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(rebuilt->Rows[0].MatchID, www.ID);
  EXPECT_EQ(Dump(*first), before) << "the plan handed out first";
}

// The deploy link of each row names the agent and the scan as findURL
// writes them, escapes included.
TEST_F(PlanCacheTest, DeployLinksAreFindURLs) {
  store::Agent agent{.ID = "a b&c/ü", .Name = "odd", .Hostname = "odd", .Capabilities = {"nginx"}};
  ASSERT_TRUE(agents_.Create(ctx(), agent));
  auto www = AddCert("www.example.com");
  Upload(agent, {Site("one", {"x.example.com"}), Site("two", {"www.example.com"})});
  const appPlans p = Plans(*server_, agent);
  ASSERT_EQ(p.Rows.size(), 2u);
  EXPECT_EQ(p.Rows[0].DeployURL, "");
  EXPECT_EQ(p.Rows[1].DeployURL, findURL(www.ID, agent.ID, views::FindQuery(1, views::ScanStamp(kSeen))));
  EXPECT_NE(p.Rows[1].DeployURL.find("agent=a+b%26c%2F%C3%BC&"), std::string::npos) << p.Rows[1].DeployURL;
}

}  // namespace
}  // namespace quorvane::web
