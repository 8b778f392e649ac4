// What a heartbeat, a sign-in check or a detail page reads is found through
// a key or an index, never by scanning a table.

#include <gtest/gtest.h>

#include <functional>

#include "store/account_repo.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/channel_repo.h"
#include "store/history_repo.h"
#include "store/local_ca_repo.h"
#include "store/project_repo.h"
#include "store/repo_testing.h"
#include "store/rule_repo.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"

namespace quorvane::store {
namespace {

std::vector<std::string> RepoPlanOf(testing::TestDB& t, const std::string& sql) {
  std::vector<std::string> lines;
  auto conn = t.db().Acquire(t.ctx()).value();
  auto st = conn.Prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return lines;
  while (st->Step().value()) lines.push_back(st->Text(3));
  return lines;
}

// The statements run sends to the database, in order.
std::vector<std::string> StatementsOf(testing::TestDB& t, const std::function<void()>& run) {
  std::vector<std::string> statements;
  t.db().TraceForTest([&](std::string_view sql) { statements.emplace_back(sql); });
  run();
  t.db().TraceForTest(nullptr);
  return statements;
}

TEST(RepoQueryPlanTest, KeyedReadsAndWritesUseIndexes) {
  testing::TestDB t;
  const base::Context& ctx = t.ctx();
  DB& db = t.db();
  AgentRepo agents(db);
  Agent agent{.Name = "a"};
  ASSERT_TRUE(agents.Create(ctx, agent).has_value());
  t.MustExec("UPDATE agents SET restart_requested_at = '2026-01-01T00:00:00Z', "
             "update_requested_at = '2026-01-01T00:00:00Z'");
  const std::string id = agent.ID;

  const struct {
    std::string_view name;
    std::function<void()> run;
  } kCases[] = {
      {.name = "enrolment", .run = [&] { Agent a{.Name = "b"}; (void)agents.Create(ctx, a); }},
      {.name = "agent detail", .run = [&] { (void)agents.Get(ctx, id); }},
      {.name = "heartbeat handing out commands", .run = [&] { (void)agents.Heartbeat(ctx, id, {}); }},
      {.name = "scan request", .run = [&] { (void)agents.RequestScan(ctx, id); }},
      {.name = "inventory upload", .run = [&] { (void)agents.SetInventory(ctx, id, "{}"); }},
      {.name = "inventory read", .run = [&] { (void)agents.Inventory(ctx, id); }},
      {.name = "hide an application", .run = [&] { (void)agents.SetAppIgnored(ctx, id, "k", true); }},
      {.name = "failed enrolment", .run = [&] { (void)agents.DeleteFailedEnrollment(ctx, id); }},
      {.name = "session check", .run = [&] { (void)SessionRepo(db).Get(ctx, "token"); }},
      {.name = "expired sessions", .run = [&] { (void)SessionRepo(db).DeleteExpired(ctx); }},
      {.name = "setting", .run = [&] { (void)SettingsRepo(db).Get(ctx, kSettingCRLPort); }},
      {.name = "account key", .run = [&] { (void)AccountRepo(db).Get(ctx, "u", "e"); }},
      {.name = "expiry warning check", .run = [&] {
         (void)HistoryRepo(db).LatestEventsSince(ctx, "expiring", base::Time{});
       }},
      {.name = "certificate history", .run = [&] { (void)HistoryRepo(db).ListByCertificate(ctx, "c"); }},
      {.name = "local CA", .run = [&] { (void)LocalCARepo(db).Get(ctx, "ca"); }},
      {.name = "issues of a certificate", .run = [&] { (void)LocalCARepo(db).IssuedFor(ctx, "c"); }},
      {.name = "revocation", .run = [&] { (void)LocalCARepo(db).RevokeCertificate(ctx, "c", 0, base::Time{}); }},
      {.name = "revocation list entries", .run = [&] { (void)LocalCARepo(db).Revoked(ctx, "ca", base::Time{}); }},
      {.name = "revocation list", .run = [&] { (void)LocalCARepo(db).CRL(ctx, "ca"); }},
      {.name = "rules of a trigger", .run = [&] { (void)RuleRepo(db).ListByTrigger(ctx, "expiring"); }},
      {.name = "rules of a channel", .run = [&] { (void)RuleRepo(db).ReplaceForChannel(ctx, "ch", {}); }},
      {.name = "channel", .run = [&] { (void)ChannelRepo(db).Get(ctx, "ch"); }},
      {.name = "project", .run = [&] { (void)ProjectRepo(db).Get(ctx, "p"); }},
      {.name = "header's certificate figures", .run = [&] { (void)CertificateRepo(db).Counts(ctx); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> statements = StatementsOf(t, c.run);
    ASSERT_FALSE(statements.empty());
    for (const auto& sql : statements) {
      SCOPED_TRACE(sql);
      for (const auto& line : RepoPlanOf(t, sql)) {
        EXPECT_FALSE(line.starts_with("SCAN ") && line.find("INDEX") == std::string::npos) << line;
      }
    }
  }
}

// The audit page's actor list and one actor's newest entries come through
// the actor index: never a pass over the whole log, nor a sort of all of an
// actor's entries.
TEST(RepoQueryPlanTest, AuditActorReadsUseTheActorIndex) {
  testing::TestDB t;
  AuditRepo audit(t.db());
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(audit.Add(t.ctx(), {.Actor = i % 2 == 0 ? "ann" : "bob", .Action = "login"}).has_value());
  }
  t.MustExec("ANALYZE");
  const struct {
    std::string_view name;
    bool sorted;  // in the engine's order already, no sort of the rows read
    std::function<void()> run;
  } kCases[] = {
      // Sorts only the few actors it has found.
      {.name = "actor list", .sorted = false, .run = [&] { (void)audit.Actors(t.ctx()); }},
      {.name = "one actor", .sorted = true, .run = [&] { (void)audit.Find(t.ctx(), {.Actor = "ann", .Limit = 5}); }},
      {.name = "one actor since",
       .sorted = true,
       .run = [&] {
         (void)audit.Find(t.ctx(), {.Actor = "ann", .Since = base::Time{} + std::chrono::hours(1), .Limit = 5});
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> statements = StatementsOf(t, c.run);
    ASSERT_FALSE(statements.empty());
    const std::string& first = statements.front();
    SCOPED_TRACE(first);
    bool indexed = false;
    for (const auto& line : RepoPlanOf(t, first)) {
      EXPECT_FALSE(line.starts_with("SCAN audit_log")) << line;
      if (c.sorted) {
        EXPECT_EQ(line.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << line;
      }
      if (line.find("audit_log USING") != std::string::npos) {
        EXPECT_NE(line.find("INDEX idx_audit_log_actor"), std::string::npos) << line;
        indexed = true;
      }
    }
    EXPECT_TRUE(indexed);
  }
}


// The certificate list walks one index in name order that holds every
// column it shows: no table row is looked up and nothing is sorted, before
// the engine has statistics and after.
TEST(RepoQueryPlanTest, CertificateListReadsOnlyItsCoveringIndex) {
  testing::TestDB t;
  CertificateRepo certs(t.db());
  for (int i = 0; i < 20; i++) {
    Certificate c{.CommonName = "host" + std::to_string(i) + ".example"};
    ASSERT_TRUE(certs.Create(t.ctx(), c).has_value());
  }
  for (std::string_view stats : {"", "ANALYZE"}) {
    SCOPED_TRACE(stats);
    if (!stats.empty()) t.MustExec(std::string(stats));
    std::vector<std::string> statements = StatementsOf(t, [&] {
      (void)certs.EachShownView(t.ctx(), [](ShownCertificate&) -> Result<void> { return {}; });
    });
    ASSERT_EQ(statements.size(), 1u);
    SCOPED_TRACE(statements.front());
    std::vector<std::string> plan = RepoPlanOf(t, statements.front());
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan.front(), "SCAN certificates USING COVERING INDEX idx_certificates_list");
  }
}

}  // namespace
}  // namespace quorvane::store
