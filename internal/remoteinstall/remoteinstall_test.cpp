#include "remoteinstall/remoteinstall.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/timefmt.h"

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

TEST_F(JobTest, SnapshotCarriesTheHostKeyOnlyWhileAnAnswerIsAwaited) {
  HostKey key{.Type = "ssh-ed25519", .Fingerprint = "SHA256:abc"};
  job.setHostKeyWait(key, true);
  auto waiting = job.Snapshot();
  ASSERT_TRUE(waiting.HostKey);
  EXPECT_EQ(waiting.HostKey->Type, "ssh-ed25519");
  EXPECT_EQ(waiting.HostKey->Fingerprint, "SHA256:abc");
  job.setHostKeyWait(key, false);
  EXPECT_FALSE(job.Snapshot().HostKey);
  job.setHostKeyWait(std::nullopt, true);
  EXPECT_FALSE(job.Snapshot().HostKey);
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

}  // namespace
}  // namespace quorvane::remoteinstall
