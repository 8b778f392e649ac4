#include "store/deployment_task_repo.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <thread>

#include "base/time_testing.h"
#include "base/timefmt.h"
#include "store/certificate_repo.h"
#include "store/conventions_internal.h"
#include "store/store_testing.h"

namespace quorvane::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::TestDB;

using base::testing::At;

constexpr RetryPolicy kDefaults{.Interval = minutes(5), .MaxInterval = hours(6), .Retries = 0};

class DeploymentTaskRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { t_.MustExec("INSERT INTO agents (id, name) VALUES ('agent-1', 'one'), ('agent-2', 'two')"); }

  std::string Cert(base::Time not_after = base::Time{}) {
    Certificate c{.CommonName = "c.example", .NotAfter = not_after};
    EXPECT_TRUE(certs_.Create(ctx_, c).has_value());
    return c.ID;
  }
  DeploymentTask Task(const std::string& cert, std::string agent = "agent-1", bool on_server = false,
                      std::string type = "file") {
    DeploymentTask task{.CertificateID = cert, .Type = std::move(type), .AgentID = std::move(agent),
                        .OnServer = on_server};
    auto created = tasks_.Create(ctx_, task);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return task;
  }
  std::vector<std::string> DueFor(std::string_view agent) {
    std::vector<std::string> ids;
    auto due = tasks_.ListByAgent(ctx_, agent).value();
    for (const auto& task : due) ids.push_back(task.ID);
    return ids;
  }
  std::vector<std::string> DueOnServer() {
    std::vector<std::string> ids;
    auto due = tasks_.ListPendingServer(ctx_).value();
    for (const auto& task : due) ids.push_back(task.ID);
    return ids;
  }
  DeploymentTask MustGet(const std::string& id) {
    auto got = tasks_.Get(ctx_, id);
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got.has_value() && got->has_value() ? **got : DeploymentTask{};
  }
  void Fail(const std::string& id, base::Time not_after) {
    ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, id, not_after, "connection refused", "[]").has_value());
  }

  std::pair<DeploymentTask, DeploymentTask> RunStates();

  TestDB t_;
  const base::Context& ctx_ = t_.ctx();
  base::FakeClock clock_{At("2026-03-01T12:00:00Z")};
  crypto::Cipher cipher_ = testing::TestCipher();
  CertificateRepo certs_{t_.db(), &cipher_, clock_};
  DeploymentTaskRepo tasks_ = [&] {
    DeploymentTaskRepo r(t_.db());
    r.WithSealer(&cipher_).WithRetry(kDefaults).WithClock(clock_);
    return r;
  }();
};

using IDs = std::vector<std::string>;

TEST_F(DeploymentTaskRepoTest, CreateSealsTheConfigAndFillsTheRecord) {
  std::string cert = Cert();
  DeploymentTask task = Task(cert, "");
  EXPECT_EQ(task.ID.size(), 32u);
  EXPECT_EQ(task.Config, "{}");
  EXPECT_EQ(task.CreatedAt, clock_.Now());
  EXPECT_EQ(t_.Scalar("SELECT substr(config, 1, 7) || '|' || quote(agent_id) FROM deployment_tasks"), "enc:v1:|NULL");
  auto got = MustGet(task.ID);
  EXPECT_EQ(got.Config, "{}");
  EXPECT_EQ(got.AgentID, "");
  EXPECT_EQ(got.CreatedAt, clock_.Now());
  EXPECT_FALSE(tasks_.Get(ctx_, "nope").value().has_value());
}

TEST_F(DeploymentTaskRepoTest, UnknownReferencesWriteNothing) {
  std::string cert = Cert();
  DeploymentTask bad_cert{.CertificateID = "nope", .Type = "file"};
  auto got = tasks_.Create(ctx_, bad_cert);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "insert deployment task: FOREIGN KEY constraint failed");
  DeploymentTask bad_agent{.CertificateID = cert, .Type = "file", .AgentID = "ghost"};
  EXPECT_TRUE(tasks_.Create(ctx_, bad_agent).error().Is(ErrConstraint));
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM deployment_tasks"), "0");

  DeploymentTask task = Task(cert);
  task.AgentID = "ghost";
  auto updated = tasks_.Update(ctx_, task);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Message(), "update deployment task: FOREIGN KEY constraint failed");
  EXPECT_EQ(MustGet(task.ID).AgentID, "agent-1");
}

TEST_F(DeploymentTaskRepoTest, DueRule) {
  const base::Time first = At("2026-06-01T00:00:00Z");
  const base::Time second = At("2026-09-01T00:00:00Z");
  std::string cert = Cert();
  DeploymentTask task = Task(cert);

  EXPECT_EQ(DueFor("agent-1"), IDs{}) << "a certificate without expiry has nothing to deploy";
  ASSERT_TRUE(certs_.MarkRenewed(ctx_, cert, first).has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{task.ID});
  EXPECT_EQ(DueFor("agent-2"), IDs{});

  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, task.ID, first, "", "").has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{}) << "delivered";
  ASSERT_TRUE(certs_.MarkRenewed(ctx_, cert, second).has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{task.ID}) << "a renewal makes it due again";

  Fail(task.ID, second);
  EXPECT_EQ(DueFor("agent-1"), IDs{}) << "waiting for the retry";
  ASSERT_TRUE(certs_.MarkRenewed(ctx_, cert, At("2026-12-01T00:00:00Z")).has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{}) << "a renewal does not cut the retry delay short";
  clock_.Advance(minutes(5));
  EXPECT_EQ(DueFor("agent-1"), IDs{task.ID}) << "due once the delay has passed";

  ASSERT_TRUE(certs_.RequestRenew(ctx_, cert).has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{}) << "a renewal request clears the expiry";
}

// CAs that issue on a fixed schedule give a renewal the expiry of the
// certificate before: the new material still has to reach every target.
TEST_F(DeploymentTaskRepoTest, DeliveredCurrentNeedsEveryTaskWithTheCurrentMaterial) {
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  std::string cert = Cert(expiry);
  EXPECT_FALSE(tasks_.DeliveredCurrent(ctx_, cert).value()) << "no tasks";
  ASSERT_TRUE(certs_.StoreMaterial(ctx_, cert, Material{.CertificatePEM = "first"}).has_value());
  DeploymentTask one = Task(cert);
  DeploymentTask two = Task(cert, "", true);
  auto first = certs_.GetMaterial(ctx_, cert).value().Rev;
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, one.ID, expiry, "", "", first).has_value());
  EXPECT_FALSE(tasks_.DeliveredCurrent(ctx_, cert).value()) << "one task not run";
  Fail(two.ID, expiry);
  EXPECT_FALSE(tasks_.DeliveredCurrent(ctx_, cert).value()) << "one task failed";
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, two.ID, expiry, "", "", first).has_value());
  EXPECT_TRUE(tasks_.DeliveredCurrent(ctx_, cert).value());

  // A renewal within the same second keeps the expiry but not the material.
  ASSERT_TRUE(certs_.StoreMaterial(ctx_, cert, Material{.CertificatePEM = "second"}).has_value());
  ASSERT_TRUE(certs_.MarkRenewed(ctx_, cert, expiry).has_value());
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, one.ID, expiry, "", "").has_value());
  EXPECT_FALSE(tasks_.DeliveredCurrent(ctx_, cert).value()) << "the second task holds the material before";
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, two.ID, expiry, "", "").has_value());
  EXPECT_TRUE(tasks_.DeliveredCurrent(ctx_, cert).value());
  // Read with the count: the material every target now holds.
  EXPECT_EQ(tasks_.DeliveredCertificate(ctx_, cert).value(), std::optional<std::string>("second"));
  Fail(one.ID, expiry);
  EXPECT_EQ(tasks_.DeliveredCertificate(ctx_, cert).value(), std::nullopt);
}

TEST_F(DeploymentTaskRepoTest, NewMaterialWithTheSameExpiryIsDue) {
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  std::string cert = Cert(expiry);
  ASSERT_TRUE(certs_.StoreMaterial(ctx_, cert, Material{.CertificatePEM = "first"}).has_value());
  DeploymentTask agent_task = Task(cert);
  DeploymentTask server_task = Task(cert, "", true);
  const auto deployed = [&](const DeploymentTask& task) {
    auto material = certs_.GetMaterial(ctx_, cert).value();
    ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, task.ID, expiry, "", "", material.Rev).has_value());
  };
  deployed(agent_task);
  deployed(server_task);
  EXPECT_EQ(DueFor("agent-1"), IDs{});
  EXPECT_EQ(DueOnServer(), IDs{});

  ASSERT_TRUE(certs_.StoreMaterial(ctx_, cert, Material{.CertificatePEM = "second"}).has_value());
  ASSERT_TRUE(certs_.MarkRenewed(ctx_, cert, expiry).has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{agent_task.ID});
  EXPECT_EQ(DueOnServer(), IDs{server_task.ID});

  // A result for the material before leaves the task due for the new one.
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, server_task.ID, expiry, "", "", std::int64_t{1}).has_value());
  EXPECT_EQ(DueOnServer(), IDs{server_task.ID});
  // An agent's report names no material: the current one counts.
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, agent_task.ID, expiry, "", "").has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{});

  // Giving up holds for this material only.
  DeploymentTaskRepo no_retries(t_.db());
  no_retries.WithSealer(&cipher_).WithRetry({.Interval = base::Duration::zero()}).WithClock(clock_);
  ASSERT_TRUE(no_retries.RecordDeployResult(ctx_, server_task.ID, expiry, "refused", "[]").has_value());
  EXPECT_EQ(DueOnServer(), IDs{});
  ASSERT_TRUE(certs_.StoreMaterial(ctx_, cert, Material{.CertificatePEM = "third"}).has_value());
  EXPECT_EQ(DueOnServer(), IDs{server_task.ID});
}

TEST_F(DeploymentTaskRepoTest, ServerTasksAndOrphans) {
  std::string cert = Cert(At("2026-06-01T00:00:00Z"));
  DeploymentTask on_agent = Task(cert, "agent-2");
  DeploymentTask on_server = Task(cert, "", true);
  DeploymentTask server_naming_agent = Task(cert, "agent-2", true);
  EXPECT_EQ(DueFor("agent-2"), IDs{on_agent.ID});
  EXPECT_EQ(DueOnServer(), (IDs{on_server.ID, server_naming_agent.ID}));

  t_.MustExec("DELETE FROM agents WHERE id = 'agent-2'");
  EXPECT_EQ(DueFor("agent-2"), IDs{});
  EXPECT_EQ(DueOnServer(), (IDs{on_server.ID, server_naming_agent.ID})) << "an orphan does not move to the server";
  EXPECT_EQ(tasks_.ListByCertificate(ctx_, cert).value().size(), 3u);
  EXPECT_EQ(tasks_.List(ctx_).value().size(), 3u);
  EXPECT_EQ(tasks_.ListAssignedToAgent(ctx_, "agent-2").value().size(), 0u);
}

TEST_F(DeploymentTaskRepoTest, ListsAreOrdered) {
  std::string cert = Cert(At("2026-06-01T00:00:00Z"));
  DeploymentTask b{.CertificateID = cert, .Type = "file", .AgentID = "agent-1", .SortOrder = 2};
  DeploymentTask a{.CertificateID = cert, .Type = "file", .AgentID = "agent-1", .SortOrder = 1};
  DeploymentTask c{.CertificateID = cert, .Type = "file", .AgentID = "agent-1", .SortOrder = 2};
  ASSERT_TRUE(tasks_.Create(ctx_, b).has_value());
  ASSERT_TRUE(tasks_.Create(ctx_, a).has_value());
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(tasks_.Create(ctx_, c).has_value());
  EXPECT_EQ(DueFor("agent-1"), (IDs{a.ID, b.ID, c.ID}));
  IDs assigned;
  auto listed = tasks_.ListAssignedToAgent(ctx_, "agent-1").value();
  for (const auto& task : listed) assigned.push_back(task.ID);
  EXPECT_EQ(assigned, (IDs{a.ID, b.ID, c.ID}));
}

TEST(RetryPolicyTest, DelaySeries) {
  using std::chrono::seconds;
  using Series = std::vector<std::optional<base::Duration>>;
  const struct {
    std::string_view name;
    RetryPolicy policy;
    Series want;  // delays after the failures 1, 2, 3, ...
  } kCases[] = {
      {.name = "defaults", .policy = kDefaults,
       .want = {minutes(5), minutes(10), minutes(20), minutes(40), minutes(80), minutes(160), minutes(320), hours(6),
                hours(6), hours(6)}},
      {.name = "retries off", .policy = {.Interval = base::Duration::zero(), .MaxInterval = hours(6)},
       .want = {std::nullopt, std::nullopt}},
      {.name = "negative interval", .policy = {.Interval = -minutes(1), .MaxInterval = hours(6)},
       .want = {std::nullopt}},
      {.name = "three retries", .policy = {.Interval = minutes(5), .MaxInterval = hours(6), .Retries = 3},
       .want = {minutes(5), minutes(10), minutes(20), std::nullopt, std::nullopt}},
      {.name = "cap below interval", .policy = {.Interval = minutes(30), .MaxInterval = minutes(10)},
       .want = {minutes(30), minutes(30), minutes(30)}},
      {.name = "cap between doublings", .policy = {.Interval = seconds(7), .MaxInterval = seconds(50)},
       .want = {seconds(7), seconds(14), seconds(28), seconds(50), seconds(50)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Series got;
    for (std::size_t n = 1; n <= c.want.size(); n++) got.push_back(c.policy.Delay(static_cast<std::int64_t>(n)));
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(kDefaults.Delay(1'000'000), hours(6));
}

TEST_F(DeploymentTaskRepoTest, RecordedFailuresFollowTheDelaySeries) {
  using std::chrono::seconds;
  const RetryPolicy kPolicies[] = {
      kDefaults,
      {.Interval = seconds(7), .MaxInterval = seconds(50), .Retries = 0},
      {.Interval = minutes(1), .MaxInterval = hours(24 * 365), .Retries = 0},
  };
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  for (const auto& policy : kPolicies) {
    SCOPED_TRACE(base::FormatRFC3339(base::Time{} + policy.Interval));
    DeploymentTaskRepo repo(t_.db());
    repo.WithSealer(&cipher_).WithRetry(policy).WithClock(clock_);
    DeploymentTask task = Task(Cert(expiry));
    for (std::int64_t n = 1; n <= 40; n++) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(repo.RecordDeployResult(ctx_, task.ID, expiry, "refused", "[]").has_value());
      auto got = MustGet(task.ID);
      EXPECT_EQ(got.DeployFailures, n);
      EXPECT_EQ(formatTime(got.NextRetryAt), formatTime(clock_.Now() + *policy.Delay(n)));
      EXPECT_EQ(got.LastDeployAt, At(formatTime(clock_.Now())));
      EXPECT_EQ(got.LastDeployedNotAfter, base::Time{});
      EXPECT_EQ(got.LastDeployError, "refused");
      clock_.Advance(std::chrono::milliseconds(1500));
    }
  }
}

TEST_F(DeploymentTaskRepoTest, RetriesOffGivesUpOnTheExpiryAtOnce) {
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  DeploymentTaskRepo repo(t_.db());
  repo.WithSealer(&cipher_).WithRetry({.Interval = base::Duration::zero(), .MaxInterval = hours(6)}).WithClock(clock_);
  std::string cert = Cert(expiry);
  DeploymentTask task = Task(cert);
  ASSERT_TRUE(repo.RecordDeployResult(ctx_, task.ID, expiry, "refused", "[]").has_value());
  auto got = MustGet(task.ID);
  EXPECT_EQ(got.DeployFailures, 1);
  EXPECT_EQ(got.NextRetryAt, base::Time{});
  EXPECT_EQ(got.LastDeployedNotAfter, expiry);
  EXPECT_EQ(DueFor("agent-1"), IDs{});
  ASSERT_TRUE(certs_.MarkRenewed(ctx_, cert, At("2026-09-01T00:00:00Z")).has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{task.ID});
}

TEST_F(DeploymentTaskRepoTest, RetryLimitGivesUpAndStartsAgainAfterRenewal) {
  const base::Time first = At("2026-06-01T00:00:00Z");
  const base::Time second = At("2026-09-01T00:00:00Z");
  DeploymentTaskRepo repo(t_.db());
  repo.WithSealer(&cipher_).WithRetry({.Interval = minutes(5), .MaxInterval = hours(6), .Retries = 3}).WithClock(clock_);
  std::string cert = Cert(first);
  DeploymentTask task = Task(cert);
  for (int n = 1; n <= 3; n++) {
    ASSERT_TRUE(repo.RecordDeployResult(ctx_, task.ID, first, "refused", "[]").has_value());
    EXPECT_NE(MustGet(task.ID).NextRetryAt, base::Time{}) << "failure " << n << " schedules a retry";
  }
  ASSERT_TRUE(repo.RecordDeployResult(ctx_, task.ID, first, "refused", "[]").has_value());
  auto gave_up = MustGet(task.ID);
  EXPECT_EQ(gave_up.DeployFailures, 4);
  EXPECT_EQ(gave_up.NextRetryAt, base::Time{});
  EXPECT_EQ(gave_up.LastDeployedNotAfter, first);
  clock_.Advance(hours(48));
  EXPECT_EQ(DueFor("agent-1"), IDs{});

  ASSERT_TRUE(certs_.MarkRenewed(ctx_, cert, second).has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{task.ID});
  ASSERT_TRUE(repo.RecordDeployResult(ctx_, task.ID, second, "refused", "[]").has_value());
  auto again = MustGet(task.ID);
  EXPECT_EQ(again.DeployFailures, 1);
  EXPECT_EQ(again.NextRetryAt, At(formatTime(clock_.Now() + minutes(5))));
  EXPECT_EQ(again.LastDeployedNotAfter, first);
}

TEST_F(DeploymentTaskRepoTest, SuccessResetsTheRunState) {
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  DeploymentTask task = Task(Cert(expiry));
  Fail(task.ID, expiry);
  Fail(task.ID, expiry);
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, task.ID, expiry, "", "").has_value());
  auto got = MustGet(task.ID);
  EXPECT_EQ(std::tie(got.DeployFailures, got.LastDeployError, got.LastDeployErrorMsg),
            std::make_tuple(std::int64_t{0}, std::string(""), std::string("")));
  EXPECT_EQ(got.NextRetryAt, base::Time{});
  EXPECT_EQ(got.LastDeployedNotAfter, expiry);

  // A success without a known expiry keeps the task due.
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, task.ID, base::Time{}, "", "").has_value());
  EXPECT_EQ(DueFor("agent-1"), IDs{task.ID});
}

TEST_F(DeploymentTaskRepoTest, ResultsForDeletedTasksAreAccepted) {
  EXPECT_TRUE(tasks_.RecordDeployResult(ctx_, "gone", base::Time{}, "refused", "[]").has_value());
  EXPECT_TRUE(tasks_.RecordDeployResult(ctx_, "gone", base::Time{}, "", "").has_value());
}

TEST_F(DeploymentTaskRepoTest, ConcurrentFailuresLoseNoCount) {
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  DeploymentTask task = Task(Cert(expiry));
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; j++) {
        EXPECT_TRUE(tasks_.RecordDeployResult(ctx_, task.ID, expiry, "refused", "[]").has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(MustGet(task.ID).DeployFailures, kThreads * kEach);
}

TEST_F(DeploymentTaskRepoTest, StaggeredClaims) {
  const base::Time t0 = clock_.Now();
  std::string cert = Cert(At("2026-06-01T00:00:00Z"));
  DeploymentTask a = Task(cert, "agent-1", false, "exchange");
  DeploymentTask b = Task(cert, "agent-2", false, "exchange");
  DeploymentTask other_type = Task(cert, "agent-2", false, "file");
  const auto gap = hours(1);
  const struct {
    std::string_view name;
    const DeploymentTask* task;
    base::Duration at;
    bool want;
  } kSteps[] = {
      {.name = "first claim", .task = &a, .at = minutes(0), .want = true},
      {.name = "sibling within the gap", .task = &b, .at = minutes(30), .want = false},
      {.name = "another type is no sibling", .task = &other_type, .at = minutes(30), .want = true},
      {.name = "own earlier claim never blocks", .task = &a, .at = minutes(0), .want = true},
      {.name = "exactly the gap later", .task = &b, .at = hours(1), .want = true},
      {.name = "now the first waits for the second", .task = &a, .at = minutes(90), .want = false},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(tasks_.ClaimStaggered(ctx_, *s.task, gap, t0 + s.at).value(), s.want);
  }

  // A recorded result blocks siblings for the gap too.
  clock_.Set(t0 + hours(3));
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, b.ID, base::Time{}, "", "").has_value());
  EXPECT_FALSE(tasks_.ClaimStaggered(ctx_, a, gap, t0 + hours(3) + minutes(59)).value());
  EXPECT_TRUE(tasks_.ClaimStaggered(ctx_, a, gap, t0 + hours(4)).value());
}

TEST_F(DeploymentTaskRepoTest, EditsAndRedeploysMakeTasksDueAgain) {
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  std::string cert = Cert(expiry);
  DeploymentTask a = Task(cert);
  DeploymentTask b = Task(cert);
  DeploymentTask c = Task(cert);
  for (const auto* task : {&a, &b, &c}) {
    ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, task->ID, expiry, "", "").has_value());
  }
  ASSERT_TRUE(tasks_.ClaimStaggered(ctx_, a, base::Duration::zero(), clock_.Now()).value());
  EXPECT_EQ(DueFor("agent-1"), IDs{});

  a.Config = "";
  a.Type = "pfx";
  ASSERT_TRUE(tasks_.Update(ctx_, a).has_value());
  EXPECT_EQ(a.Config, "{}");
  auto got = MustGet(a.ID);
  EXPECT_EQ(got.Type, "pfx");
  EXPECT_EQ(got.ClaimedAt, clock_.Now()) << "an edit keeps the claim";
  EXPECT_EQ(got.LastDeployAt, base::Time{});
  ASSERT_TRUE(tasks_.Redeploy(ctx_, b.ID).has_value());
  EXPECT_EQ(DueFor("agent-1"), (IDs{a.ID, b.ID}));
  ASSERT_TRUE(tasks_.RedeployCertificate(ctx_, cert).has_value());
  EXPECT_EQ(DueFor("agent-1"), (IDs{a.ID, b.ID, c.ID}));

  EXPECT_TRUE(tasks_.Delete(ctx_, c.ID).value());
  EXPECT_FALSE(tasks_.Delete(ctx_, c.ID).value());
}

TEST_F(DeploymentTaskRepoTest, CountsPerAgentAndCertificate) {
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  std::string c1 = Cert(expiry);
  std::string c2 = Cert(expiry);
  Task(c1, "agent-1");
  DeploymentTask failing = Task(c1, "agent-1");
  Task(c1, "agent-2", true);
  Task(c2, "agent-2");
  Task(c2, "agent-2");
  Task(c2, "", true);
  Fail(failing.ID, expiry);

  auto per_agent = tasks_.CountByAgent(ctx_).value();
  ASSERT_EQ(per_agent.size(), 2u);
  EXPECT_EQ(per_agent["agent-1"].Total, 2);
  EXPECT_EQ(per_agent["agent-1"].Failed, 1) << "a pending retry still counts as failed";
  EXPECT_EQ(per_agent["agent-2"].Total, 3);
  EXPECT_EQ(per_agent["agent-2"].Failed, 0);
  auto per_cert = tasks_.AgentCountByCertificate(ctx_).value();
  EXPECT_EQ(per_cert[c1], 2);
  EXPECT_EQ(per_cert[c2], 1);
}

TEST_F(DeploymentTaskRepoTest, UnreadableConfigFailsTheRead) {
  std::string cert = Cert(At("2026-06-01T00:00:00Z"));
  DeploymentTask task = Task(cert);
  DeploymentTaskRepo plain(t_.db());
  plain.WithClock(clock_);
  const std::string want = "deployment task " + task.ID + ": config: value is encrypted but no master key is available";
  EXPECT_EQ(plain.List(ctx_).error().Message(), want);
  EXPECT_EQ(plain.ListByAgent(ctx_, "agent-1").error().Message(), want);
  EXPECT_EQ(plain.Get(ctx_, task.ID).error().Message(), want);
}

// Two tasks with run state: a failed one on the server and a claimed one
// on an agent whose configuration holds a secret.
std::pair<DeploymentTask, DeploymentTask> DeploymentTaskRepoTest::RunStates() {
  std::string c1 = Cert(At("2026-06-01T00:00:00Z"));
  std::string c2 = Cert(At("2026-07-01T00:00:00Z"));
  DeploymentTask secret{.CertificateID = c2, .Type = "webhook", .Config = R"({"token":"s3cret"})",
                        .AgentID = "agent-2", .SortOrder = 1};
  EXPECT_TRUE(tasks_.Create(ctx_, secret).has_value());
  DeploymentTask first = Task(c1, "", true, "self");
  Fail(first.ID, At("2026-06-01T00:00:00Z"));
  clock_.Advance(minutes(1));
  EXPECT_TRUE(tasks_.ClaimStaggered(ctx_, secret, hours(1), clock_.Now()).value());
  return {first, secret};
}

TEST_F(DeploymentTaskRepoTest, ListWithoutConfigReadsTheRunStateAndUnsealsNothing) {
  auto [first, secret] = RunStates();

  auto full = tasks_.List(ctx_).value();
  // A repository without the key reads the rows all the same.
  DeploymentTaskRepo plain(t_.db());
  auto bare = plain.ListWithoutConfig(ctx_).value();
  ASSERT_EQ(bare.size(), full.size());
  for (std::size_t i = 0; i < full.size(); i++) {
    SCOPED_TRACE(full[i].ID);
    EXPECT_TRUE(bare[i].Config.empty());
    DeploymentTask want = full[i];
    want.Config.clear();
    EXPECT_EQ(bare[i].ID, want.ID);
    EXPECT_EQ(bare[i].CertificateID, want.CertificateID);
    EXPECT_EQ(bare[i].Type, want.Type);
    EXPECT_EQ(bare[i].AgentID, want.AgentID);
    EXPECT_EQ(bare[i].OnServer, want.OnServer);
    EXPECT_EQ(bare[i].SortOrder, want.SortOrder);
    EXPECT_EQ(bare[i].CreatedAt, want.CreatedAt);
    EXPECT_EQ(bare[i].LastDeployAt, want.LastDeployAt);
    EXPECT_EQ(bare[i].LastDeployError, want.LastDeployError);
    EXPECT_EQ(bare[i].LastDeployErrorMsg, want.LastDeployErrorMsg);
    EXPECT_EQ(bare[i].DeployFailures, want.DeployFailures);
    EXPECT_EQ(bare[i].NextRetryAt, want.NextRetryAt);
    EXPECT_EQ(bare[i].ClaimedAt, want.ClaimedAt);
  }
  EXPECT_EQ(full[0].Config.empty(), false);
}

TEST_F(DeploymentTaskRepoTest, ListWithoutConfigKeepsTheOrderOfList) {
  // Stored out of every order: certificates, sort orders and creation
  // times each differ from the table's order, and two rows tie on all three.
  std::string a = Cert(), b = Cert();
  const struct {
    std::string id, cert;
    int sort;
    std::string created;
  } kRows[] = {
      {"t1", b, 2, "2026-01-01T00:00:00Z"}, {"t2", a, 1, "2026-01-03T00:00:00Z"},
      {"t3", b, 0, "2026-01-05T00:00:00Z"}, {"t4", a, 1, "2026-01-02T00:00:00Z"},
      {"t5", a, 0, "2026-01-09T00:00:00Z"}, {"t6", b, 2, "2025-12-31T23:59:59Z"},
      {"t7", a, 1, "2026-01-02T00:00:00Z"}, {"t8", b, -1, "2026-01-05T00:00:00Z"},
  };
  for (const auto& r : kRows) {
    t_.MustExec("INSERT INTO deployment_tasks (id, certificate_id, type, sort_order, created_at) VALUES ('" + r.id +
                "', '" + r.cert + "', 'file', " + std::to_string(r.sort) + ", '" + r.created + "')");
  }
  auto ids = [](const std::vector<DeploymentTask>& tasks) {
    IDs out;
    for (const auto& t : tasks) out.push_back(t.ID);
    return out;
  };
  const IDs listed = ids(tasks_.List(ctx_).value());
  const IDs in_cert_a = a < b ? IDs{"t5", "t4", "t7", "t2"} : IDs{"t8", "t3", "t6", "t1"};
  EXPECT_EQ(IDs(listed.begin(), listed.begin() + 4), in_cert_a);
  EXPECT_EQ(ids(tasks_.ListWithoutConfig(ctx_).value()), listed);
}

TEST_F(DeploymentTaskRepoTest, EachShownHandsOutTheRowsOfListWithoutConfig) {
  auto [first, secret] = RunStates();

  auto want = tasks_.ListWithoutConfig(ctx_).value();
  std::map<std::string, DeploymentTask> got;
  // A repository without the key reads them all the same.
  DeploymentTaskRepo plain(t_.db());
  ASSERT_TRUE(plain
                  .EachShown(ctx_,
                             [&](const ShownTask& t) -> Result<void> {
                               got[std::string(t.ID)] = {.ID = std::string(t.ID),
                                                         .CertificateID = std::string(t.CertificateID),
                                                         .Type = std::string(t.Type),
                                                         .AgentID = std::string(t.AgentID),
                                                         .OnServer = t.OnServer,
                                                         .SortOrder = t.SortOrder,
                                                         .CreatedAt = base::ParseRFC3339(t.CreatedAt).value(),
                                                         .LastDeployAt = t.LastDeployAt,
                                                         .LastDeployError = std::string(t.LastDeployError),
                                                         .LastDeployErrorMsg = std::string(t.LastDeployErrorMsg),
                                                         .NextRetryAt = t.NextRetryAt,
                                                         .ClaimedAt = t.ClaimedAt};
                               return Ok();
                             })
                  .has_value());
  ASSERT_EQ(got.size(), want.size());
  for (const auto& w : want) {
    SCOPED_TRACE(w.ID);
    ASSERT_TRUE(got.contains(w.ID));
    const DeploymentTask& g = got.at(w.ID);
    EXPECT_EQ(g.CertificateID, w.CertificateID);
    EXPECT_EQ(g.Type, w.Type);
    EXPECT_EQ(g.AgentID, w.AgentID);
    EXPECT_EQ(g.OnServer, w.OnServer);
    EXPECT_EQ(g.SortOrder, w.SortOrder);
    EXPECT_EQ(g.CreatedAt, w.CreatedAt);
    EXPECT_EQ(g.LastDeployAt, w.LastDeployAt);
    EXPECT_EQ(g.LastDeployError, w.LastDeployError);
    EXPECT_EQ(g.LastDeployErrorMsg, w.LastDeployErrorMsg);
    EXPECT_EQ(g.NextRetryAt, w.NextRetryAt);
    EXPECT_EQ(g.ClaimedAt, w.ClaimedAt);
  }
  EXPECT_FALSE(got.at(first.ID).LastDeployError.empty());
  EXPECT_NE(got.at(secret.ID).ClaimedAt, base::Time{});

  int visited = 0;
  auto stopped = tasks_.EachShown(ctx_, [&](const ShownTask&) -> Result<void> {
    visited++;
    return Error("visit refused");
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "visit refused");
  EXPECT_EQ(visited, 1);
}

TEST_F(DeploymentTaskRepoTest, ListByAgentWithMaterialIsListByAgentWithWhatItDelivers) {
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  std::string cert = Cert(expiry);
  ASSERT_TRUE(certs_.StoreMaterial(ctx_, cert, Material{.CertificatePEM = "leaf", .ChainPEM = "chain",
                                                        .PrivateKeyEnc = std::string("k\0ey", 4)})
                  .has_value());
  DeploymentTask due = Task(cert);
  due.Config = R"({"path":"/srv"})";
  ASSERT_TRUE(tasks_.Update(ctx_, due).has_value());
  DeploymentTask done = Task(cert);
  ASSERT_TRUE(tasks_.RecordDeployResult(ctx_, done.ID, expiry, "", "").has_value());
  Task(cert, "agent-2");

  auto got = tasks_.ListByAgentWithMaterial(ctx_, "agent-1").value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Task.ID, due.ID);
  EXPECT_EQ(got[0].Task.Config, R"({"path":"/srv"})") << "unsealed";
  EXPECT_EQ(got[0].CommonName, "c.example");
  EXPECT_EQ(got[0].CertificatePEM, "leaf");
  EXPECT_EQ(got[0].ChainPEM, "chain");
  EXPECT_EQ(got[0].PrivateKeyEnc, std::string("k\0ey", 4));
  EXPECT_EQ(got[0].MaterialRev, certs_.GetMaterial(ctx_, cert).value().Rev);
  EXPECT_EQ(DueFor("agent-1"), IDs{due.ID});
}

TEST_F(DeploymentTaskRepoTest, AResultInACallersTransactionGoesWithIt) {
  const base::Time expiry = At("2026-06-01T00:00:00Z");
  DeploymentTask task = Task(Cert(expiry));
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    auto tx = t_.db().Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tasks_.RecordDeployResult(*tx, task.ID, expiry, "refused", "", std::nullopt).has_value());
    ASSERT_TRUE((commit ? tx->Commit() : tx->Rollback()).has_value());
    EXPECT_EQ(MustGet(task.ID).DeployFailures, commit ? 1 : 0);
  }
}

}  // namespace
}  // namespace quorvane::store
