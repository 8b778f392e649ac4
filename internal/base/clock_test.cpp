#include "base/clock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "base/wake.h"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, AutoAdvanceMovesToTheEarliestDeadlineOnceEveryThreadSleeps) {
  FakeClock clock(FromUnix(1000));
  auto ctx = Context::Background();
  clock.AutoAdvance(1);
  ASSERT_TRUE(Sleep(ctx, clock, 1h));
  EXPECT_EQ(clock.Now(), FromUnix(1000 + 3600)) << "a lone sleeper moves the clock by exactly its wait";

  std::mutex mu;
  std::vector<std::pair<char, Time>> woke;
  auto sleeper = [&](char name, Duration d, int times) {
    for (int i = 0; i < times; i++) {
      ASSERT_TRUE(Sleep(ctx, clock, d));
      std::lock_guard lock(mu);
      woke.emplace_back(name, clock.Now());
    }
  };
  const Time start = clock.Now();
  clock.AutoAdvance(2);
  std::thread a(sleeper, 'a', Duration(10s), 3);
  std::thread b(sleeper, 'b', Duration(25s), 1);
  b.join();
  // One thread left: the clock waits for a second sleeper that never comes
  // until told to move for one.
  clock.AutoAdvance(1);
  a.join();
  EXPECT_EQ(woke, (std::vector<std::pair<char, Time>>{
                      {'a', start + 10s}, {'a', start + 20s}, {'b', start + 25s}, {'a', start + 30s}}));
}

}  // namespace
}  // namespace quorvane::base
