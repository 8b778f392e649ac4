#include "store/agent_repo.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "base/strings.h"
#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::ErrorText;
using testing::RepoTime;
using namespace std::chrono_literals;

class AgentRepoTest : public testing::RepoTest {
 protected:
  Agent MustCreate(std::string_view name, std::string_view status = "online") {
    Agent a{.Name = std::string(name), .Hostname = std::string(name) + ".lan", .Status = std::string(status),
            .Capabilities = {"file", "scan"}, .SecretHash = "hash", .Application = ""};
    auto created = repo_.Create(ctx_, a);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return a;
  }
  Agent MustGet(std::string_view id) {
    auto got = repo_.Get(ctx_, id);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(std::nullopt).value_or(Agent{});
  }
  AgentCommands MustHeartbeat(std::string_view id, const HeartbeatInfo& info = {}) {
    auto cmds = repo_.Heartbeat(ctx_, id, info);
    EXPECT_TRUE(cmds.has_value()) << cmds.error().Message();
    return cmds.value_or(AgentCommands{});
  }
  std::string Col(std::string_view id, std::string_view column) {
    return t_.Scalar("SELECT quote(" + std::string(column) + ") FROM agents WHERE id = '" + std::string(id) + "'");
  }
  std::string LastNumber() { return t_.Scalar("SELECT last FROM agent_numbers"); }

  AgentRepo repo_{t_.db(), clock_};
};

TEST_F(AgentRepoTest, CreateFillsTheRecordAndStoresWhatEnrolmentGives) {
  Agent a{.Name = "web01", .Hostname = "web01.lan", .Capabilities = {"file", "http01-webroot"},
          .SecretHash = "abc", .CertNotAfter = RepoTime("2027-03-01T00:00:00Z"), .Application = "App 1.0"};
  ASSERT_TRUE(repo_.Create(ctx_, a).has_value());
  EXPECT_EQ(a.ID.size(), 32u);
  EXPECT_EQ(a.Number, 1);
  EXPECT_EQ(a.Status, "offline");
  EXPECT_EQ(a.CreatedAt, RepoTime("2026-03-01T12:00:00Z"));

  Agent got = MustGet(a.ID);
  EXPECT_EQ(got.Number, 1);
  EXPECT_EQ(got.Name, "web01");
  EXPECT_EQ(got.Hostname, "web01.lan");
  EXPECT_EQ(got.Status, "offline");
  EXPECT_EQ(got.Capabilities, (std::vector<std::string>{"file", "http01-webroot"}));
  EXPECT_EQ(got.SecretHash, "abc");
  EXPECT_EQ(got.CertNotAfter, RepoTime("2027-03-01T00:00:00Z"));
  EXPECT_EQ(got.Application, "App 1.0");
  EXPECT_EQ(got.CreatedAt, a.CreatedAt);
  EXPECT_TRUE(base::IsZero(got.LastSeenAt));
  EXPECT_EQ(Col(a.ID, "last_seen_at"), "NULL");
  EXPECT_FALSE(repo_.Get(ctx_, "unknown").value().has_value());
}

TEST_F(AgentRepoTest, NumbersAreNeverHandedOutTwice) {
  Agent a = MustCreate("a");
  Agent b = MustCreate("b");
  EXPECT_EQ(a.Number, 1);
  EXPECT_EQ(b.Number, 2);
  ASSERT_TRUE(repo_.Delete(ctx_, b.ID).value());
  EXPECT_EQ(MustCreate("c").Number, 3);
  EXPECT_EQ(LastNumber(), "3");
}

TEST_F(AgentRepoTest, FailedEnrolmentGivesItsNumberBackOnlyWhileItIsTheLast) {
  const struct {
    std::string_view name;
    bool enrol_in_between;
    std::int64_t want_next;
  } kCases[] = {
      {.name = "last number is given back", .enrol_in_between = false, .want_next = 2},
      {.name = "another enrolment keeps the gap", .enrol_in_between = true, .want_next = 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    t_.MustExec("DELETE FROM agents; UPDATE agent_numbers SET last = 0");
    MustCreate("first");
    Agent failed = MustCreate("failed");
    if (c.enrol_in_between) MustCreate("between");
    ASSERT_TRUE(repo_.DeleteFailedEnrollment(ctx_, failed.ID).has_value());
    EXPECT_FALSE(repo_.Get(ctx_, failed.ID).value().has_value());
    EXPECT_EQ(MustCreate("next").Number, c.want_next);
  }
}

TEST_F(AgentRepoTest, FailedEnrolmentOfAnUnknownAgentChangesNothing) {
  MustCreate("a");
  ASSERT_TRUE(repo_.DeleteFailedEnrollment(ctx_, "unknown").has_value());
  EXPECT_EQ(LastNumber(), "1");
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM agents"), "1");
}

TEST_F(AgentRepoTest, AFailedInsertDoesNotMoveTheCounter) {
  Agent a = MustCreate("a");
  Agent dup{.ID = a.ID, .Name = "dup"};
  auto created = repo_.Create(ctx_, dup);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().Message().starts_with("insert agent: ")) << created.error().Message();
  EXPECT_EQ(dup.Number, 0);
  EXPECT_EQ(LastNumber(), "1");
  EXPECT_EQ(MustCreate("b").Number, 2);
}

TEST_F(AgentRepoTest, ListOrdersByNumberThenHostName) {
  Agent a = MustCreate("zeta");
  Agent b = MustCreate("alpha");
  Agent c = MustCreate("mid");
  // Agents that enrolled before numbering existed may share the number 0.
  t_.MustExec("UPDATE agents SET number = 0 WHERE id IN ('" + b.ID + "', '" + c.ID + "')");
  std::vector<std::string> names;
  auto listed = repo_.List(ctx_).value();
  for (const Agent& got : listed) names.push_back(got.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  (void)a;
}

TEST_F(AgentRepoTest, CountsOfAllAndOnlineAgents) {
  EXPECT_EQ(repo_.Counts(ctx_).value().Total, 0);
  MustCreate("a", "online");
  MustCreate("b", "offline");
  MustCreate("c", "online");
  auto counts = repo_.Counts(ctx_).value();
  EXPECT_EQ(counts.Total, 3);
  EXPECT_EQ(counts.Online, 2);
  auto byStatus = repo_.CountByStatus(ctx_).value();
  EXPECT_EQ(byStatus, (std::map<std::string, std::int64_t, std::less<>>{{"offline", 1}, {"online", 2}}));
}

TEST_F(AgentRepoTest, HeartbeatRecordsWhatTheAgentReports) {
  Agent a = MustCreate("a", "offline");
  MustHeartbeat(a.ID, {.Hostname = "a.lan", .Capabilities = {"file"}, .Version = "1.2.0", .Platform = "linux/amd64",
                       .Addresses = {"10.0.0.5", "fe80::1"}, .RemoteAddr = "10.0.0.5", .Application = "",
                       .OSName = "Debian 12"});
  clock_.Advance(30s);
  // Empty values keep what is stored; the capabilities are always replaced.
  MustHeartbeat(a.ID, {.Capabilities = {}});

  Agent got = MustGet(a.ID);
  EXPECT_EQ(got.Status, "online");
  EXPECT_EQ(got.LastSeenAt, RepoTime("2026-03-01T12:00:30Z"));
  EXPECT_EQ(got.Hostname, "a.lan");
  EXPECT_EQ(got.Version, "1.2.0");
  EXPECT_EQ(got.Platform, "linux/amd64");
  EXPECT_EQ(got.Addresses, (std::vector<std::string>{"10.0.0.5", "fe80::1"}));
  EXPECT_EQ(got.RemoteAddr, "10.0.0.5");
  EXPECT_EQ(got.OSName, "Debian 12");
  EXPECT_TRUE(got.Capabilities.empty());
  EXPECT_EQ(Col(a.ID, "capabilities"), "''");
}

TEST_F(AgentRepoTest, HeartbeatHandsOutCommands) {
  const std::string kReq = "'2026-03-01T11:00:00Z'";
  const struct {
    std::string_view name;
    std::string set;  // SQL assignments for the agent row before the heartbeats
    std::string version;
    AgentCommands first, second;
    std::string restart_after, update_after, update_from_after;
  } kCases[] = {
      {.name = "nothing pending", .set = "name = name", .first = {}, .second = {},
       .restart_after = "NULL", .update_after = "NULL", .update_from_after = "''"},
      {.name = "a restart is handed out once", .set = "restart_requested_at = " + kReq,
       .first = {.Restart = true}, .second = {}, .restart_after = "NULL", .update_after = "NULL",
       .update_from_after = "''"},
      {.name = "restart and update give only the update and clear both",
       .set = "restart_requested_at = " + kReq + ", update_requested_at = " + kReq + ", version = '1.0.0'",
       .version = "1.1.0", .first = {.Update = true}, .second = {}, .restart_after = "NULL", .update_after = "NULL",
       .update_from_after = "'1.1.0'"},
      {.name = "an update without reported version starts from the stored one",
       .set = "update_requested_at = " + kReq + ", version = '1.0.0'", .first = {.Update = true}, .second = {},
       .restart_after = "NULL", .update_after = "NULL", .update_from_after = "'1.0.0'"},
      {.name = "a pending removal holds back everything else",
       .set = "remove_requested_at = " + kReq + ", restart_requested_at = " + kReq + ", update_requested_at = " +
              kReq + ", scan_requested_at = " + kReq,
       .first = {.Remove = true}, .second = {.Remove = true}, .restart_after = kReq, .update_after = kReq,
       .update_from_after = "''"},
      {.name = "an empty request text is no request",
       .set = "restart_requested_at = '', update_requested_at = '', remove_requested_at = ''", .first = {},
       .second = {}, .restart_after = "''", .update_after = "''", .update_from_after = "''"},
      {.name = "a scan is asked for until an inventory arrives", .set = "scan_requested_at = " + kReq,
       .first = {.Scan = true}, .second = {.Scan = true}, .restart_after = "NULL", .update_after = "NULL",
       .update_from_after = "''"},
      {.name = "an inventory older than the request does not end it",
       .set = "scan_requested_at = " + kReq + ", inventory_at = '2026-03-01T10:59:59Z'", .first = {.Scan = true},
       .second = {.Scan = true}, .restart_after = "NULL", .update_after = "NULL", .update_from_after = "''"},
      {.name = "an inventory in the same second ends it",
       .set = "scan_requested_at = " + kReq + ", inventory_at = " + kReq, .first = {}, .second = {},
       .restart_after = "NULL", .update_after = "NULL", .update_from_after = "''"},
      {.name = "an unreadable scan request asks for nothing", .set = "scan_requested_at = 'soon'", .first = {},
       .second = {}, .restart_after = "NULL", .update_after = "NULL", .update_from_after = "''"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Agent a = MustCreate("a");
    t_.MustExec("UPDATE agents SET " + c.set + " WHERE id = '" + a.ID + "'");
    EXPECT_EQ(MustHeartbeat(a.ID, {.Version = c.version}), c.first);
    EXPECT_EQ(MustHeartbeat(a.ID), c.second);
    EXPECT_EQ(Col(a.ID, "restart_requested_at"), c.restart_after);
    EXPECT_EQ(Col(a.ID, "update_requested_at"), c.update_after);
    EXPECT_EQ(Col(a.ID, "update_from"), c.update_from_after);
    if (c.first.Update) {
      EXPECT_EQ(Col(a.ID, "update_started_at"), "'2026-03-01T12:00:00Z'");
    }
  }
}

TEST_F(AgentRepoTest, ScanEndsWithTheInventoryThatFollowsTheRequest) {
  Agent a = MustCreate("a");
  ASSERT_TRUE(repo_.RequestScan(ctx_, a.ID).value());
  EXPECT_TRUE(MustGet(a.ID).ScanPending());
  EXPECT_TRUE(MustHeartbeat(a.ID).Scan);
  // Stamped in the same second as the request.
  ASSERT_TRUE(repo_.SetInventory(ctx_, a.ID, R"({"apps":[]})").has_value());
  EXPECT_FALSE(MustHeartbeat(a.ID).Scan);
  EXPECT_FALSE(MustGet(a.ID).ScanPending());
}

TEST_F(AgentRepoTest, HeartbeatOfAnUnknownAgentAnswersNothing) {
  EXPECT_EQ(MustHeartbeat("unknown", {.Hostname = "x"}), AgentCommands{});
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM agents"), "0");
}

// The fields a heartbeat writes, as Get reads them.
std::vector<std::string> HeartbeatFields(const Agent& a) {
  return {a.ID,      a.Status,   a.Hostname, base::Join(a.Capabilities, ","), base::FormatRFC3339(a.LastSeenAt),
          a.Version, a.Platform, base::Join(a.Addresses, ","), a.RemoteAddr, a.Application, a.OSName};
}

TEST_F(AgentRepoTest, RecordHeartbeatAnswersTheAgentBeforeAndAfter) {
  Agent a = MustCreate("a", "offline");
  MustHeartbeat(a.ID, {.Hostname = "a.lan", .Version = "1.0", .Addresses = {"10.0.0.5"}, .OSName = "Debian 12"});
  ASSERT_TRUE(repo_.RequestScan(ctx_, a.ID).value());
  t_.MustExec("UPDATE agents SET status = 'offline' WHERE id = '" + a.ID + "'");
  const Agent before = MustGet(a.ID);
  clock_.Advance(30s);

  auto got = repo_.RecordHeartbeat(ctx_, a.ID,
                                   {.Capabilities = {"file", "nginx"}, .Version = "1.1", .Addresses = {"10.0.0.6", "::1"},
                                    .RemoteAddr = "10.0.0.6", .Application = "App"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(HeartbeatFields((*got)->Before), HeartbeatFields(before));
  const Agent after = MustGet(a.ID);
  EXPECT_EQ(HeartbeatFields((*got)->After), HeartbeatFields(after));
  EXPECT_EQ(after.Status, "online");
  EXPECT_EQ(after.Hostname, "a.lan") << "an empty value keeps the stored one";
  EXPECT_EQ(after.LastSeenAt, RepoTime("2026-03-01T12:00:30Z"));
  EXPECT_EQ((*got)->Commands, AgentCommands{.Scan = true});

  auto unknown = repo_.RecordHeartbeat(ctx_, "unknown", {.Hostname = "x"});
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Message();
  EXPECT_FALSE(unknown->has_value());
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM agents"), "1");
}

TEST_F(AgentRepoTest, AHeartbeatThatFailsHalfWayChangesNothing) {
  Agent a = MustCreate("a", "offline");
  t_.MustExec("UPDATE agents SET restart_requested_at = '2026-03-01T11:00:00Z' WHERE id = '" + a.ID + "'");
  t_.MustExec(
      "CREATE TRIGGER refuse_restart_clear BEFORE UPDATE OF restart_requested_at ON agents "
      "WHEN NEW.restart_requested_at IS NULL BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto cmds = repo_.Heartbeat(ctx_, a.ID, {.Hostname = "new.lan"});
  ASSERT_FALSE(cmds.has_value());
  EXPECT_EQ(cmds.error().Message(), "agent commands: disk full");
  Agent got = MustGet(a.ID);
  EXPECT_EQ(got.Status, "offline");
  EXPECT_EQ(got.Hostname, "a.lan");
  EXPECT_TRUE(base::IsZero(got.LastSeenAt));
  EXPECT_FALSE(base::IsZero(got.RestartRequestedAt));
}

TEST_F(AgentRepoTest, RequestsAndRemoval) {
  Agent a = MustCreate("a");
  using Request = Result<bool> (AgentRepo::*)(const base::Context&, std::string_view) const;
  const struct {
    std::string_view name;
    Request request;
    std::string_view column;
  } kCases[] = {
      {.name = "restart", .request = &AgentRepo::RequestRestart, .column = "restart_requested_at"},
      {.name = "update", .request = &AgentRepo::RequestUpdate, .column = "update_requested_at"},
      {.name = "scan", .request = &AgentRepo::RequestScan, .column = "scan_requested_at"},
      {.name = "remove", .request = &AgentRepo::RequestRemove, .column = "remove_requested_at"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE((repo_.*c.request)(ctx_, a.ID).value());
    EXPECT_FALSE((repo_.*c.request)(ctx_, "unknown").value());
    EXPECT_EQ(Col(a.ID, c.column), "'2026-03-01T12:00:00Z'");
  }

  ASSERT_TRUE(repo_.CancelRemove(ctx_, a.ID, "permission denied").has_value());
  Agent got = MustGet(a.ID);
  EXPECT_FALSE(got.RemovePending());
  EXPECT_EQ(got.RemoveError, "permission denied");
  ASSERT_TRUE(repo_.RequestRemove(ctx_, a.ID).value());
  got = MustGet(a.ID);
  EXPECT_TRUE(got.RemovePending());
  EXPECT_EQ(got.RemoveError, "");
  ASSERT_TRUE(repo_.CancelRemove(ctx_, "unknown", "").has_value());
}

TEST_F(AgentRepoTest, InventoryIsStoredUnchangedAndBounded) {
  Agent a = MustCreate("a");
  const std::string report = R"({"apps":[{"kind":"nginx","name":"<web>"}], "x": "\u00e4"})";
  ASSERT_TRUE(repo_.SetInventory(ctx_, a.ID, report).has_value());
  EXPECT_EQ(repo_.Inventory(ctx_, a.ID).value(), report);
  EXPECT_EQ(MustGet(a.ID).InventoryAt, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_EQ(repo_.Inventory(ctx_, "unknown").value(), "");

  clock_.Advance(1h);
  auto oversized = repo_.SetInventory(ctx_, a.ID, std::string(kMaxInventoryBytes + 1, ' '));
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().Message(),
            fmt::format("set agent inventory: inventory of {} bytes exceeds the limit of {} bytes",
                        kMaxInventoryBytes + 1, kMaxInventoryBytes));
  EXPECT_EQ(repo_.Inventory(ctx_, a.ID).value(), report);
  EXPECT_EQ(MustGet(a.ID).InventoryAt, RepoTime("2026-03-01T12:00:00Z"));
}

// The state an upload answers is the one a reader of the state then finds,
// so whoever keeps the upload's report can tell it from any other.
TEST_F(AgentRepoTest, SetInventoryAnswersTheStateItLeft) {
  Agent a = MustCreate("a");
  ASSERT_TRUE(repo_.SetAppIgnored(ctx_, a.ID, "nginx|web", true).has_value());
  auto first = repo_.SetInventory(ctx_, a.ID, "{}");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, repo_.ReadInventoryState(ctx_, a.ID).value());
  EXPECT_EQ(first->At, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_EQ(first->Ignored, std::set<std::string>{"nginx|web"});

  auto second = repo_.SetInventory(ctx_, a.ID, "{}");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->At, first->At) << "the same second";
  EXPECT_EQ(second->Rev, first->Rev + 1);
  EXPECT_EQ(*second, repo_.ReadInventoryState(ctx_, a.ID).value());

  auto unknown = repo_.SetInventory(ctx_, "unknown", "{}");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, InventoryState{});
}

TEST_F(AgentRepoTest, ScansListEveryAgentWithAnInventory) {
  Agent with = MustCreate("with");
  Agent bad_list = MustCreate("bad-list");
  Agent without = MustCreate("without");
  ASSERT_TRUE(repo_.SetInventory(ctx_, with.ID, "{\"apps\":[]}").has_value());
  ASSERT_TRUE(repo_.SetInventory(ctx_, bad_list.ID, "{}").has_value());
  ASSERT_TRUE(repo_.SetAppIgnored(ctx_, with.ID, "nginx|web", true).has_value());
  t_.MustExec("UPDATE agents SET ignored_apps = '{broken' WHERE id = '" + bad_list.ID + "'");

  auto scans = repo_.Scans(ctx_).value();
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans.count(without.ID), 0u);
  EXPECT_EQ(scans[with.ID].Inventory, "{\"apps\":[]}");
  EXPECT_EQ(scans[with.ID].Ignored, (std::set<std::string>{"nginx|web"}));
  EXPECT_EQ(scans[bad_list.ID].Inventory, "{}");
  EXPECT_TRUE(scans[bad_list.ID].Ignored.empty());
}

TEST_F(AgentRepoTest, IgnoredAppsReadTheStoredList) {
  Agent a = MustCreate("a");
  const struct {
    std::string_view name;
    std::string stored;
    std::set<std::string> want;
    std::string_view error;
  } kCases[] = {
      {.name = "empty text", .stored = "", .want = {}},
      {.name = "list of strings", .stored = R"(["b","a"])", .want = {"a", "b"}},
      {.name = "empty list", .stored = "[]", .want = {}},
      {.name = "broken JSON", .stored = "[\"a\"", .error = "decode ignored apps: invalid JSON"},
      {.name = "an object", .stored = R"({"a":1})", .error = "decode ignored apps: not a JSON list"},
      {.name = "a number in the list", .stored = R"(["a",1])", .error = "decode ignored apps: not a JSON list of strings"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    t_.MustExec("UPDATE agents SET ignored_apps = '" + c.stored + "'");
    auto got = repo_.IgnoredApps(ctx_, a.ID);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(ErrorText(got), c.error);
      // A key is never added over a list that cannot be read.
      EXPECT_EQ(ErrorText(repo_.SetAppIgnored(ctx_, a.ID, "k", true)), c.error);
      EXPECT_EQ(Col(a.ID, "ignored_apps"), "'" + c.stored + "'");
    }
  }
  EXPECT_TRUE(repo_.IgnoredApps(ctx_, "unknown").value().empty());
}

TEST_F(AgentRepoTest, SetAppIgnoredKeepsASortedListAndEmptiesIt) {
  Agent a = MustCreate("a");
  ASSERT_TRUE(repo_.SetAppIgnored(ctx_, a.ID, "web|<b>", true).has_value());
  ASSERT_TRUE(repo_.SetAppIgnored(ctx_, a.ID, "mail|\"a\"", true).has_value());
  ASSERT_TRUE(repo_.SetAppIgnored(ctx_, a.ID, "web|<b>", true).has_value());
  EXPECT_EQ(Col(a.ID, "ignored_apps"), R"('["mail|\"a\"","web|\u003cb\u003e"]')");
  EXPECT_EQ(repo_.IgnoredApps(ctx_, a.ID).value(), (std::set<std::string>{"mail|\"a\"", "web|<b>"}));

  ASSERT_TRUE(repo_.SetAppIgnored(ctx_, a.ID, "mail|\"a\"", false).has_value());
  ASSERT_TRUE(repo_.SetAppIgnored(ctx_, a.ID, "web|<b>", false).has_value());
  EXPECT_EQ(Col(a.ID, "ignored_apps"), "''");
  EXPECT_TRUE(repo_.IgnoredApps(ctx_, a.ID).value().empty());

  auto unknown = repo_.SetAppIgnored(ctx_, "unknown", "k", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrNoRows));
}

TEST_F(AgentRepoTest, ConcurrentIgnoresKeepEveryKey) {
  Agent a = MustCreate("a");
  constexpr int kPerThread = 40;
  auto hide = [&](char prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      auto done = repo_.SetAppIgnored(ctx_, a.ID, std::string(1, prefix) + std::to_string(i), true);
      EXPECT_TRUE(done.has_value()) << done.error().Message();
    }
  };
  std::thread first(hide, 'x');
  std::thread second(hide, 'y');
  first.join();
  second.join();
  EXPECT_EQ(repo_.IgnoredApps(ctx_, a.ID).value().size(), 2u * kPerThread);
}

TEST_F(AgentRepoTest, MarkStaleOffline) {
  const struct {
    std::string_view name, status, last_seen, want;
  } kCases[] = {
      {.name = "online, seen before the bound", .status = "online", .last_seen = "'2026-03-01T11:56:59Z'",
       .want = "offline"},
      {.name = "online, seen at the bound", .status = "online", .last_seen = "'2026-03-01T11:57:00Z'",
       .want = "online"},
      {.name = "online, never seen", .status = "online", .last_seen = "NULL", .want = "offline"},
      {.name = "already offline", .status = "offline", .last_seen = "NULL", .want = "offline"},
  };
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : kCases) {
    Agent a = MustCreate(c.name, c.status);
    t_.MustExec("UPDATE agents SET last_seen_at = " + std::string(c.last_seen) + " WHERE id = '" + a.ID + "'");
    rows.emplace_back(a.ID, std::string(c.want));
  }
  ASSERT_TRUE(repo_.MarkStaleOffline(ctx_, RepoTime("2026-03-01T11:57:00Z")).has_value());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(MustGet(rows[i].first).Status, rows[i].second);
  }
}

TEST_F(AgentRepoTest, MaintenanceSetters) {
  Agent a = MustCreate("a");
  ASSERT_TRUE(repo_.SetOutdated(ctx_, a.ID, true, RepoTime("2026-03-01T10:00:00Z")).has_value());
  ASSERT_TRUE(repo_.SetOutdated(ctx_, a.ID, true, RepoTime("2026-03-02T10:00:00Z")).has_value());
  EXPECT_EQ(MustGet(a.ID).OutdatedSince, RepoTime("2026-03-01T10:00:00Z"));
  ASSERT_TRUE(repo_.SetOutdated(ctx_, a.ID, false, RepoTime("2026-03-02T10:00:00Z")).has_value());
  EXPECT_TRUE(base::IsZero(MustGet(a.ID).OutdatedSince));

  ASSERT_TRUE(repo_.RequestAutoUpdate(ctx_, a.ID, RepoTime("2026-03-01T03:00:00Z")).has_value());
  Agent got = MustGet(a.ID);
  EXPECT_EQ(got.UpdateRequestedAt, RepoTime("2026-03-01T03:00:00Z"));
  EXPECT_EQ(got.AutoUpdateAt, RepoTime("2026-03-01T03:00:00Z"));

  ASSERT_TRUE(repo_.SetCertExpiry(ctx_, a.ID, RepoTime("2027-01-01T00:00:00Z")).has_value());
  EXPECT_EQ(MustGet(a.ID).CertNotAfter, RepoTime("2027-01-01T00:00:00Z"));
  ASSERT_TRUE(repo_.SetCertExpiry(ctx_, a.ID, base::Time{}).has_value());
  EXPECT_EQ(Col(a.ID, "cert_not_after"), "NULL");

  ASSERT_TRUE(repo_.SetFQDN(ctx_, a.ID, "a.corp.example").has_value());
  EXPECT_EQ(MustGet(a.ID).FQDN, "a.corp.example");
  EXPECT_TRUE(repo_.SetName(ctx_, a.ID, "renamed").value());
  EXPECT_FALSE(repo_.SetName(ctx_, "unknown", "x").value());
  EXPECT_EQ(MustGet(a.ID).Name, "renamed");
}

TEST_F(AgentRepoTest, DeleteKeepsTheTasksWithoutAgent) {
  Agent a = MustCreate("a");
  InsertCertificate("c1");
  t_.MustExec("INSERT INTO deployment_tasks (id, certificate_id, type, agent_id) VALUES ('t1', 'c1', 'file', '" +
              a.ID + "')");
  EXPECT_TRUE(repo_.Delete(ctx_, a.ID).value());
  EXPECT_FALSE(repo_.Delete(ctx_, a.ID).value());
  EXPECT_EQ(t_.Scalar("SELECT quote(agent_id) || '|' || run_on_server FROM deployment_tasks"), "NULL|0");
}

}  // namespace
}  // namespace quorvane::store
