// The change signals readers keep caches by: the tables' change counters and
// the per-row revisions of material and reports, on a clock that stands
// still, where row times cannot tell two writes apart.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/repo_testing.h"
#include "store/scan_repo.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;

class ChangeSignalsTest : public testing::RepoTest {
 protected:
  CertificateRepo certs_{t_.db(), nullptr, clock_};
  DeploymentTaskRepo tasks_{t_.db()};
  ScanRepo scans_{t_.db()};
  AgentRepo agents_{t_.db(), clock_};

  struct Counters {
    std::int64_t certs, tasks, scans;
    bool operator==(const Counters&) const = default;
  };
  Counters Now() {
    return {certs_.ChangeCount(ctx_).value(), tasks_.ChangeCount(ctx_).value(), scans_.ChangeCount(ctx_).value()};
  }
  std::map<std::string, std::int64_t> MaterialRevs() {
    std::map<std::string, std::int64_t> out;
    EXPECT_TRUE(certs_.EachCertificatePEM(ctx_, [&](std::string_view id, std::int64_t rev, std::string_view) {
      out.emplace(std::string(id), rev);
      return Result<void>{};
    }));
    return out;
  }
};

TEST_F(ChangeSignalsTest, EveryWriteMovesItsTablesCounterAndOnlyThat) {
  Certificate cert{.CommonName = "www.example.com"};
  ASSERT_TRUE(certs_.Create(ctx_, cert));
  Agent agent{.Name = "alpha"};
  ASSERT_TRUE(agents_.Create(ctx_, agent));
  DeploymentTask task{.CertificateID = cert.ID, .Type = "file", .AgentID = agent.ID};

  const struct {
    const char* write;
    std::function<void()> run;
    Counters moved;  // by how much each counter moves
  } kCases[] = {
      {"material stored", [&] { ASSERT_TRUE(certs_.StoreMaterial(ctx_, cert.ID, Material{.CertificatePEM = "x"})); }, {1, 0, 0}},
      {"certificate failed", [&] { ASSERT_TRUE(certs_.MarkFailed(ctx_, cert.ID, "boom", 1, {})); }, {1, 0, 0}},
      {"task created", [&] { ASSERT_TRUE(tasks_.Create(ctx_, task)); }, {0, 1, 0}},
      {"task result", [&] { ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, task.ID, {}, "failed", "")); }, {0, 1, 0}},
      {"two findings stored", [&] {
         ASSERT_TRUE(scans_.Replace(ctx_, {ScanFinding{.Host = "10.0.0.1", .Port = 443, .SeenAt = RepoTime("2026-03-01T03:00:00Z")},
                                           ScanFinding{.Host = "10.0.0.2", .Port = 443, .SeenAt = RepoTime("2026-03-01T03:00:00Z")}}));
       }, {0, 0, 2}},
      {"heartbeat", [&] { ASSERT_TRUE(agents_.Heartbeat(ctx_, agent.ID, HeartbeatInfo{.Version = "1.0"})); }, {0, 0, 0}},
      {"reads", [&] {
         ASSERT_TRUE(certs_.List(ctx_));
         ASSERT_TRUE(tasks_.List(ctx_));
         ASSERT_TRUE(scans_.List(ctx_));
       }, {0, 0, 0}},
      {"certificate deleted with its task", [&] { ASSERT_TRUE(certs_.Delete(ctx_, cert.ID)); }, {1, 1, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.write);
    const Counters before = Now();
    c.run();
    const Counters after = Now();
    EXPECT_EQ((Counters{after.certs - before.certs, after.tasks - before.tasks, after.scans - before.scans}), c.moved);
  }
}

// The names counter moves with what ListNames reads and nothing else.
TEST_F(ChangeSignalsTest, TheNamesCounterMovesWithTheNamesAlone) {
  Certificate cert{.CommonName = "www.example.com"};
  auto exec = [&](const char* sql) { ASSERT_TRUE(t_.db().Exec(ctx_, sql, cert.ID)); };
  const struct {
    const char* write;
    std::function<void()> run;
    std::int64_t moved;
  } kCases[] = {
      {"created", [&] { ASSERT_TRUE(certs_.Create(ctx_, cert)); }, 1},
      {"material stored", [&] { ASSERT_TRUE(certs_.StoreMaterial(ctx_, cert.ID, Material{.CertificatePEM = "x"})); }, 0},
      {"failed", [&] { ASSERT_TRUE(certs_.MarkFailed(ctx_, cert.ID, "boom", 1, {})); }, 0},
      {"the same name written again", [&] { exec("UPDATE certificates SET common_name = 'www.example.com' WHERE id = ?"); }, 0},
      {"renamed", [&] { exec("UPDATE certificates SET common_name = 'web.example.com' WHERE id = ?"); }, 1},
      {"further names", [&] { exec("UPDATE certificates SET sans = 'a.example.com' WHERE id = ?"); }, 1},
      {"a web root", [&] { exec("UPDATE certificates SET http_webroot = '/var/www' WHERE id = ?"); }, 1},
      {"made a CA", [&] { exec("UPDATE certificates SET is_ca = 1 WHERE id = ?"); }, 1},
      {"deleted", [&] { ASSERT_TRUE(certs_.Delete(ctx_, cert.ID)); }, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.write);
    const std::int64_t before = certs_.NamesChangeCount(ctx_).value();
    c.run();
    EXPECT_EQ(certs_.NamesChangeCount(ctx_).value() - before, c.moved);
  }
}

// The rows read after a stamp are the ones whose names were written since,
// and only deletions move the deletions' counter.
TEST_F(ChangeSignalsTest, NamesChangedSinceReadsTheRowsWrittenSince) {
  Certificate cert{.CommonName = "www.example.com"};
  Certificate other{.CommonName = "other.example.com"};
  ASSERT_TRUE(certs_.Create(ctx_, other));
  auto exec = [&](const char* sql) { ASSERT_TRUE(t_.db().Exec(ctx_, sql, cert.ID)); };
  const struct {
    const char* write;
    std::function<void()> run;
    std::vector<std::string> read;  // common names, in list order
    std::int64_t removed;
  } kCases[] = {
      {"created", [&] { ASSERT_TRUE(certs_.Create(ctx_, cert)); }, {"www.example.com"}, 0},
      {"material stored", [&] { ASSERT_TRUE(certs_.StoreMaterial(ctx_, cert.ID, Material{.CertificatePEM = "x"})); }, {}, 0},
      {"failed", [&] { ASSERT_TRUE(certs_.MarkFailed(ctx_, cert.ID, "boom", 1, {})); }, {}, 0},
      {"the same name written again", [&] { exec("UPDATE certificates SET common_name = 'www.example.com' WHERE id = ?"); }, {}, 0},
      {"renamed", [&] { exec("UPDATE certificates SET common_name = 'web.example.com' WHERE id = ?"); }, {"web.example.com"}, 0},
      {"further names", [&] { exec("UPDATE certificates SET sans = 'a.example.com' WHERE id = ?"); }, {"web.example.com"}, 0},
      {"a web root", [&] { exec("UPDATE certificates SET http_webroot = '/var/www' WHERE id = ?"); }, {"web.example.com"}, 0},
      {"made a CA", [&] { exec("UPDATE certificates SET is_ca = 1 WHERE id = ?"); }, {"web.example.com"}, 0},
      {"both renamed", [&] {
         exec("UPDATE certificates SET common_name = 'b.example.com' WHERE id = ?");
         ASSERT_TRUE(t_.db().Exec(ctx_, "UPDATE certificates SET common_name = 'a.example.com' WHERE id = ?", other.ID));
       }, {"a.example.com", "b.example.com"}, 0},
      {"deleted", [&] { ASSERT_TRUE(certs_.Delete(ctx_, cert.ID)); }, {}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.write);
    const NameChanges before = certs_.NamesChangedSince(ctx_, std::nullopt).value();
    c.run();
    const NameChanges after = certs_.NamesChangedSince(ctx_, before.Stamp).value();
    std::vector<std::string> read;
    for (const auto& got : after.Changed) read.push_back(got.CommonName);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(after.Removed - before.Removed, c.removed);
    // Read again at the new stamp, nothing is left.
    EXPECT_TRUE(certs_.NamesChangedSince(ctx_, after.Stamp).value().Changed.empty());
  }
  // Without a stamp, every row, as ListNames reads them.
  const auto all = certs_.NamesChangedSince(ctx_, std::nullopt).value().Changed;
  const auto listed = certs_.ListNames(ctx_).value();
  ASSERT_EQ(all.size(), listed.size());
  for (std::size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].ID, listed[i].ID);
}

TEST_F(ChangeSignalsTest, AWriteThatIsRefusedLeavesTheCounterAlone) {
  Certificate cert{.CommonName = "www.example.com"};
  ASSERT_TRUE(certs_.Create(ctx_, cert));
  const Counters before = Now();
  Certificate twin{.ID = cert.ID, .CommonName = "twin.example.com"};
  EXPECT_FALSE(certs_.Create(ctx_, twin)) << "the ID is taken";
  DeploymentTask orphan{.CertificateID = "no-such-certificate", .Type = "file"};
  EXPECT_FALSE(tasks_.Create(ctx_, orphan));
  EXPECT_EQ(Now(), before);
}

TEST_F(ChangeSignalsTest, RevisionsTellWritesInTheSameSecondApart) {
  Certificate a{.CommonName = "a.example.com"}, b{.CommonName = "b.example.com"};
  ASSERT_TRUE(certs_.Create(ctx_, a));
  ASSERT_TRUE(certs_.Create(ctx_, b));
  EXPECT_EQ(MaterialRevs(), (std::map<std::string, std::int64_t>{{a.ID, 0}, {b.ID, 0}}));
  ASSERT_TRUE(certs_.StoreMaterial(ctx_, a.ID, Material{.CertificatePEM = "one"}));
  ASSERT_TRUE(certs_.StoreMaterial(ctx_, a.ID, Material{.CertificatePEM = "two"}));
  ASSERT_TRUE(certs_.MarkFailed(ctx_, b.ID, "boom", 1, {}));
  EXPECT_EQ(MaterialRevs(), (std::map<std::string, std::int64_t>{{a.ID, 2}, {b.ID, 0}}))
      << "only material raises the revision";

  Agent agent{.Name = "alpha"}, quiet{.Name = "quiet"};
  ASSERT_TRUE(agents_.Create(ctx_, agent));
  ASSERT_TRUE(agents_.Create(ctx_, quiet));
  ASSERT_TRUE(agents_.SetInventory(ctx_, agent.ID, R"({"apps":[]})"));
  ASSERT_TRUE(agents_.SetAppIgnored(ctx_, agent.ID, "nginx|site", true));
  const auto first = agents_.InventoryStates(ctx_).value();
  ASSERT_TRUE(agents_.SetInventory(ctx_, agent.ID, R"({"apps":[{"kind":"nginx"}]})"));
  const auto second = agents_.InventoryStates(ctx_).value();
  EXPECT_EQ(second.at(agent.ID).At, first.at(agent.ID).At) << "the same second";
  EXPECT_EQ(second.at(agent.ID).Rev, first.at(agent.ID).Rev + 1);
  EXPECT_EQ(second.at(agent.ID).Ignored, std::set<std::string>{"nginx|site"});
  EXPECT_EQ(second.at(quiet.ID), (InventoryState{}));
  for (const auto& [id, state] : second) {
    SCOPED_TRACE(id);
    EXPECT_EQ(agents_.ReadInventoryState(ctx_, id).value(), state) << "one agent's state reads as every agent's";
  }
  EXPECT_EQ(agents_.ReadInventoryState(ctx_, "no-such-agent").value(), (InventoryState{}));

  const StoredInventory one = agents_.ReadInventory(ctx_, agent.ID).value();
  EXPECT_EQ(one.Rev, second.at(agent.ID).Rev);
  EXPECT_EQ(one.JSON, R"({"apps":[{"kind":"nginx"}]})");
  EXPECT_EQ(agents_.ReadInventory(ctx_, "no-such-agent").value().JSON, "");
  std::map<std::string, std::int64_t> every;
  ASSERT_TRUE(agents_.EachInventory(ctx_, [&](std::string_view id, const AgentRepo::InventoryView& stored) {
    every.emplace(std::string(id), stored.Rev);
    return Result<void>{};
  }));
  EXPECT_EQ(every, (std::map<std::string, std::int64_t>{{agent.ID, 2}, {quiet.ID, 0}}));
}

TEST_F(ChangeSignalsTest, TasksOfAllAgentsInOneReadEqualEachAgentsOwn) {
  Certificate cert{.CommonName = "www.example.com"};
  ASSERT_TRUE(certs_.Create(ctx_, cert));
  Agent a{.Name = "a"}, b{.Name = "b"};
  ASSERT_TRUE(agents_.Create(ctx_, a));
  ASSERT_TRUE(agents_.Create(ctx_, b));
  for (const auto& [agent, order] : std::vector<std::pair<std::string, std::int64_t>>{{a.ID, 2}, {b.ID, 0}, {a.ID, 1}}) {
    DeploymentTask t{.CertificateID = cert.ID, .Type = "file", .AgentID = agent, .SortOrder = order};
    ASSERT_TRUE(tasks_.Create(ctx_, t));
  }
  DeploymentTask server{.CertificateID = cert.ID, .Type = "file", .OnServer = true};
  ASSERT_TRUE(tasks_.Create(ctx_, server));

  const auto all = tasks_.ListAssignedToAgents(ctx_).value();
  ASSERT_EQ(all.size(), 2u) << "server-run tasks belong to no agent";
  for (const auto& id : {a.ID, b.ID}) {
    SCOPED_TRACE(id);
    std::vector<std::string> want, got;
    const auto own = tasks_.ListAssignedToAgent(ctx_, id).value();
    for (const auto& t : own) want.push_back(t.ID);
    for (const auto& t : all.at(id)) got.push_back(t.ID);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quorvane::store
