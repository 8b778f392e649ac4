#include "agentchallenge/broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "base/timefmt.h"
#include "base/wait_testing.h"

namespace quorvane::agentchallenge {
namespace {

using namespace std::chrono_literals;

class BrokerTest : public ::testing::Test {
 protected:
  // Waits until n orders wait on the fake clock for their jobs' outcomes.
  void WaitSleepers(int n) {
    ASSERT_TRUE(base::testing::Eventually([&] { return clock_.Sleepers() >= n; },
                                          std::to_string(n) + " orders wait for their jobs"));
  }

  // Waits until n polls of the agent wait for a job.
  void WaitPolls(std::string_view agent, int n) {
    ASSERT_TRUE(base::testing::Eventually([&] { return broker_.WaitingPollsForTest(agent) == n; },
                                          std::to_string(n) + " polls of " + std::string(agent) + " wait"));
  }

  // Present in a task of its own, as an order runs it.
  std::future<Result<void>> PresentAsync(std::string agent, std::string token, std::string key_auth = "ka") {
    return std::async(std::launch::async, [this, agent, token, key_auth] {
      auto p = broker_.Provider(agent, "/srv/www");
      return p.Present(base::Context::Background(), "example.test", token, key_auth);
    });
  }

  // A poll bounded by a real-time limit; by default one that only guards
  // against a hang.
  std::vector<Job> Poll(std::string_view agent, std::chrono::milliseconds limit = base::testing::kWaitLimit) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto jobs = broker_.Next(ctx, agent);
    cancel();
    return jobs;
  }

  // The agent's queued jobs, taken without waiting for any.
  std::vector<Job> Queued(std::string_view agent) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    return broker_.Next(ctx, agent);
  }

  base::FakeClock clock_{base::Time{} + std::chrono::hours(24 * 365 * 50)};
  Broker broker_{120s, clock_};
};

TEST_F(BrokerTest, QueuedJobReachesTheNextPollAndCompletes) {
  auto present = PresentAsync("agent-1", "tok1", "tok1.thumb");
  WaitSleepers(1);
  auto jobs = Poll("agent-1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Action, "present");
  EXPECT_EQ(jobs[0].Webroot, "/srv/www");
  EXPECT_EQ(jobs[0].Token, "tok1");
  EXPECT_EQ(jobs[0].KeyAuth, "tok1.thumb");
  EXPECT_EQ(jobs[0].ID.size(), 32u);
  EXPECT_EQ(jobs[0].ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(broker_.Complete("agent-1", jobs[0].ID, ""));
  auto r = present.get();
  EXPECT_TRUE(r) << r.error().Message();
  // A finished job cannot be completed again.
  EXPECT_FALSE(broker_.Complete("agent-1", jobs[0].ID, ""));
}

TEST_F(BrokerTest, WaitingPollReturnsAtOnceWithNewJob) {
  auto poll = std::async(std::launch::async, [this] { return Poll("agent-1"); });
  WaitPolls("agent-1", 1);
  auto present = PresentAsync("agent-1", "tok1");
  auto jobs = poll.get();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(broker_.Complete("agent-1", jobs[0].ID, ""));
  EXPECT_TRUE(present.get());
}

TEST_F(BrokerTest, JobsQueuedBeforeThePollComeTogetherInOrder) {
  auto first = PresentAsync("agent-1", "tok1");
  WaitSleepers(1);
  auto second = PresentAsync("agent-1", "tok2");
  WaitSleepers(2);
  auto other = PresentAsync("agent-2", "tok3");
  WaitSleepers(3);
  auto jobs = Poll("agent-1");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].Token, "tok1");
  EXPECT_EQ(jobs[1].Token, "tok2");
  for (const auto& j : jobs) EXPECT_TRUE(broker_.Complete("agent-1", j.ID, ""));
  auto for_other = Poll("agent-2");
  ASSERT_EQ(for_other.size(), 1u);
  EXPECT_TRUE(broker_.Complete("agent-2", for_other[0].ID, ""));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(other.get());
}

TEST_F(BrokerTest, PollThatEndsWithoutJobsIsEmpty) {
  EXPECT_TRUE(Poll("agent-1", 30ms).empty());
  EXPECT_EQ(EncodeJobs({}), "[]");
}

TEST_F(BrokerTest, SeveralPollsOfOneAgentShareTheJobs) {
  auto a = std::async(std::launch::async, [this] { return Poll("agent-1"); });
  auto b = std::async(std::launch::async, [this] { return Poll("agent-1"); });
  WaitPolls("agent-1", 2);
  auto p1 = PresentAsync("agent-1", "tok1");
  // One poll gets the first job; the other waits on and gets the second.
  auto ready = [](std::future<std::vector<Job>>& f) { return f.wait_for(0ms) == std::future_status::ready; };
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return (ready(a) || ready(b)) && broker_.WaitingPollsForTest("agent-1") == 1; },
      "one poll has the first job and the other waits again"));
  auto p2 = PresentAsync("agent-1", "tok2");
  auto ja = a.get();
  auto jb = b.get();
  ASSERT_EQ(ja.size(), 1u);
  ASSERT_EQ(jb.size(), 1u);
  for (const auto& j : ja) EXPECT_TRUE(broker_.Complete("agent-1", j.ID, ""));
  for (const auto& j : jb) EXPECT_TRUE(broker_.Complete("agent-1", j.ID, ""));
  EXPECT_TRUE(p1.get());
  EXPECT_TRUE(p2.get());
}

TEST_F(BrokerTest, CompleteForAnotherAgentChangesNothing) {
  auto present = PresentAsync("agent-1", "tok1");
  WaitSleepers(1);
  auto jobs = Poll("agent-1");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(broker_.Complete("agent-2", jobs[0].ID, ""));
  EXPECT_FALSE(broker_.Complete("agent-1", "00000000000000000000000000000000", ""));
  EXPECT_TRUE(broker_.Complete("agent-1", jobs[0].ID, ""));
  EXPECT_TRUE(present.get());
}

TEST_F(BrokerTest, AgentErrorFailsTheSolverWithItsText) {
  const struct {
    std::string_view name;
    bool cleanup;
    std::string_view want;
  } kCases[] = {
      {.name = "present", .cleanup = false,
       .want = "agent agent-1 could not place the http-01 challenge file: web root /srv/www is not a directory"},
      {.name = "cleanup", .cleanup = true,
       .want = "agent agent-1 could not remove the http-01 challenge file: web root /srv/www is not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto run = std::async(std::launch::async, [&] {
      auto p = broker_.Provider("agent-1", "/srv/www");
      return c.cleanup ? p.CleanUp(base::Context::Background(), "d", "tok", "ka")
                       : p.Present(base::Context::Background(), "d", "tok", "ka");
    });
    auto jobs = Poll("agent-1");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].Action, c.cleanup ? "cleanup" : "present");
    EXPECT_TRUE(broker_.Complete("agent-1", jobs[0].ID, "web root /srv/www is not a directory"));
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(BrokerTest, SilentAgentFailsAfterTheTimeout) {
  auto present = PresentAsync("agent-7", "tok1");
  WaitSleepers(1);
  auto jobs = Poll("agent-7");
  ASSERT_EQ(jobs.size(), 1u);
  clock_.Advance(119s);
  EXPECT_EQ(present.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(1s);
  auto r = present.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "agent agent-7 did not place the http-01 challenge file within 2m0s: is it running and up to date?");
  // The job was withdrawn: a late report is refused (the agent API answers 404).
  EXPECT_FALSE(broker_.Complete("agent-7", jobs[0].ID, ""));
}

TEST_F(BrokerTest, UnfetchedJobIsWithdrawnAtTheTimeout) {
  auto present = PresentAsync("agent-7", "tok1");
  WaitSleepers(1);
  clock_.Advance(120s);
  EXPECT_FALSE(present.get());
  EXPECT_TRUE(Queued("agent-7").empty());
}

TEST_F(BrokerTest, ReportAfterTheTimerButBeforeWithdrawalWins) {
  std::vector<Job> fetched;
  broker_.SetTimeoutHookForTest([&](const Job& job) {
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(job.ID, fetched[0].ID);
    EXPECT_TRUE(broker_.Complete("agent-1", job.ID, ""));
  });
  auto present = PresentAsync("agent-1", "tok1");
  WaitSleepers(1);
  fetched = Poll("agent-1");
  clock_.Advance(120s);
  auto r = present.get();
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(BrokerTest, EndedOrderWithdrawsItsJob) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] {
    auto p = broker_.Provider("agent-1", "/srv/www");
    return p.Present(c, "d", "tok", "ka");
  });
  WaitSleepers(1);
  cancel();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_TRUE(Queued("agent-1").empty());
}

// A poll as the long-poll handler registers it: the offers it got, and
// whether it accepts them (a deferred answer accepts once).
struct FakePoll {
  std::mutex mu;
  std::vector<std::vector<Job>> offers;
  bool accept = true;
  Broker::Offer Offer() {
    return [this](const std::vector<Job>& jobs) {
      std::lock_guard l(mu);
      offers.push_back(jobs);
      return accept;
    };
  }
  std::size_t Offers() {
    std::lock_guard l(mu);
    return offers.size();
  }
};

TEST_F(BrokerTest, AwaitTakesQueuedJobsAtOnceAndTheyCanBeCompleted) {
  auto first = PresentAsync("agent-1", "tok1");
  WaitSleepers(1);
  auto second = PresentAsync("agent-1", "tok2");
  WaitSleepers(2);
  FakePoll p;
  broker_.Await(base::Context::Background(), "agent-1", p.Offer());
  ASSERT_EQ(p.Offers(), 1u);
  ASSERT_EQ(p.offers[0].size(), 2u);
  EXPECT_EQ(p.offers[0][0].Token, "tok1");
  EXPECT_EQ(p.offers[0][1].Token, "tok2");
  EXPECT_EQ(broker_.WaitingPollsForTest("agent-1"), 0);
  for (const auto& j : p.offers[0]) EXPECT_TRUE(broker_.Complete("agent-1", j.ID, ""));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST_F(BrokerTest, FirstOfTwoWaitingPollsTakesAllAndTheOtherWaitsOn) {
  FakePoll a, b;
  broker_.Await(base::Context::Background(), "agent-1", a.Offer());
  broker_.Await(base::Context::Background(), "agent-1", b.Offer());
  EXPECT_EQ(broker_.WaitingPollsForTest("agent-1"), 2);
  auto present = PresentAsync("agent-1", "tok1");
  ASSERT_TRUE(base::testing::Eventually([&] { return a.Offers() == 1; }, "the first poll got the job"));
  EXPECT_EQ(b.Offers(), 0u);
  EXPECT_EQ(broker_.WaitingPollsForTest("agent-1"), 1);
  EXPECT_TRUE(broker_.Complete("agent-1", a.offers[0].at(0).ID, ""));
  EXPECT_TRUE(present.get());
}

TEST_F(BrokerTest, JobsRefusedByAPollThatTimedOutReachTheNextPoll) {
  FakePoll late;
  late.accept = false;  // its timer completed the answer first
  broker_.Await(base::Context::Background(), "agent-1", late.Offer());
  auto first = PresentAsync("agent-1", "tok1");
  ASSERT_TRUE(base::testing::Eventually([&] { return late.Offers() == 1; }, "the late poll was offered the job"));
  auto second = PresentAsync("agent-1", "tok2");
  WaitSleepers(2);
  // Not fetched: another agent's report or a repeat finds nothing pending.
  EXPECT_FALSE(broker_.Complete("agent-1", late.offers[0].at(0).ID, ""));
  FakePoll next;
  broker_.Await(base::Context::Background(), "agent-1", next.Offer());
  ASSERT_EQ(next.Offers(), 1u);
  ASSERT_EQ(next.offers[0].size(), 2u);
  EXPECT_EQ(next.offers[0][0].Token, "tok1");
  EXPECT_EQ(next.offers[0][1].Token, "tok2");
  EXPECT_EQ(late.Offers(), 1u);
  for (const auto& j : next.offers[0]) EXPECT_TRUE(broker_.Complete("agent-1", j.ID, ""));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST_F(BrokerTest, PollsEndWithTheirContextAndOneAgentCannotPileThemUp) {
  std::vector<base::CancelFunc> cancels;
  std::vector<std::unique_ptr<FakePoll>> polls;
  for (int i = 0; i < 10000; i++) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    polls.push_back(std::make_unique<FakePoll>());
    broker_.Await(ctx, "agent-1", polls.back()->Offer());
    cancels.push_back(cancel);
  }
  EXPECT_EQ(broker_.WaitingPollsForTest("agent-1"), static_cast<int>(kMaxPollsPerAgent));
  // The ones let go were answered with nothing.
  EXPECT_EQ(polls[0]->Offers(), 1u);
  EXPECT_TRUE(polls[0]->offers[0].empty());
  EXPECT_EQ(polls.back()->Offers(), 0u);
  for (auto& c : cancels) c();
  EXPECT_EQ(broker_.WaitingPollsForTest("agent-1"), 0);

  // A context that ended before the poll registered leaves nothing behind.
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  FakePoll p;
  auto id = broker_.Await(done, "agent-1", p.Offer());
  EXPECT_EQ(broker_.WaitingPollsForTest("agent-1"), 0);
  broker_.Cancel(id);  // twice is harmless
}

TEST(JobJSONTest, CleanupHasNoKeyAuthAndRoundTrips) {
  std::vector<Job> jobs = {
      {.ID = "0123456789abcdef0123456789abcdef", .Action = "present", .Webroot = "C:\\inetpub\\wwwroot",
       .Token = "tok-1_A", .KeyAuth = "tok-1_A.thumb"},
      {.ID = "fedcba9876543210fedcba9876543210", .Action = "cleanup", .Webroot = "/var/www/html", .Token = "tok-1_A",
       .KeyAuth = ""},
  };
  std::string json = EncodeJobs(jobs);
  EXPECT_EQ(json,
            R"([{"id":"0123456789abcdef0123456789abcdef","action":"present","webroot":"C:\\inetpub\\wwwroot",)"
            R"("token":"tok-1_A","key_auth":"tok-1_A.thumb"},{"id":"fedcba9876543210fedcba9876543210",)"
            R"("action":"cleanup","webroot":"/var/www/html","token":"tok-1_A"}])");
  auto back = DecodeJobs(json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, jobs);
  for (std::string_view bad : {"{}", "[1]", R"([{"id":5}])", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeJobs(bad));
  }
}

}  // namespace
}  // namespace quorvane::agentchallenge
