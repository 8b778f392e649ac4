// The dashboard over a real migrated database, served through every route
// and middleware with a signed-in session.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "base/time_testing.h"
#include "base/wait_testing.h"
#include "base/zone_testing.h"
#include "base/timefmt.h"
#include "html/testing.h"
#include "httpd/exchange_testing.h"
#include "store/store_testing.h"
#include "web/certs/certpages_testing.h"
#include "web/certs/dashboard_internal.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;

#define HAS_CLASS(c) "contains(concat(' ', normalize-space(@class), ' '), ' " c " ')"

using base::testing::At;

// Eleven days before the clocks go forward in Central Europe, so the 30-day
// window ends an hour earlier in UTC than 30 times 24 hours would.
const base::Time kDashboardNow = At("2026-03-10T12:00:00Z");

using base::testing::ZoneForTest;

struct CertFixture {
  std::string id;
  std::string cn;
  std::string status = "active";
  std::string created = "2026-01-01T00:00:00Z";
  std::string not_after;  // empty: never issued
  bool is_ca = false;
};

struct TaskFixture {
  std::string id;
  std::string cert;
  std::string agent;  // empty: runs on the server
  int order = 0;
  std::string deployed;  // empty: never deployed
  std::string error;
};

class DashboardTest : public ::testing::Test {
 protected:
  DashboardTest() { t_.server().SetClockForTest(clock_); }

  void AddCert(const CertFixture& c) {
    auto done = t_.db().Exec(ctx_,
                             "INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, "
                             "ca_dir_url, account_email, source, created_at, updated_at, not_after, is_ca) "
                             "VALUES (?, ?, '', ?, 'ec256', 'http-01', '', '', 'acme', ?, ?, NULLIF(?, ''), ?)",
                             c.id, c.cn, c.status, c.created, c.created, c.not_after,
                             static_cast<std::int64_t>(c.is_ca));
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }
  std::string AddAgent(std::string name, std::string status) {
    store::Agent a{.Name = std::move(name), .Capabilities = {"file"}};
    EXPECT_TRUE(t_.agents().Create(ctx_, a).has_value());
    EXPECT_TRUE(t_.db().Exec(ctx_, "UPDATE agents SET status = ? WHERE id = ?", status, a.ID).has_value());
    return a.ID;
  }
  void AddTask(const TaskFixture& task) {
    auto done = t_.db().Exec(ctx_,
                             "INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id, run_on_server, "
                             "sort_order, created_at, last_deploy_at, last_deploy_error) "
                             "VALUES (?, ?, 'file', '{}', NULLIF(?, ''), ? = '', ?, '2026-01-01T00:00:00Z', "
                             "NULLIF(?, ''), ?)",
                             task.id, task.cert, task.agent, task.agent, static_cast<std::int64_t>(task.order),
                             task.deployed, task.error);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  }

  httpd::TestResult Get() {
    testing::TestSession s = t_.Session("admin", "admin");
    httpd::TestRequest req{.Target = "/"};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token + "; dorvik_lang=en");
    return httpd::ServeForTest(t_.Handler(), std::move(req));
  }
  void GetPage(pugi::xml_document& doc) {
    httpd::TestResult got = Get();
    ASSERT_EQ(got.Status, 200) << got.Body;
    ASSERT_TRUE(ParsePageForTest(got.Body, doc));
  }

  testing::TestServer t_{{.CertificateStores = true}};
  base::FakeClock clock_{kDashboardNow};
  base::Context ctx_ = base::Context::Background();
};

// The figure of the tile whose label is $label.
constexpr const char* kTile = "//main//div[" HAS_CLASS("stat-tile") "][.//div[.=$label]]//*[" HAS_CLASS("kpi-value") "]";

TEST_F(DashboardTest, CountsByStatusAndExpiryWindow) {
  ZoneForTest zone("CET-1CEST,M3.5.0,M10.5.0/3");
  for (const CertFixture& c : std::vector<CertFixture>{
           {.id = "c1", .cn = "a.example", .status = "active", .not_after = "2026-03-09T12:00:00Z"},
           {.id = "c2", .cn = "b.example", .status = "error", .not_after = "2026-04-08T12:00:00Z"},
           {.id = "c3", .cn = "c.example", .status = "pending"},
           {.id = "c4", .cn = "d.example", .status = "revoked", .not_after = "2026-04-10T12:00:00Z"},
           // Inside 30 times 24 hours, outside 30 local calendar days.
           {.id = "c5", .cn = "e.example", .status = "active", .not_after = "2026-04-09T11:30:00Z"},
           {.id = "c6", .cn = "ca.example", .status = "active", .not_after = "2026-03-20T00:00:00Z", .is_ca = true},
       }) {
    AddCert(c);
  }
  pugi::xml_document doc;
  GetPage(doc);
  const std::vector<XPathCheck> kChecks = {
      {.name = "total counts the CA", .xpath = kTile, .vars = {{"label", "Total domains"}}, .text = "6"},
      {.name = "active", .xpath = kTile, .vars = {{"label", "Active"}}, .text = "3"},
      {.name = "errors", .xpath = kTile, .vars = {{"label", "Errors"}}, .text = "1"},
      {.name = "expired, 29 days and the CA", .xpath = kTile, .vars = {{"label", "Expiring soon"}}, .text = "3"},
      {.name = "no agents, no agent tile", .xpath = "//main//div[" HAS_CLASS("kpi-grid-5") "]", .count = 0},
  };
  ExpectXPath(doc, kChecks);
}

TEST_F(DashboardTest, RecentAreTheFiveNewestWithoutCAs) {
  for (const CertFixture& c : std::vector<CertFixture>{
           {.id = "c1", .cn = "a.example", .created = "2026-01-01T00:00:00Z"},
           {.id = "c2", .cn = "b.example", .created = "2026-01-07T00:00:00Z"},
           {.id = "c3", .cn = "c.example", .created = "2026-01-03T00:00:00Z"},
           {.id = "c4", .cn = "d.example", .created = "2026-01-05T00:00:00Z"},
           {.id = "c5", .cn = "e.example", .created = "2026-01-05T00:00:00Z"},
           {.id = "c6", .cn = "f.example", .created = "2026-01-02T00:00:00Z"},
           {.id = "c7", .cn = "g.example", .created = "2026-01-06T00:00:00Z"},
           {.id = "c8", .cn = "ca.example", .created = "2026-02-01T00:00:00Z", .is_ca = true},
       }) {
    AddCert(c);
  }
  pugi::xml_document doc;
  GetPage(doc);
  std::vector<std::string> got;
  for (const auto& node : doc.select_nodes("//main//div[h2[.='Recent domains']]//tbody/tr[not(@hidden)]/td[1]//a")) {
    got.push_back(node.node().attribute("href").value());
  }
  // d and e share a creation time and keep their common-name order.
  EXPECT_EQ(got, (std::vector<std::string>{"/certificates/c2", "/certificates/c7", "/certificates/c4",
                                           "/certificates/c5", "/certificates/c3"}));
}

TEST_F(DashboardTest, DeploymentsFailedThenPendingThenOk) {
  AddCert({.id = "ca", .cn = "a.example"});
  AddCert({.id = "cb", .cn = "b.example"});
  AddCert({.id = "cc", .cn = "c.example"});
  const std::string a1 = AddAgent("one", "online");
  const std::string a2 = AddAgent("two", "offline");
  AddTask({.id = "a-ok", .cert = "ca", .agent = a1, .order = 0, .deployed = "2026-03-01T00:00:00Z"});
  AddTask({.id = "a-new", .cert = "ca", .agent = a2, .order = 1});
  AddTask({.id = "a-srv", .cert = "ca", .order = 2, .deployed = "2026-03-01T00:00:00Z"});
  AddTask({.id = "b-fail", .cert = "cb", .agent = a1, .deployed = "2026-03-01T00:00:00Z", .error = "refused"});
  pugi::xml_document doc;
  GetPage(doc);
  const std::vector<XPathCheck> kChecks = {
      {.name = "one row per task", .xpath = "//main//div[h2[.='Deployments']]//tbody/tr", .count = 4},
      {.name = "failed first", .xpath = "//main//div[h2[.='Deployments']]//tbody/tr[1]/td[1]/a",
       .text = "b.example", .attribute = "href", .value = "/certificates/cb"},
      {.name = "then a's pending task on two",
       .xpath = "//main//div[h2[.='Deployments']]//tbody/tr[2][td[1]/a='a.example'][td[2][contains(., 'two')]]",
       .count = 1},
      {.name = "then a's deployed task on one",
       .xpath = "//main//div[h2[.='Deployments']]//tbody/tr[3][td[1]/a='a.example'][td[2][contains(., 'one')]]",
       .count = 1},
      {.name = "last a's server task",
       .xpath = "//main//div[h2[.='Deployments']]//tbody/tr[4][td[1]/a='a.example']"
                "[not(td[2][contains(., 'one') or contains(., 'two')])]",
       .count = 1},
      {.name = "two distinct agents deploy a",
       .xpath = "//main//div[h2[.='Recent domains']]//tbody/tr[td[1]//a[@href='/certificates/ca']]/td[3]/a",
       .text = "2 agents"},
      {.name = "five tiles with two agents", .xpath = "//main//div[" HAS_CLASS("kpi-grid-5") "]", .count = 1},
      {.name = "one of two online", .xpath = "//main//span[" HAS_CLASS("kpi-value") "]", .text = "1",
       .attribute = "class", .value = "kpi-value text-warn"},
  };
  ExpectXPath(doc, kChecks);
}

TEST_F(DashboardTest, ListFailureAnswers500) {
  ASSERT_TRUE(t_.db().Exec(ctx_, "ALTER TABLE certificates RENAME TO certificates_gone").has_value());
  httpd::TestResult got = Get();
  EXPECT_EQ(got.Status, 500);
  EXPECT_EQ(got.Body, "internal error\n");
}

TEST_F(DashboardTest, EmptyStoreShowsEmptyText) {
  pugi::xml_document doc;
  GetPage(doc);
  const std::vector<XPathCheck> kChecks = {
      {.name = "title", .xpath = "//main//h1", .text = "Dashboard"},
      {.name = "empty text", .xpath = "//main//div[h2[.='Recent domains']]/p", .text = "No domains yet. Create your first one."},
      {.name = "no meter", .xpath = "//main//div[" HAS_CLASS("meter") "]", .count = 0},
  };
  ExpectXPath(doc, kChecks);
}

// The main element of a page, byte for byte.
std::string MainOf(const std::string& page) {
  const std::size_t begin = page.find("<main");
  const std::size_t end = page.find("</main>");
  if (begin == std::string::npos || end == std::string::npos) return "";
  return page.substr(begin, end + 7 - begin);
}

// Every part of the page over one store: the bytes stay those recorded in
// testdata when the way the page is read or written changes.
TEST_F(DashboardTest, PageBytesAsRecorded) {
  ZoneForTest zone("UTC0");
  for (const CertFixture& c : std::vector<CertFixture>{
           {.id = "c1", .cn = "a.example", .created = "2026-01-01T00:00:00Z", .not_after = "2026-03-09T12:00:00Z"},
           {.id = "c2", .cn = "b.example", .status = "error", .created = "2026-01-07T00:00:00Z",
            .not_after = "2026-04-08T12:00:00Z"},
           {.id = "c3", .cn = "c.example", .status = "pending", .created = "2026-01-03T00:00:00Z"},
           {.id = "c4", .cn = "d.example", .status = "revoked", .created = "2026-01-05T00:00:00Z",
            .not_after = "2026-06-10T12:00:00Z"},
           {.id = "c5", .cn = "e.example", .created = "2026-01-05T00:00:00Z", .not_after = "2026-05-01T00:00:00Z"},
           {.id = "c6", .cn = "f.example", .created = "2026-01-02T00:00:00Z"},
           {.id = "c7", .cn = "g.example", .created = "2026-01-06T00:00:00Z", .not_after = "2026-03-30T00:00:00Z"},
           {.id = "c8", .cn = "ca.example", .created = "2026-02-01T00:00:00Z", .not_after = "2026-03-20T00:00:00Z",
            .is_ca = true},
       }) {
    AddCert(c);
  }
  const std::string a1 = AddAgent("one", "online");
  const std::string a2 = AddAgent("two <b>", "offline");
  for (const TaskFixture& task : std::vector<TaskFixture>{
           {.id = "t1", .cert = "c1", .agent = a1, .order = 0, .deployed = "2026-03-01T00:00:00Z"},
           {.id = "t2", .cert = "c1", .agent = a2, .order = 1},
           {.id = "t3", .cert = "c1", .order = 2, .deployed = "2026-03-02T08:00:00Z"},
           {.id = "t4", .cert = "c2", .agent = a1, .deployed = "2026-03-01T00:00:00Z", .error = "refused & <gone>"},
           {.id = "t5", .cert = "c8", .order = 0},
           {.id = "t6", .cert = "c7", .agent = a2, .deployed = "2026-03-05T00:00:00Z", .error = "timeout"},
           {.id = "t7", .cert = "c4", .deployed = "2026-02-01T00:00:00Z"},
       }) {
    AddTask(task);
  }
  testing::TestSession s = t_.Session("admin", "admin");
  auto get = [&] {
    httpd::TestRequest req{.Target = "/"};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token + "; dorvik_lang=en");
    return httpd::ServeForTest(t_.Handler(), std::move(req));
  };
  // The second page is written into room sized by the first.
  httpd::TestResult got = get();
  ASSERT_EQ(got.Status, 200) << got.Body;
  httpd::TestResult again = get();
  ASSERT_EQ(again.Status, 200) << again.Body;
  EXPECT_EQ(again.Body, got.Body);
  auto recorded = base::ReadFile(std::string(QV_PACKAGE_SOURCE_DIR) + "/testdata/dashboard_main.html");
  ASSERT_TRUE(recorded.has_value()) << recorded.error().Message();
  // The session's form token is the one part that differs from run to run.
  std::string expected = std::move(*recorded);
  for (std::size_t at = expected.find("{csrf}"); at != std::string::npos; at = expected.find("{csrf}", at)) {
    expected.replace(at, 6, s.CSRF);
  }
  EXPECT_EQ(MainOf(got.Body), expected);
}

// A read that waits for Release once it has begun, counting its runs.
class HeldRead {
 public:
  int operator()() {
    std::unique_lock lock(mu_);
    runs_++;
    began_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return runs_;
  }
  bool Began() {
    std::lock_guard lock(mu_);
    return began_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool began_ = false;
  bool released_ = false;
  int runs_ = 0;
};

TEST(SharedReadTest, LaterCallersJoinAReadUnderWay) {
  store::testing::TestDB t;
  sharedRead<int> reads(&t.db());
  HeldRead first;
  std::shared_ptr<const int> a;
  std::thread reader([&] { a = reads.Get([&] { return first(); }); });
  ASSERT_TRUE(base::testing::Eventually([&] { return first.Began(); }, "the first read began"));
  int second_runs = 0;
  std::shared_ptr<const int> b;
  std::thread joiner([&] { b = reads.Get([&] { return ++second_runs; }); });
  ASSERT_TRUE(base::testing::Eventually([&] { return reads.WaitingForTest() == 1; }, "the second caller waits"));
  first.Release();
  reader.join();
  joiner.join();
  EXPECT_EQ(second_runs, 0);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(*b, 1);
}

TEST(SharedReadTest, AWriteOrNoHolderMeansAReadOfItsOwn) {
  store::testing::TestDB t;
  sharedRead<int> reads(&t.db());
  int runs = 0;
  auto read = [&] { return ++runs; };
  std::shared_ptr<const int> held = reads.Get(read);
  EXPECT_EQ(*reads.Get(read), 1) << "shared while held and nothing was written";
  ASSERT_TRUE(t.db().Exec(t.ctx(), "INSERT INTO app_settings (key, value) VALUES ('k', 'v')").has_value());
  EXPECT_EQ(*reads.Get(read), 2) << "read again after a write";
  held.reset();
  EXPECT_EQ(*reads.Get(read), 3) << "not kept once nobody holds it";
  sharedRead<int> alone(nullptr);
  EXPECT_EQ(*alone.Get(read), 4) << "without a database";
  EXPECT_EQ(*alone.Get(read), 5);
}

// The statements one dashboard request takes for n certificates, each with
// three tasks on an agent and one on the server.
std::vector<std::string> DashboardStatements(int n) {
  testing::TestServer t({.CertificateStores = true});
  base::Context ctx = base::Context::Background();
  store::Agent a{.Name = "a", .Capabilities = {"file"}};
  EXPECT_TRUE(t.agents().Create(ctx, a).has_value());
  // Two statements, so a thousand rows cost no thousand commits.
  EXPECT_TRUE(t.db()
                  .Exec(ctx,
                        "INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, "
                        "ca_dir_url, account_email, source, created_at, updated_at) "
                        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                        "SELECT printf('c%06d', i), printf('c%d.example', i), '', "
                        "CASE WHEN i % 3 = 0 THEN 'active' ELSE 'pending' END, 'ec256', 'http-01', "
                        "'', '', 'acme', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n",
                        static_cast<std::int64_t>(n))
                  .has_value());
  EXPECT_TRUE(t.db()
                  .Exec(ctx,
                        "INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id, run_on_server, "
                        "sort_order, created_at) SELECT c.id || '-' || k.k, c.id, 'file', '{}', "
                        "CASE WHEN k.k = 3 THEN NULL ELSE ? END, k.k = 3, k.k, '2026-01-01T00:00:00Z' "
                        "FROM certificates c, (SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) k",
                        a.ID)
                  .has_value());
  testing::TestSession s = t.Session("admin", "admin");
  httpd::TestRequest req{.Target = "/"};
  req.Header.Set("Host", "q.test");
  req.Header.Set("Cookie", t.CookieName() + "=" + s.Token + "; dorvik_lang=en");
  std::vector<std::string> seen;
  t.db().TraceForTest([&](std::string_view sql) { seen.emplace_back(sql); });
  httpd::TestResult got = httpd::ServeForTest(t.Handler(), std::move(req));
  t.db().TraceForTest(nullptr);
  EXPECT_EQ(got.Status, 200);
  pugi::xml_document doc;
  EXPECT_TRUE(ParsePageForTest(got.Body, doc));
  EXPECT_EQ(html::XPathCount(doc, "//main//div[h2[.='Deployments']]//tbody/tr[td[1]/a]"),
            static_cast<std::size_t>(4 * n));
  return seen;
}

TEST(DashboardScaleTest, SameStatementsForTenAndAThousand) {
  std::vector<std::string> ten = DashboardStatements(10);
  std::vector<std::string> thousand = DashboardStatements(1000);
  EXPECT_FALSE(ten.empty());
  EXPECT_EQ(ten, thousand);
  // The dashboard never reads the sealed task configurations.
  for (const auto& sql : thousand) {
    if (sql.find("deployment_tasks") != std::string::npos) {
      EXPECT_EQ(sql.find(" config,"), std::string::npos) << sql;
    }
  }
}

}  // namespace
}  // namespace quorvane::web
