#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/timefmt.h"
#include "notify/limiter_internal.h"

namespace quorvane::notify {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(LimiterTest, KeyForm) {
  EXPECT_EQ(LimiterKey("c1", "expiring", false, "a.example"), "c1|expiring|false|a.example");
  EXPECT_EQ(LimiterKey("c1", "renew_failed", true, ""), "c1|renew_failed|true|");
}

TEST(LimiterTest, HoldsForOneWindowOnAFakeClock) {
  base::FakeClock clock(*base::ParseRFC3339("2026-03-01T00:00:00Z"));
  limiter lim(hours(1), [&] { return clock.Now(); });
  EXPECT_TRUE(lim.allow("k"));
  EXPECT_TRUE(lim.allow("other"));
  clock.Advance(minutes(59) + seconds(59));
  EXPECT_FALSE(lim.allow("k"));  // a refusal does not extend the hold
  clock.Advance(seconds(1));
  EXPECT_TRUE(lim.allow("k"));  // exactly one hour after the first
  EXPECT_FALSE(lim.allow("k"));  // and the hour restarts
}

TEST(LimiterTest, ZeroWindowLetsAllPass) {
  base::FakeClock clock(*base::ParseRFC3339("2026-03-01T00:00:00Z"));
  limiter lim(base::Duration::zero(), [&] { return clock.Now(); });
  EXPECT_TRUE(lim.allow("k"));
  EXPECT_TRUE(lim.allow("k"));
}

TEST(LimiterTest, ForgetsKeysOlderThanTenWindows) {
  base::FakeClock clock(*base::ParseRFC3339("2026-03-01T00:00:00Z"));
  limiter lim(hours(1), [&] { return clock.Now(); });
  ASSERT_TRUE(lim.allow("old"));
  clock.Advance(hours(5));
  ASSERT_TRUE(lim.allow("mid"));
  clock.Advance(hours(5));
  ASSERT_TRUE(lim.allow("new"));  // "old" is exactly ten windows old: kept
  EXPECT_EQ(lim.SizeForTest(), 3u);
  clock.Advance(seconds(1));
  ASSERT_TRUE(lim.allow("new2"));
  EXPECT_EQ(lim.SizeForTest(), 3u);  // "old" dropped
  // A key allowed again moves to the young end of the index.
  clock.Advance(hours(1));
  ASSERT_TRUE(lim.allow("mid"));
  clock.Advance(hours(9) + seconds(1));
  ASSERT_TRUE(lim.allow("x"));  // "new" and "new2" are past ten windows, "mid" is not
  EXPECT_EQ(lim.SizeForTest(), 2u);
  EXPECT_FALSE(lim.allow("x"));
}

}  // namespace
}  // namespace quorvane::notify
