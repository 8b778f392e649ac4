#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/wait_testing.h"
#include "base/wake.h"
#include "i18n/message.h"
#include "web/certs/certpages_internal.h"
#include "web/deployments/server_tasks_testing.h"

namespace quorvane::web {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using testing::HeldDeployer;
using testing::TaskServer;

const base::Context kCtx = base::Context::Background();

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

i18n::Msg FirstMsg(std::string_view encoded) {
  auto text = i18n::DecodeText(encoded);
  return text.Empty() ? i18n::Msg{} : text.Msgs().front();
}

std::vector<std::string> DueIDs(TaskServer& t) {
  std::vector<std::string> out;
  auto due = t.tasks().ListPendingServer(kCtx).value();
  for (const auto& task : due) out.push_back(task.ID);
  return out;
}

std::vector<store::HistoryEntry> Deployments(TaskServer& t, const std::string& cert_id) {
  auto all = t.history().ListByCertificate(kCtx, cert_id).value();
  std::erase_if(all, [](const store::HistoryEntry& h) {
    return h.Event != store::kEventDeployed && h.Event != store::kEventDeployFailed;
  });
  return all;
}

TEST(ParseTaskConfigTest, AcceptsOnlyOneObject) {
  const struct {
    std::string_view name, text;
    bool ok;
    std::string_view error;  // part of the error text
  } kCases[] = {
      {.name = "empty text", .text = "", .ok = true},
      {.name = "object", .text = R"({"path":"/srv/x","n":1})", .ok = true},
      {.name = "object with blanks around", .text = " {} \n", .ok = true},
      {.name = "array", .text = "[1]", .ok = false, .error = "not a JSON object"},
      {.name = "null", .text = "null", .ok = true},
      {.name = "text after the object", .text = "{}x", .ok = false, .error = "invalid JSON"},
      {.name = "broken", .text = "{\"a\":", .ok = false, .error = "invalid JSON"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseTaskConfig(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? nlohmann::json(*parsed).dump() : parsed.error().Message());
    if (!c.ok) {
      EXPECT_NE(parsed.error().Message().find(c.error), std::string::npos) << parsed.error().Message();
    }
  }
}

TEST(UniqueNonEmptyTest, TrimsDropsEmptiesAndRepeatsInFirstOrder) {
  EXPECT_EQ(uniqueNonEmpty({"server", " A ", "A", "", "  ", "B", "server"}),
            (std::vector<std::string>{"server", "A", "B"}));
  EXPECT_TRUE(uniqueNonEmpty({}).empty());
}

class ServerTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_.emplace(base::TempDir::Make("server-tasks").value());
    expiry_ = t_.clock().Now() + std::chrono::days(60);
  }

  std::string FileConfig(const std::string& sub) const {
    return nlohmann::json{{"path", (out_->Path() / sub).string()}}.dump();
  }

  TaskServer t_;
  std::optional<base::TempDir> out_;
  base::Time expiry_;
};

TEST_F(ServerTasksTest, PassWritesADueFileTaskAndRecordsIt) {
  auto cert = t_.AddCert("files.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "file", FileConfig("site"));
  t_.notifier().StatusWake().Take();

  t_.server().RunServerTasks(kCtx);

  const fs::path dir = out_->Path() / "site";
  EXPECT_EQ(base::ReadFile(dir / "cert.pem").value(), testing::kLeafPEM);
  EXPECT_EQ(base::ReadFile(dir / "chain.pem").value(), testing::kChainPEM);
  EXPECT_EQ(base::ReadFile(dir / "fullchain.pem").value(), std::string(testing::kLeafPEM) + std::string(testing::kChainPEM));
  EXPECT_EQ(base::ReadFile(dir / "privkey.pem").value(), testing::kKeyPEM);
  EXPECT_EQ(ModeOf(dir / "cert.pem"), 0644u);
  EXPECT_EQ(ModeOf(dir / "privkey.pem"), 0600u);

  auto stored = t_.Task(task.ID);
  EXPECT_EQ(stored.LastDeployedNotAfter, expiry_);
  EXPECT_EQ(stored.LastDeployError, "");
  EXPECT_EQ(stored.DeployFailures, 0);
  EXPECT_EQ(stored.LastDeployAt, t_.clock().Now());
  auto hist = Deployments(t_, cert.ID);
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Event, store::kEventDeployed);
  EXPECT_NE(hist[0].Detail.find("files.example.test"), std::string::npos) << hist[0].Detail;
  EXPECT_EQ(FirstMsg(hist[0].DetailMsg).Key, "msg.deploy.file");
  EXPECT_TRUE(t_.Logged("server deployment done"));
  // A success without earlier failures notifies nobody but hurries the status push.
  EXPECT_TRUE(t_.Sent().empty());
  EXPECT_TRUE(t_.notifier().StatusWake().Take());

  // Delivered: the next pass has nothing to do.
  EXPECT_TRUE(DueIDs(t_).empty());
  ASSERT_TRUE(base::WriteFileAtomic(dir / "cert.pem", "changed by hand", base::FileMode::Public));
  t_.server().RunServerTasks(kCtx);
  EXPECT_EQ(base::ReadFile(dir / "cert.pem").value(), "changed by hand");
  EXPECT_EQ(Deployments(t_, cert.ID).size(), 1u);
}

TEST_F(ServerTasksTest, ARunReadsItsCertificateRowOnce) {
  auto cert = t_.AddCert("once.example.test", expiry_);
  t_.AddTask(cert.ID, "file", FileConfig("once"));
  int row_reads = 0;
  t_.db().db().TraceForTest([&](std::string_view sql) {
    if (sql.starts_with("SELECT id, common_name, sans") && sql.ends_with("FROM certificates WHERE id = ?")) row_reads++;
  });
  t_.server().RunServerTasks(kCtx);
  t_.db().db().TraceForTest(nullptr);
  EXPECT_EQ(row_reads, 1) << "the row read for the run is the one the result is recorded with";
  EXPECT_EQ(Deployments(t_, cert.ID).size(), 1u);
}

TEST_F(ServerTasksTest, TypeNotForTheServerFailsOnceNotifiesOnceAndBacksOff) {
  auto cert = t_.AddCert("iis.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "iis", "{}");
  const base::Time start = t_.clock().Now();

  t_.server().RunServerTasks(kCtx);
  auto stored = t_.Task(task.ID);
  EXPECT_EQ(stored.DeployFailures, 1);
  EXPECT_EQ(stored.NextRetryAt, start + minutes(5));
  EXPECT_EQ(stored.LastDeployError, "iis cannot run on the server; assign it to an agent");
  i18n::Msg msg = FirstMsg(stored.LastDeployErrorMsg);
  EXPECT_EQ(msg.Key, "msg.deploy.not_on_server");
  EXPECT_EQ(msg.Args, (std::vector<std::string>{"iis"}));
  EXPECT_TRUE(t_.Logged("server deployment failed"));

  auto sent = t_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Trigger, "deploy_failed");
  EXPECT_FALSE(sent[0].Resolved);
  EXPECT_EQ(sent[0].CommonName, "iis.example.test");
  EXPECT_EQ(sent[0].Detail, stored.LastDeployError);
  EXPECT_EQ(FirstMsg(sent[0].DetailText).Key, "msg.deploy.not_on_server");
  EXPECT_EQ(sent[0].Facts, (std::map<std::string, std::string>{{"target_type", "iis"}}));
  EXPECT_EQ(sent[0].Link, "/certificates/" + cert.ID);

  // Skipped until the retry time; then tried again, with no second notice.
  t_.clock().Advance(minutes(4));
  t_.server().RunServerTasks(kCtx);
  EXPECT_EQ(t_.Task(task.ID).DeployFailures, 1);
  t_.clock().Advance(minutes(1));
  t_.server().RunServerTasks(kCtx);
  stored = t_.Task(task.ID);
  EXPECT_EQ(stored.DeployFailures, 2);
  EXPECT_EQ(stored.NextRetryAt, t_.clock().Now() + minutes(10));
  EXPECT_EQ(t_.Sent().size(), 1u);
  EXPECT_EQ(Deployments(t_, cert.ID).size(), 2u);
}

TEST_F(ServerTasksTest, FailuresOfTheConfigurationAndTheDeployer) {
  auto cert = t_.AddCert("cfg.example.test", expiry_);
  t_.Script("webhook", [](const base::Context&, const deploy::Bundle&, const deploy::Options& o)
                           -> quorvane::Result<deploy::Result> {
    if (o.value("mode", "") == "silent") return Error("");
    return i18n::E("err.deploy.required", "webhook", "url");
  });
  const struct {
    std::string_view name;
    std::string type, config;
    std::string want_error;
    std::string want_key;
  } kCases[] = {
      {.name = "a stored array",
       .type = "file",
       .config = "[1]",
       .want_error = "invalid task config: decode task configuration: not a JSON object",
       .want_key = "msg.deploy.invalid_config"},
      {.name = "a deployer error with its message",
       .type = "webhook",
       .config = "{}",
       .want_error = "webhook deployer requires a non-empty \"url\"",
       .want_key = "err.deploy.required"},
      {.name = "a deployer error without any text",
       .type = "webhook",
       .config = R"({"mode":"silent"})",
       .want_error = "deployment failed",
       .want_key = "msg.deploy.failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto task = t_.AddTask(cert.ID, c.type, c.config);
    t_.server().RunServerTasks(kCtx);
    auto stored = t_.Task(task.ID);
    EXPECT_EQ(stored.DeployFailures, 1);
    EXPECT_EQ(stored.LastDeployError, c.want_error);
    EXPECT_EQ(FirstMsg(stored.LastDeployErrorMsg).Key, c.want_key);
    ASSERT_TRUE(t_.tasks().Delete(kCtx, task.ID));
  }
}

TEST_F(ServerTasksTest, DeploymentGetsTheMaterialAndAFiveMinuteLimit) {
  auto cert = t_.AddCert("bundle.example.test", expiry_);
  t_.AddTask(cert.ID, "webhook", R"({"url":"https://hook.example.test/x","n":3})");
  std::optional<deploy::Bundle> seen;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  deploy::Options options;
  auto before = std::chrono::steady_clock::now();
  t_.Script("webhook", [&](const base::Context& ctx, const deploy::Bundle& b, const deploy::Options& o)
                           -> quorvane::Result<deploy::Result> {
    seen = deploy::Bundle{b.Domain, b.CertificatePEM, base::Secret(b.PrivateKeyPEM.View()), b.IssuerPEM};
    deadline = ctx.Deadline();
    options = o;
    return deploy::Result{.Message = "posted"};
  });
  t_.server().RunServerTasks(kCtx);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Domain, "bundle.example.test");
  EXPECT_EQ(seen->CertificatePEM, testing::kLeafPEM);
  EXPECT_EQ(seen->IssuerPEM, testing::kChainPEM);
  EXPECT_EQ(seen->PrivateKeyPEM.View(), testing::kKeyPEM);
  EXPECT_EQ(options, nlohmann::json::parse(R"({"url":"https://hook.example.test/x","n":3})"));
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, before);
  EXPECT_LE(*deadline, std::chrono::steady_clock::now() + minutes(5));
}

TEST_F(ServerTasksTest, KeyRules) {
  std::optional<std::string> key_seen;
  t_.Script("webhook", [&](const base::Context&, const deploy::Bundle& b, const deploy::Options&)
                           -> quorvane::Result<deploy::Result> {
    key_seen = std::string(b.PrivateKeyPEM.View());
    return deploy::Result{.Message = "posted"};
  });

  // No key stored: deploys without one.
  auto keyless = t_.AddCert("keyless.example.test", expiry_, /*with_key=*/false);
  auto keyless_task = t_.AddTask(keyless.ID, "webhook", "{}");
  t_.server().RunServerTasks(kCtx);
  ASSERT_TRUE(key_seen);
  EXPECT_EQ(*key_seen, "");
  EXPECT_EQ(t_.Task(keyless_task.ID).LastDeployedNotAfter, expiry_);

  // A key that does not decipher: logged, nothing deployed or recorded, still due.
  key_seen.reset();
  auto broken = t_.AddCert("broken.example.test", expiry_, /*with_key=*/false);
  t_.Renew(broken.ID, expiry_, "not sealed by this cipher");
  auto broken_task = t_.AddTask(broken.ID, "webhook", "{}");
  t_.server().RunServerTasks(kCtx);
  EXPECT_FALSE(key_seen);
  EXPECT_TRUE(t_.Logged("decrypt key for deployment task failed"));
  EXPECT_EQ(t_.Task(broken_task.ID).DeployFailures, 0);
  EXPECT_EQ(DueIDs(t_), std::vector<std::string>{broken_task.ID});
  EXPECT_TRUE(Deployments(t_, broken.ID).empty());
}

TEST(ServerTasksNoCipherTest, StoredKeyWithoutCipherIsNotDeployedEmpty) {
  TaskServer t({.Cipher = false});
  bool deployed = false;
  t.Script("webhook", [&](const base::Context&, const deploy::Bundle&, const deploy::Options&)
                          -> quorvane::Result<deploy::Result> {
    deployed = true;
    return deploy::Result{.Message = "posted"};
  });
  auto cert = t.AddCert("sealed.example.test", t.clock().Now() + std::chrono::days(30));
  auto task = t.AddTask(cert.ID, "webhook", "{}");
  EXPECT_FALSE(t.server().deployments().loadTaskCert(base::Context::Background(), task));
  t.server().RunServerTasks(kCtx);
  EXPECT_FALSE(deployed);
  EXPECT_TRUE(t.Logged("decrypt key for deployment task failed"));
  EXPECT_EQ(t.tasks().ListPendingServer(kCtx).value().size(), 1u);

  // Without a key stored, the same server still deploys.
  auto keyless = t.AddCert("plain.example.test", t.clock().Now() + std::chrono::days(30), /*with_key=*/false);
  auto loaded = t.server().deployments().loadTaskCert(base::Context::Background(), t.AddTask(keyless.ID, "webhook", "{}"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->PrivateKeyPEM.View(), "");
  EXPECT_EQ(loaded->CertificatePEM, testing::kLeafPEM);
}

TEST_F(ServerTasksTest, SecondPassAtOnceListsNothingAndARenewalMeanwhileStaysDue) {
  auto cert = t_.AddCert("held.example.test", expiry_);
  HeldDeployer held;
  t_.Script("webhook", [&](const base::Context& ctx, const deploy::Bundle&, const deploy::Options&) {
    return held.Deploy(ctx);
  });
  auto first = t_.AddTask(cert.ID, "webhook", "{}");
  t_.clock().Advance(std::chrono::seconds(1));
  auto second = t_.AddTask(cert.ID, "file", FileConfig("second"));

  std::thread pass([&] { t_.server().RunServerTasks(kCtx); });
  ASSERT_TRUE(held.WaitStarted(1));
  // The other pass returns at once, touching neither task.
  t_.server().RunServerTasks(kCtx);
  EXPECT_FALSE(fs::exists(out_->Path() / "second"));
  EXPECT_EQ(held.Started(), 1);

  // A renewal lands while the first deployment runs.
  const base::Time renewed = expiry_ + std::chrono::days(30);
  t_.Renew(cert.ID, renewed, t_.cipher().Encrypt(testing::kKeyPEM).value());
  held.Release();
  pass.join();

  EXPECT_EQ(t_.Task(first.ID).LastDeployedNotAfter, expiry_);
  // The file task read its material after the renewal.
  EXPECT_EQ(t_.Task(second.ID).LastDeployedNotAfter, renewed);
  EXPECT_EQ(DueIDs(t_), std::vector<std::string>{first.ID});
}

// A CA that issues on a fixed schedule gives a renewal the expiry of the
// certificate before; the renewal is deployed all the same.
TEST_F(ServerTasksTest, RenewalWithTheSameExpiryIsDeployed) {
  auto cert = t_.AddCert("schedule.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "file", FileConfig("schedule"));
  t_.server().RunServerTasks(kCtx);
  const fs::path dir = out_->Path() / "schedule";
  ASSERT_EQ(base::ReadFile(dir / "cert.pem").value(), testing::kLeafPEM);

  t_.Renew(cert.ID, expiry_, t_.cipher().Encrypt(testing::kKeyPEM).value(), std::string(testing::kChainPEM));
  EXPECT_EQ(DueIDs(t_), std::vector<std::string>{task.ID});
  t_.server().RunServerTasks(kCtx);
  EXPECT_EQ(base::ReadFile(dir / "cert.pem").value(), testing::kChainPEM);
  EXPECT_TRUE(DueIDs(t_).empty());
  EXPECT_EQ(Deployments(t_, cert.ID).size(), 2u);
}

TEST_F(ServerTasksTest, LoopRunsAtOnceOnTicksAndWhenAsked) {
  auto cert = t_.AddCert("loop.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "file", FileConfig("loop"));
  auto [ctx, cancel] = base::WithCancel(kCtx);
  {
    base::TaskGroup group;
    t_.server().StartServerTasks(ctx, group, std::chrono::seconds(30));
    ASSERT_TRUE(base::testing::Eventually([&] { return !base::IsZero(t_.Task(task.ID).LastDeployAt); },
                                          "the first pass deploys the due task"));
    // A redeploy asks for a pass: it runs without a tick.
    ASSERT_TRUE(t_.tasks().Redeploy(kCtx, task.ID));
    ASSERT_TRUE(base::testing::Eventually([&] { return t_.clock().Sleepers() == 1; }, "the loop waits"));
    t_.server().deployments().startServerPass();
    ASSERT_TRUE(base::testing::Eventually([&] { return !base::IsZero(t_.Task(task.ID).LastDeployAt); },
                                          "the pass asked for deploys again"));
    // And a tick runs one too.
    ASSERT_TRUE(t_.tasks().Redeploy(kCtx, task.ID));
    ASSERT_TRUE(base::testing::Eventually([&] { return t_.clock().Sleepers() == 1; }, "the loop waits again"));
    t_.clock().Advance(std::chrono::seconds(30));
    ASSERT_TRUE(base::testing::Eventually([&] { return !base::IsZero(t_.Task(task.ID).LastDeployAt); },
                                          "the tick deploys again"));
    cancel();
  }
  EXPECT_EQ(Deployments(t_, cert.ID).size(), 3u);
}

TEST_F(ServerTasksTest, ShutdownDuringAPassStopsBeforeTheNextTaskAndRecordsNoFailure) {
  auto cert = t_.AddCert("stop.example.test", expiry_);
  HeldDeployer held;
  t_.Script("webhook", [&](const base::Context& ctx, const deploy::Bundle&, const deploy::Options&) {
    return held.Deploy(ctx);
  });
  auto first = t_.AddTask(cert.ID, "webhook", "{}");
  t_.clock().Advance(std::chrono::seconds(1));
  auto second = t_.AddTask(cert.ID, "file", FileConfig("after"));
  auto [ctx, cancel] = base::WithCancel(kCtx);
  {
    base::TaskGroup group;
    t_.server().StartServerTasks(ctx, group, std::chrono::seconds(30));
    ASSERT_TRUE(held.WaitStarted(1));
    cancel();
    group.Wait();
  }
  EXPECT_FALSE(fs::exists(out_->Path() / "after"));
  EXPECT_EQ(t_.Task(first.ID).DeployFailures, 0);
  EXPECT_TRUE(t_.Logged("server deployment interrupted"));
  EXPECT_EQ(DueIDs(t_), (std::vector<std::string>{first.ID, second.ID}));
  EXPECT_TRUE(t_.Sent().empty());
}

// The recorder as the agent API calls it: no deployed expiry, an agent.
class RecordTaskResultTest : public ServerTasksTest {
 protected:
  Result<void> Record(const std::string& task_id, taskOutcome outcome) {
    return t_.server().deployments().recordTaskResult(base::Context::Background(), t_.Task(task_id), std::move(outcome));
  }
  static taskOutcome Failure(std::string text) {
    return {.ErrorText = text, .Errors = i18n::Text({i18n::Raw(text)})};
  }
  static taskOutcome Success() {
    return {.Success = true, .Message = "done", .Messages = i18n::TextOf("msg.deploy.file", "a", "b", "c")};
  }
};

TEST_F(RecordTaskResultTest, NotifiesOnTheFirstFailureAndOnRecoveryOnly) {
  auto agent = t_.AddAgent("web-1");
  auto cert = t_.AddCert("seq.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "nginx", "{}", agent.ID);
  const struct {
    std::string_view name;
    taskOutcome outcome;
    std::size_t events_after;
    bool push;
  } kSteps[] = {
      {.name = "first failure", .outcome = Failure("refused"), .events_after = 1, .push = false},
      {.name = "second failure", .outcome = Failure("refused again"), .events_after = 1, .push = true},
      {.name = "recovery", .outcome = Success(), .events_after = 2, .push = false},
      {.name = "later success", .outcome = Success(), .events_after = 2, .push = true},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    t_.notifier().StatusWake().Take();
    ASSERT_TRUE(Record(task.ID, step.outcome));
    auto sent = t_.Sent();
    EXPECT_EQ(sent.size(), step.events_after);
    // A dispatched event hurries the push itself, so only the wake says nothing here.
    if (step.push) {
      EXPECT_TRUE(t_.notifier().StatusWake().Take());
    }
    // Clocks move on so the duplicate limiter never decides.
    t_.clock().Advance(std::chrono::hours(2));
  }
  auto sent = t_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].Resolved);
  EXPECT_EQ(sent[0].Detail, "refused");
  EXPECT_EQ(sent[0].Facts.at("agent"), "Agent 001 (web-1)");
  EXPECT_EQ(sent[0].Facts.at("target_type"), "nginx");
  EXPECT_TRUE(sent[1].Resolved);
  EXPECT_EQ(sent[1].Detail, "");
  EXPECT_EQ(sent[1].DetailText, "");

  // Superseded issuances are looked at after each success only.
  EXPECT_EQ(t_.admin().Asked(), (std::vector<std::string>{cert.ID, cert.ID}));

  auto hist = Deployments(t_, cert.ID);
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist[3].Event, store::kEventDeployFailed);
  EXPECT_EQ(hist[3].Detail, "refused");
  EXPECT_EQ(hist[0].Event, store::kEventDeployed);
  EXPECT_EQ(hist[0].Detail, "done");
  EXPECT_EQ(FirstMsg(hist[0].DetailMsg).Key, "msg.deploy.file");
}

TEST_F(RecordTaskResultTest, AgentReportsUseTheExpiryWhenRecordedAndAskForARescanOnSuccess) {
  auto agent = t_.AddAgent("web-2");
  auto cert = t_.AddCert("agent.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "nginx", "{}", agent.ID);

  ASSERT_TRUE(Record(task.ID, Failure("no nginx")));
  EXPECT_TRUE(base::IsZero(t_.agents().Get(kCtx, agent.ID).value()->ScanRequestedAt));

  const base::Time renewed = expiry_ + std::chrono::days(1);
  t_.Renew(cert.ID, renewed, "");
  ASSERT_TRUE(Record(task.ID, Success()));
  EXPECT_EQ(t_.Task(task.ID).LastDeployedNotAfter, renewed);
  EXPECT_EQ(t_.agents().Get(kCtx, agent.ID).value()->ScanRequestedAt, t_.clock().Now());
}

TEST_F(RecordTaskResultTest, EmptyFailureTextIsStoredAsDeploymentFailed) {
  auto cert = t_.AddCert("empty.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "file", "{}");
  ASSERT_TRUE(Record(task.ID, taskOutcome{}));
  auto stored = t_.Task(task.ID);
  EXPECT_EQ(stored.LastDeployError, "deployment failed");
  EXPECT_EQ(FirstMsg(stored.LastDeployErrorMsg).Key, "msg.deploy.failed");
  auto sent = t_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Detail, "deployment failed");
}

TEST_F(RecordTaskResultTest, EventNamesTheCertificateByIDWithoutACommonNameAndNoGoneAgent) {
  // A task whose certificate and agent are gone (reported late by an agent).
  store::DeploymentTask gone{.ID = "task-gone", .CertificateID = "cert-gone", .Type = "nginx", .AgentID = "agent-gone"};
  ASSERT_TRUE(t_.server().deployments().recordTaskResult(base::Context::Background(), gone, Failure("late")));
  auto sent = t_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].CommonName, "cert-gone");
  EXPECT_EQ(sent[0].Facts, (std::map<std::string, std::string>{{"target_type", "nginx"}}));
}

TEST_F(RecordTaskResultTest, StoreFailureEndsTheRecording) {
  auto cert = t_.AddCert("refused.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "file", "{}");
  t_.db().MustExec(
      "CREATE TRIGGER refuse_results BEFORE UPDATE ON deployment_tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto recorded = Record(task.ID, Failure("boom"));
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().Message().find("record deploy result"), std::string::npos) << recorded.error().Message();
  EXPECT_TRUE(Deployments(t_, cert.ID).empty());
  EXPECT_TRUE(t_.Sent().empty());
  EXPECT_TRUE(t_.admin().Asked().empty());
}

// The result, the revocation, the rescan request and the history are one
// write: the history, written last, failing leaves none of them.
TEST_F(RecordTaskResultTest, AFailingHistoryWriteLeavesNothingStored) {
  auto agent = t_.AddAgent("web-3");
  auto cert = t_.AddCert("whole.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "nginx", "{}", agent.ID);
  t_.db().MustExec("CREATE TRIGGER refuse_history BEFORE INSERT ON cert_history BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  for (const auto& [name, outcome] : {std::pair{"success", Success()}, std::pair{"failure", Failure("refused")}}) {
    SCOPED_TRACE(name);
    auto recorded = Record(task.ID, outcome);
    ASSERT_FALSE(recorded);
    EXPECT_NE(recorded.error().Message().find("disk full"), std::string::npos) << recorded.error().Message();
    auto stored = t_.Task(task.ID);
    EXPECT_TRUE(base::IsZero(stored.LastDeployAt));
    EXPECT_EQ(stored.DeployFailures, 0);
    EXPECT_EQ(stored.LastDeployError, "");
    EXPECT_TRUE(base::IsZero(t_.agents().Get(kCtx, agent.ID).value()->ScanRequestedAt));
  }
  EXPECT_TRUE(t_.Sent().empty());
  t_.db().MustExec("DROP TRIGGER refuse_history");
  ASSERT_TRUE(Record(task.ID, Success()));
  EXPECT_EQ(Deployments(t_, cert.ID).size(), 1u);
}

TEST_F(RecordTaskResultTest, ARescanThatCannotBeAskedForCostsTheResultNothing) {
  auto agent = t_.AddAgent("web-4");
  auto cert = t_.AddCert("rescan.example.test", expiry_);
  auto task = t_.AddTask(cert.ID, "nginx", "{}", agent.ID);
  t_.db().MustExec("CREATE TRIGGER refuse_scan BEFORE UPDATE OF scan_requested_at ON agents "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(Record(task.ID, Success()));
  EXPECT_TRUE(t_.Logged("request scan after deployment failed"));
  EXPECT_EQ(t_.Task(task.ID).LastDeployedNotAfter, expiry_);
  EXPECT_EQ(Deployments(t_, cert.ID).size(), 1u);
}

}  // namespace
}  // namespace quorvane::web
