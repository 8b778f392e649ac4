// The agent's deployment tasks and challenge jobs, served by the handlers
// over a real database on a fake clock: the hand-out with the renewal hold
// and the stagger, the recorded results, and the long poll with its reports
// over a real broker. The agent authentication in front of them is covered
// by the agent API's own tests.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentchallenge/broker.h"
#include "base/wait_testing.h"
#include "httpd/exchange_testing.h"
#include "scheduler/scheduler.h"
#include "web/agentapi/agentapi_testing.h"
#include "web/deployments/server_tasks_testing.h"
#include "web/testing.h"

namespace quorvane::web {

namespace {

// The agent API's handlers as their route rows call them, without the guards.
const testing::AgentHandler kAgentTasks = testing::AgentRouteHandler("GET /api/v1/agents/{id}/tasks");
const testing::AgentHandler kAgentTaskResult =
    testing::AgentRouteHandler("POST /api/v1/agents/{id}/tasks/{taskID}/result");
const testing::AgentHandler kAgentChallenges = testing::AgentRouteHandler("GET /api/v1/agents/{id}/challenges");
const testing::AgentHandler kAgentChallengeResult =
    testing::AgentRouteHandler("POST /api/v1/agents/{id}/challenges/{jobID}/result");

using namespace std::chrono_literals;
using testing::TaskServer;
using Handler = void (*)(Server&, httpd::Request&, httpd::Response&);

class FakeRenewals final : public scheduler::RenewalWatcher {
 public:
  std::optional<base::Time> RenewingSince(std::string_view cert_id) const override {
    std::lock_guard l(mu_);
    auto it = since_.find(std::string(cert_id));
    if (it == since_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& cert_id, base::Time since) {
    std::lock_guard l(mu_);
    since_[cert_id] = since;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::Time> since_;
};

std::string ErrorBody(std::string_view text) { return nlohmann::ordered_json{{"error", text}}.dump() + "\n"; }

class AgentTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseRenewals(t_.server(), &renewals_);
    testing::UseChallenges(t_.server(), &broker_, 60s);
    expires_ = t_.clock().Now() + std::chrono::hours(24 * 60);
  }

  // One call of a handler with its path values.
  httpd::TestResult Call(Handler h, std::map<std::string, std::string> path, std::string body = "") {
    httpd::TestExchange ex({.Method = body.empty() ? "GET" : "POST", .Target = "/", .Body = std::move(body)});
    for (const auto& [k, v] : path) ex.Req().SetPathValue(k, v);
    ex.Serve([&](httpd::Request& r, httpd::Response& w) { h(t_.server(), r, w); });
    EXPECT_TRUE(ex.Wait(base::testing::kWaitLimit)) << "the answer is complete";
    return {.Status = ex.Status(), .Header = ex.Header(), .Body = ex.Body()};
  }
  nlohmann::json Tasks(const std::string& agent) {
    auto got = Call(kAgentTasks, {{"id", agent}});
    EXPECT_EQ(got.Status, 200) << got.Body;
    return nlohmann::json::parse(got.Body, nullptr, false);
  }
  std::vector<std::string> TaskIDs(const std::string& agent) {
    std::vector<std::string> out;
    for (const auto& t : Tasks(agent)) out.push_back(t.value("id", ""));
    return out;
  }
  httpd::TestResult Result(const std::string& agent, const std::string& task, std::string body) {
    return Call(kAgentTaskResult, {{"id", agent}, {"taskID", task}}, std::move(body));
  }

  TaskServer t_;
  FakeRenewals renewals_;
  agentchallenge::Broker broker_{120s};
  base::Time expires_;
};

TEST_F(AgentTasksTest, HandOutCarriesEveryKeyAndLeavesOutWhatCannotBeLoaded) {
  auto agent = t_.AddAgent("web1");
  auto other = t_.AddAgent("web2");
  EXPECT_EQ(Call(kAgentTasks, {{"id", agent.ID}}).Body, "[]\n");

  auto keyed = t_.AddCert("a.example.test", expires_);
  auto keyless = t_.AddCert("b.example.test", expires_, /*with_key=*/false);
  auto broken = t_.AddCert("c.example.test", expires_);
  t_.Renew(broken.ID, expires_, "not sealed by this cipher");
  // Apart in time, so the creation order decides the answer's order.
  auto t1 = t_.AddTask(keyed.ID, "file", R"({"cert_path":"/etc/a.pem"})", agent.ID);
  t_.clock().Advance(1s);
  auto t2 = t_.AddTask(keyless.ID, "file", "{}", agent.ID);
  t_.clock().Advance(1s);
  t_.AddTask(broken.ID, "file", "{}", agent.ID);
  t_.AddTask(keyed.ID, "file", "{}", other.ID);
  t_.AddTask(keyed.ID, "file", "{}");  // the server's own

  auto got = nlohmann::ordered_json::parse(Call(kAgentTasks, {{"id", agent.ID}}).Body);
  ASSERT_EQ(got.size(), 2u) << got.dump();
  const std::vector<std::string> keys = {"id", "type", "config", "domain", "certificate_pem", "chain_pem",
                                         "private_key_pem"};
  std::vector<std::string> seen;
  for (const auto& [k, v] : got[0].items()) seen.push_back(k);
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(got[0]["id"], t1.ID);
  EXPECT_EQ(got[0]["type"], "file");
  EXPECT_EQ(got[0]["config"], R"({"cert_path":"/etc/a.pem"})");
  EXPECT_EQ(got[0]["domain"], "a.example.test");
  EXPECT_EQ(got[0]["certificate_pem"], testing::kLeafPEM);
  EXPECT_EQ(got[0]["chain_pem"], testing::kChainPEM);
  EXPECT_EQ(got[0]["private_key_pem"], testing::kKeyPEM);
  EXPECT_EQ(got[1]["id"], t2.ID);
  EXPECT_EQ(got[1]["private_key_pem"], "");  // kept, though empty
  EXPECT_TRUE(t_.Logged("decrypt key for deployment task failed"));

  // Handing out records nothing: the same tasks come again.
  EXPECT_EQ(TaskIDs(agent.ID), (std::vector<std::string>{t1.ID, t2.ID}));

  auto unknown = Call(kAgentTasks, {{"id", "no-such-agent"}});
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(unknown.Body, ErrorBody("unknown agent"));
}

TEST_F(AgentTasksTest, TheHandOutReadsTasksAndMaterialInOneStatement) {
  auto agent = t_.AddAgent("web1");
  for (std::string name : {"a", "b", "c"}) {
    auto cert = t_.AddCert(name + ".example.test", expires_);
    t_.AddTask(cert.ID, "file", "{}", agent.ID);
  }
  std::vector<std::string> reads;
  t_.db().db().TraceForTest([&](std::string_view sql) {
    if (sql.find("FROM certificates") != std::string_view::npos || sql.find("JOIN certificates") != std::string_view::npos) {
      reads.emplace_back(sql);
    }
  });
  auto got = Tasks(agent.ID);
  t_.db().db().TraceForTest(nullptr);
  std::set<std::string> domains;
  for (const auto& task : got) {
    domains.insert(task.value("domain", ""));
    EXPECT_EQ(task.value("private_key_pem", ""), testing::kKeyPEM);
  }
  EXPECT_EQ(domains, (std::set<std::string>{"a.example.test", "b.example.test", "c.example.test"}));
  ASSERT_EQ(reads.size(), 1u) << "no read per task";
  EXPECT_NE(reads[0].find("certificate_pem"), std::string::npos) << reads[0];
}

TEST_F(AgentTasksTest, ARenewalHoldsEveryTaskOfTheAgentForTenMinutes) {
  auto agent = t_.AddAgent("web1");
  auto calm = t_.AddCert("a.example.test", expires_);
  auto renewing = t_.AddCert("b.example.test", expires_);
  auto task = t_.AddTask(calm.ID, "file", "{}", agent.ID);
  // Done already, yet its certificate's renewal holds the other one back.
  auto done = t_.AddTask(renewing.ID, "file", "{}", agent.ID);
  ASSERT_TRUE(Result(agent.ID, done.ID, R"({"success":true,"message":"ok","error":""})").Status == 200);
  renewals_.Set(renewing.ID, t_.clock().Now() - 5min);
  EXPECT_EQ(Call(kAgentTasks, {{"id", agent.ID}}).Body, "[]\n");
  t_.clock().Advance(4min + 59s);
  EXPECT_TRUE(TaskIDs(agent.ID).empty());
  t_.clock().Advance(1s);
  EXPECT_EQ(TaskIDs(agent.ID), std::vector<std::string>{task.ID});
}

TEST_F(AgentTasksTest, StaggeredTypeGoesToOneAgentAtATime) {
  auto first = t_.AddAgent("ex1");
  auto second = t_.AddAgent("ex2");
  auto cert = t_.AddCert("mail.example.test", expires_);
  auto a = t_.AddTask(cert.ID, "exchange", "{}", first.ID);
  auto b = t_.AddTask(cert.ID, "exchange", "{}", second.ID);

  EXPECT_EQ(TaskIDs(first.ID), std::vector<std::string>{a.ID});
  EXPECT_TRUE(TaskIDs(second.ID).empty());
  t_.clock().Advance(30min);
  // Claimed again while it is due, which moves the gap along.
  EXPECT_EQ(TaskIDs(first.ID), std::vector<std::string>{a.ID});
  t_.clock().Advance(40min);
  ASSERT_EQ(Result(first.ID, a.ID, R"({"success":true,"message":"imported","error":""})").Status, 200);
  EXPECT_TRUE(TaskIDs(first.ID).empty());
  // An hour after the first claim but only 40 minutes after the second.
  EXPECT_TRUE(TaskIDs(second.ID).empty());
  t_.clock().Advance(25min);
  // An hour after the latest claim, yet the deployment was 25 minutes ago.
  EXPECT_TRUE(TaskIDs(second.ID).empty());
  t_.clock().Advance(35min);
  EXPECT_EQ(TaskIDs(second.ID), std::vector<std::string>{b.ID});
}

TEST_F(AgentTasksTest, ResultsAreRecordedOnlyForTheAgentsOwnTasks) {
  auto agent = t_.AddAgent("web1");
  auto other = t_.AddAgent("web2");
  auto cert = t_.AddCert("a.example.test", expires_);
  auto task = t_.AddTask(cert.ID, "file", "{}", agent.ID);
  auto foreign = t_.AddTask(cert.ID, "file", "{}", other.ID);

  const std::string ok = R"({"success":true,"message":"written","error":""})";
  const struct {
    std::string_view name;
    std::string agent, task, body;
    int status;
    std::string_view error;
  } kRefusals[] = {
      {.name = "another agent's task", .agent = agent.ID, .task = foreign.ID, .body = ok, .status = 404,
       .error = "task not found"},
      {.name = "unknown task", .agent = agent.ID, .task = "no-such-task", .body = ok, .status = 404,
       .error = "task not found"},
      {.name = "unknown agent", .agent = "no-such-agent", .task = task.ID, .body = ok, .status = 404,
       .error = "unknown agent"},
      {.name = "unknown key", .agent = agent.ID, .task = task.ID,
       .body = R"({"success":true,"message":"","error":"","extra":1})", .status = 400,
       .error = "invalid request body"},
      {.name = "success of the wrong type", .agent = agent.ID, .task = task.ID, .body = R"({"success":"yes"})",
       .status = 400, .error = "invalid request body"},
      {.name = "message list of the wrong shape", .agent = agent.ID, .task = task.ID,
       .body = R"({"success":false,"error":"x","error_text":[{"k":1}]})", .status = 400,
       .error = "invalid request body"},
      {.name = "not JSON", .agent = agent.ID, .task = task.ID, .body = "{", .status = 400,
       .error = "invalid request body"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    auto got = Result(c.agent, c.task, c.body);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Body, ErrorBody(c.error));
  }
  EXPECT_TRUE(t_.history().ListByCertificate(t_.db().ctx(), cert.ID).value().empty());
  EXPECT_EQ(t_.Task(foreign.ID).LastDeployAt, base::Time{});

  auto failed = Result(agent.ID, task.ID, R"({"success":false,"message":"","error":""})");
  EXPECT_EQ(failed.Body, R"({"status":"ok"})" "\n");
  EXPECT_EQ(t_.Task(task.ID).DeployFailures, 1);
  EXPECT_EQ(t_.Task(task.ID).LastDeployError, "deployment failed");

  auto done = Result(agent.ID, task.ID,
                     R"({"success":true,"message":"written","error":"",)"
                     R"("message_text":[{"k":"msg.deploy.failed"}]})");
  EXPECT_EQ(done.Status, 200) << done.Body;
  auto stored = t_.Task(task.ID);
  EXPECT_EQ(stored.DeployFailures, 0);
  EXPECT_EQ(stored.LastDeployedNotAfter, cert.NotAfter);
  auto history = t_.history().ListByCertificate(t_.db().ctx(), cert.ID).value();
  ASSERT_EQ(history.size(), 2u);
  std::vector<std::string> events;
  for (const auto& h : history) events.push_back(h.Event);
  EXPECT_EQ(std::count(events.begin(), events.end(), "deployed"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "deploy_failed"), 1);
  // Done: no longer handed out.
  EXPECT_TRUE(TaskIDs(agent.ID).empty());

  // A renewal that keeps the expiry is a new certificate all the same.
  t_.Renew(cert.ID, cert.NotAfter, t_.cipher().Encrypt(testing::kKeyPEM).value(), std::string(testing::kChainPEM));
  EXPECT_EQ(TaskIDs(agent.ID), std::vector<std::string>{task.ID});
}

TEST(AgentTasksAbsentTest, WithoutTaskStoreOrBroker) {
  testing::TestServer t;
  for (auto [h, error] : {std::pair{kAgentTasks, "agents are not available"},
                          std::pair{kAgentTaskResult, "agents are not available"},
                          std::pair{kAgentChallenges, "http-01 through agents is not available"},
                          std::pair{kAgentChallengeResult, "http-01 through agents is not available"}}) {
    httpd::TestExchange one({});
    one.Req().SetPathValue("id", "a");
    one.Serve([&](httpd::Request& r, httpd::Response& w) { h(t.server(), r, w); });
    EXPECT_EQ(one.Status(), 503);
    EXPECT_EQ(one.Body(), ErrorBody(error));
  }
}

class AgentChallengesTest : public AgentTasksTest {
 protected:
  // Present in a task of its own, as an order runs it; ended by order_.
  std::future<quorvane::Result<void>> PresentAsync(std::string agent, std::string token) {
    return std::async(std::launch::async, [this, agent, token] {
      auto p = broker_.Provider(agent, "/srv/www");
      return p.Present(order_, "example.test", token, token + ".thumb");
    });
  }
  void TearDown() override { endOrders_(); }

  base::Context order_ = base::Context::Background();
  base::CancelFunc endOrders_ = [] {};
};

TEST_F(AgentChallengesTest, LongPollAnswersJobsOrNothingAndTheReportsEndThem) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  order_ = ctx;
  endOrders_ = cancel;
  const std::string agent = t_.AddAgent("web1").ID;

  // Nothing queued: the (shortened) wait ends with an empty array and no
  // registration is left behind.
  testing::UseChallenges(t_.server(), &broker_, 1ms);
  auto empty = Call(kAgentChallenges, {{"id", agent}});
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, "[]\n");
  EXPECT_EQ(empty.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(broker_.WaitingPollsForTest(agent), 0);

  // A job reaches the poll.
  testing::UseChallenges(t_.server(), &broker_, 60s);
  // Queued before or while the poll waits: either way this poll takes it.
  auto first = PresentAsync(agent, "tok1");
  httpd::TestExchange waiting({});
  waiting.Req().SetPathValue("id", agent);
  waiting.Serve([&](httpd::Request& r, httpd::Response& w) { kAgentChallenges(t_.server(), r, w); });
  ASSERT_TRUE(waiting.Wait(base::testing::kWaitLimit)) << "the poll got the first job";
  auto jobs = agentchallenge::DecodeJobs(waiting.Body()).value();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Token, "tok1");
  EXPECT_EQ(jobs[0].KeyAuth, "tok1.thumb");

  const std::string report = R"({"error":""})";
  const struct {
    std::string_view name;
    std::string agent, job, body;
    int status;
    std::string_view want;
  } kReports[] = {
      {.name = "bad body", .agent = agent, .job = jobs[0].ID, .body = R"({"error":"","x":1})", .status = 400,
       .want = R"({"error":"invalid request body"})"},
      {.name = "another agent", .agent = "agent-x", .job = jobs[0].ID, .body = report, .status = 404,
       .want = R"({"error":"challenge not found or no longer waiting"})"},
      {.name = "unknown job", .agent = agent, .job = std::string(32, '0'), .body = report, .status = 404,
       .want = R"({"error":"challenge not found or no longer waiting"})"},
      {.name = "the agent's report", .agent = agent, .job = jobs[0].ID, .body = report, .status = 200,
       .want = R"({"status":"ok"})"},
      {.name = "answered already", .agent = agent, .job = jobs[0].ID, .body = report, .status = 404,
       .want = R"({"error":"challenge not found or no longer waiting"})"},
  };
  for (const auto& c : kReports) {
    SCOPED_TRACE(c.name);
    auto got = Call(kAgentChallengeResult, {{"id", c.agent}, {"jobID", c.job}}, c.body);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Body, std::string(c.want) + "\n");
  }
  EXPECT_TRUE(first.get());

  // A poll that waits gets a job queued later; a client that goes away
  // leaves no registration.
  httpd::TestExchange later({});
  later.Req().SetPathValue("id", agent);
  later.Serve([&](httpd::Request& r, httpd::Response& w) { kAgentChallenges(t_.server(), r, w); });
  EXPECT_EQ(broker_.WaitingPollsForTest(agent), 1);
  auto second = PresentAsync(agent, "tok2");
  ASSERT_TRUE(later.Wait(base::testing::kWaitLimit)) << "the waiting poll got the job";
  auto more = agentchallenge::DecodeJobs(later.Body()).value();
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(Call(kAgentChallengeResult, {{"id", agent}, {"jobID", more[0].ID}},
                 R"({"error":"permission denied"})")
                .Status,
            200);
  auto failed = second.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "agent " + agent + " could not place the http-01 challenge file: permission denied");

  httpd::TestExchange gone({});
  gone.Req().SetPathValue("id", agent);
  gone.Serve([&](httpd::Request& r, httpd::Response& w) { kAgentChallenges(t_.server(), r, w); });
  EXPECT_EQ(broker_.WaitingPollsForTest(agent), 1);
  gone.Disconnect();
  EXPECT_TRUE(base::testing::Eventually([&] { return broker_.WaitingPollsForTest(agent) == 0; },
                                        "the vanished poll is no longer registered"));
}

}  // namespace
}  // namespace quorvane::web
