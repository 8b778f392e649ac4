#include "base/wake.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "base/timefmt.h"
#include "base/wait_testing.h"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

// Waits until the loop under test sleeps on the fake clock.
void AwaitSleeper(const FakeClock& clock, int n = 1) {
  ASSERT_TRUE(testing::Eventually([&] { return clock.Sleepers() >= n; }, "the loop sleeps on the clock"));
}

// Waits until the loop has run fn n times.
void AwaitRuns(const std::atomic<int>& runs, int n) {
  ASSERT_TRUE(testing::Eventually([&] { return runs.load() >= n; }, "run " + std::to_string(n) + " of the loop"));
}

TEST(WakeTest, NotificationsCoalesce) {
  Wake w;
  EXPECT_FALSE(w.Take());
  w.Notify();
  w.Notify();
  EXPECT_TRUE(w.Take());
  EXPECT_FALSE(w.Take());
}

TEST(WakeTest, WaitUntilOutcomes) {
  FakeClock clock(FromUnix(1000));
  Wake w;
  auto ctx = Context::Background();
  w.Notify();
  EXPECT_EQ(WaitUntil(ctx, clock, clock.Now() + 1h, &w), WaitOutcome::Woken);
  EXPECT_EQ(WaitUntil(ctx, clock, clock.Now() - 1s, &w), WaitOutcome::Elapsed);
  auto [c, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_EQ(WaitUntil(c, clock, clock.Now() + 1h, &w), WaitOutcome::Done);
}

TEST(WakeTest, EveryRunsOnTicksWakesAndStops) {
  FakeClock clock(FromUnix(1000));
  Wake w;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::thread loop([&, c = ctx] { Every(c, clock, 1h, &w, [&](const Context&) { runs++; }); });
  AwaitSleeper(clock);
  EXPECT_EQ(runs.load(), 1);  // at start
  clock.Advance(59min);
  AwaitSleeper(clock);
  EXPECT_EQ(runs.load(), 1);
  clock.Advance(1min);
  AwaitRuns(runs, 2);
  EXPECT_EQ(runs.load(), 2);
  AwaitSleeper(clock);
  w.Notify();
  AwaitRuns(runs, 3);
  EXPECT_EQ(runs.load(), 3);
  AwaitSleeper(clock);
  cancel();
  loop.join();
  EXPECT_EQ(runs.load(), 3);
}

TEST(WakeTest, EveryFirstDelay) {
  FakeClock clock(FromUnix(1000));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::thread loop([&, c = ctx] {
    Every(c, clock, 10min, nullptr, [&](const Context&) { runs++; },
          {.RunAtStart = false, .FirstDelay = 2min});
  });
  AwaitSleeper(clock);
  EXPECT_EQ(runs.load(), 0);
  clock.Advance(2min);
  AwaitRuns(runs, 1);
  EXPECT_EQ(runs.load(), 1);
  cancel();
  loop.join();
}

TEST(WakeTest, TaskGroupJoinsAll) {
  std::atomic<int> done{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; i++) {
      g.Go([&] {
        std::this_thread::sleep_for(5ms);
        done++;
      });
    }
    g.Wait();
    EXPECT_EQ(done.load(), 8);
    g.Go([&] { done++; });
  }
  EXPECT_EQ(done.load(), 9);
}

}  // namespace
}  // namespace quorvane::base
