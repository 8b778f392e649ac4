#include <gtest/gtest.h>

#include <functional>

#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/store_testing.h"

namespace quorvane::store {
namespace {

using testing::TestDB;

// The plan lines of one statement, as EXPLAIN QUERY PLAN gives them.
std::vector<std::string> PlanOf(TestDB& t, const std::string& sql) {
  std::vector<std::string> lines;
  auto conn = t.db().Acquire(t.ctx()).value();
  auto st = conn.Prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return lines;
  while (st->Step().value()) lines.push_back(st->Text(3));
  return lines;
}

// Every statement that a list page, an agent heartbeat or task poll, or a
// scheduler pass runs finds its rows through an index. Reads of a whole
// table (the full lists) necessarily scan it and say so.
TEST(QueryPlanTest, PageAndHeartbeatQueriesUseIndexes) {
  TestDB t;
  CertificateRepo certs(t.db());
  DeploymentTaskRepo tasks(t.db());
  const base::Context& ctx = t.ctx();
  const DeploymentTask task{.ID = "t", .CertificateID = "c", .Type = "exchange"};
  // The page after a row, of the certificates of a project or of all.
  auto nextPage = [&](std::optional<std::string> project) {
    return [&, project] {
      (void)certs.EachPage(ctx, {.ProjectID = project, .After = CertificateRepo::PageStart{"c", "d"}, .Limit = 9},
                           [](const Certificate&) -> Result<void> { return Ok(); });
    };
  };

  const struct {
    std::string_view name;
    std::function<void()> run;
    bool reads_whole_table;
    // Starts at its key in the index, as every page of a list must.
    bool seeks = false;
  } kCases[] = {
      {.name = "certificate list page", .run = [&] { (void)certs.List(ctx); }, .reads_whole_table = true},
      {.name = "next page of the certificate list", .run = nextPage(std::nullopt), .seeks = true},
      {.name = "next page of a project's certificates", .run = nextPage("p"), .seeks = true},
      {.name = "next page of the certificates without a project", .run = nextPage(""), .seeks = true},
      {.name = "certificate detail", .run = [&] { (void)certs.Get(ctx, "c"); }},
      {.name = "certificate material", .run = [&] { (void)certs.GetMaterial(ctx, "c"); }},
      {.name = "renewal candidates", .run = [&] { (void)certs.ListRenewable(ctx); }},
      {.name = "renewal candidates due at a time", .run = [&] { (void)certs.ListRenewable(ctx, base::Time{}); }},
      {.name = "expiry warnings", .run = [&] { (void)certs.ListExpiringBefore(ctx, base::Time{}); }},
      {.name = "tasks of a certificate", .run = [&] { (void)tasks.ListByCertificate(ctx, "c"); }},
      {.name = "due tasks of an agent", .run = [&] { (void)tasks.ListByAgent(ctx, "a"); }},
      {.name = "all tasks of an agent", .run = [&] { (void)tasks.ListAssignedToAgent(ctx, "a"); }},
      {.name = "staggered claim", .run = [&] { (void)tasks.ClaimStaggered(ctx, task, std::chrono::hours(1), base::Time{}); }},
      {.name = "result report", .run = [&] { (void)tasks.RecordDeployResult(ctx, "t", base::Time{}, "x", "[]"); }},
      {.name = "successful result", .run = [&] { (void)tasks.RecordDeployResult(ctx, "t", base::Time{}, "", ""); }},
      {.name = "tasks per agent", .run = [&] { (void)tasks.CountByAgent(ctx); }},
      {.name = "agents per certificate", .run = [&] { (void)tasks.AgentCountByCertificate(ctx); }},
      {.name = "all tasks", .run = [&] { (void)tasks.List(ctx); }, .reads_whole_table = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> statements;
    t.db().TraceForTest([&](std::string_view sql) { statements.emplace_back(sql); });
    c.run();
    t.db().TraceForTest(nullptr);
    ASSERT_FALSE(statements.empty());
    for (const auto& sql : statements) {
      SCOPED_TRACE(sql);
      auto plan = PlanOf(t, sql);
      bool scans = false;
      for (const auto& line : plan) {
        if (line.starts_with("SCAN ") && line.find("INDEX") == std::string::npos) scans = true;
      }
      if (!c.reads_whole_table) {
        EXPECT_FALSE(scans) << ::testing::PrintToString(plan);
      }
      if (c.seeks) {
        EXPECT_TRUE(plan.size() == 1 && plan[0].starts_with("SEARCH ")) << ::testing::PrintToString(plan);
      }
    }
  }
}

// A pass reads the rows with a kept renewal time and the pending and failed
// ones from the renewal index alone, whatever the engine's statistics say.
TEST(QueryPlanTest, RenewalPassReadsTheRenewalIndexAlone) {
  TestDB t;
  CertificateRepo certs(t.db());
  std::string sql;
  t.db().TraceForTest([&](std::string_view s) { sql = s; });
  ASSERT_TRUE(certs.EachRenewable(t.ctx(), base::Time{}, [](const RenewalCandidate&) { return Ok(); }).has_value());
  t.db().TraceForTest(nullptr);
  ASSERT_FALSE(sql.empty());
  for (bool analyzed : {false, true}) {
    SCOPED_TRACE(analyzed ? "analyzed" : "no statistics");
    if (analyzed) {
      for (int i = 0; i < 200; i++) {
        Certificate c{.CommonName = "c" + std::to_string(i) + ".example",
                      .Status = i % 10 == 0 ? "pending" : i % 10 == 1 ? "error" : "active"};
        ASSERT_TRUE(certs.Create(t.ctx(), c).has_value());
      }
      t.MustExec("ANALYZE");
    }
    auto plan = PlanOf(t, sql);
    int covering = 0;
    for (const auto& line : plan) {
      EXPECT_FALSE(line.starts_with("SCAN ")) << line;
      if (line.find("COVERING INDEX idx_certificates_renew_at") != std::string::npos) covering++;
    }
    EXPECT_EQ(covering, 2) << ::testing::PrintToString(plan);
  }
}

}  // namespace
}  // namespace quorvane::store
