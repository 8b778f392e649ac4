#include "remoteinstall/remoteinstall.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/timefmt.h"
#include "base/wait_testing.h"

namespace quorvane::remoteinstall {
namespace {

// The package's tests print times in CET (see log_line_test.cpp).
struct JobTest : ::testing::Test {
  base::FakeClock clock{*base::ParseRFC3339("2026-01-10T08:05:03Z")};
  std::atomic<int> notified{0};
  Job job{"0123456789abcdef", "windows", "admin@host:5985", clock.Now(), [this] { ++notified; }, clock};
};

TEST_F(JobTest, OutputLinesKeepTheirBlanksAndSkipEmptyOnes) {
  job.logOutput("first\r\n\r\n  indented  \r\r\n\nlast\r\n\n");
  job.logOutput("");
  job.logOutput("\r\n");
  auto s = job.Snapshot();
  ASSERT_EQ(s.Log.size(), 3u);
  EXPECT_EQ(s.Log[0].Msg.Args, std::vector<std::string>{"  first"});
  EXPECT_EQ(s.Log[1].Msg.Args, std::vector<std::string>{"    indented  "});
  EXPECT_EQ(s.Log[2].Msg.Args, std::vector<std::string>{"  last"});
  EXPECT_TRUE(s.Log[0].Msg.Key.empty());
  EXPECT_EQ(s.Lines[1], "09:05:03      indented  ");
}

TEST_F(JobTest, FinishEndsDoneOrFailed) {
  job.Log("msg.install.target", "AMD64", "windows-amd64");
  job.finish(std::nullopt);
  auto s = job.Snapshot();
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.Finished, clock.Now());
  ASSERT_EQ(s.Lines.size(), 2u);
  EXPECT_EQ(s.Lines[0], "09:05:03  target: AMD64 (windows-amd64)");
  EXPECT_EQ(s.Lines[1], "09:05:03  done");
  EXPECT_EQ(s.ID, "0123456789abcdef");
  EXPECT_EQ(s.Target, "admin@host:5985");

  Job failed("1", "windows", "t", clock.Now(), nullptr, clock);
  clock.Advance(std::chrono::seconds(2));
  failed.finish(Error("setup ended with code 1"));
  auto f = failed.Snapshot();
  EXPECT_FALSE(f.OK);
  EXPECT_EQ(f.Finished, clock.Now());
  ASSERT_EQ(f.Lines.size(), 1u);
  EXPECT_EQ(f.Lines[0], "09:05:05  failed: setup ended with code 1");
  EXPECT_EQ(notified.load(), 0) << "finish itself does not notify; the runner does";
}

TEST_F(JobTest, ChangedCallsNotifyWithoutTheJobLock) {
  // notify takes a snapshot, which needs the job's lock: it would deadlock
  // if changed held it.
  Job* self = nullptr;
  int lines = -1;
  Job j("2", "windows", "t", clock.Now(), [&] { lines = static_cast<int>(self->Snapshot().Lines.size()); }, clock);
  self = &j;
  j.Log("msg.install.done");
  j.changed();
  EXPECT_EQ(lines, 1);
  Job silent("3", "windows", "t", clock.Now(), nullptr, clock);
  silent.changed();  // no notify: nothing happens
}

// A runner whose jobs end at once: their platform is neither of the two.
struct RunnerTest : ::testing::Test {
  base::FakeClock clock{*base::ParseRFC3339("2026-01-10T08:05:03Z")};
  std::atomic<int> notified{0};
  Runner runner{[this] { ++notified; }, clock};

  std::shared_ptr<Job> StartEnded(Spec spec) {
    auto job = runner.Start(std::move(spec));
    EXPECT_TRUE(base::testing::Eventually([&] { return !base::IsZero(job->Snapshot().Finished); }, "the job ends"));
    return job;
  }
};

TEST_F(RunnerTest, KeepsTheTwentyNewestJobsNewestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 21; i++) {
    Spec spec;
    spec.Platform = "plan9";
    spec.Host = "h" + std::to_string(i);
    spec.User = "u";
    ids.push_back(StartEnded(std::move(spec))->ID);
  }
  auto jobs = runner.Jobs();
  ASSERT_EQ(jobs.size(), 20u);
  EXPECT_EQ(jobs.front().ID, ids.back());
  EXPECT_EQ(jobs.back().ID, ids[1]) << "the oldest job dropped out";
  EXPECT_EQ(jobs.front().ID.size(), 16u);
  EXPECT_EQ(jobs.front().ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(base::testing::Eventually([&] { return notified.load() == 21; }, "one notification per ended job"));
  EXPECT_EQ(jobs.front().Lines.back(), "09:05:03  failed: unknown platform \"plan9\"");
  EXPECT_FALSE(jobs.front().OK);
}

TEST_F(RunnerTest, TargetsCarryTheEffectivePort) {
  const struct {
    std::string_view name;
    std::string platform;
    int port;
    bool https;
    std::string target;
  } kCases[] = {
      {.name = "windows https", .platform = "windows", .port = 0, .https = true, .target = "admin@::1:5986"},
      {.name = "windows http", .platform = "windows", .port = -3, .https = false, .target = "admin@::1:5985"},
      {.name = "linux", .platform = "linux", .port = 0, .https = false, .target = "admin@::1:22"},
      {.name = "given", .platform = "linux", .port = 2222, .https = false, .target = "admin@::1:2222"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Spec spec;
    spec.Platform = c.platform;
    spec.Host = "::1";
    spec.Port = c.port;
    spec.User = "admin";
    spec.HTTPS = c.https;
    // Without a package callback both installations fail at once.
    auto job = StartEnded(std::move(spec));
    EXPECT_EQ(job->Target, c.target);
    EXPECT_EQ(job->Snapshot().Lines.back(), "09:05:03  failed: no setup package");
  }
}

TEST_F(RunnerTest, DecisionsForUnknownJobsFindNoWaiter) {
  EXPECT_TRUE(runner.Confirm("0123456789abcdef", "SHA256:x", "ann").error().Is(ErrNotWaiting));
  EXPECT_TRUE(runner.Reject("", "ann").error().Is(ErrNotWaiting));
  Spec spec;
  spec.Platform = "plan9";
  spec.Host = "h";
  auto job = StartEnded(std::move(spec));
  EXPECT_TRUE(runner.Reject(job->ID, "ann").error().Is(ErrNotWaiting)) << "an ended job waits for nothing";
}

}  // namespace
}  // namespace quorvane::remoteinstall
