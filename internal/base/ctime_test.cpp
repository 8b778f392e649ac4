#include "base/ctime.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

// The second an HTTP date names, or -1 when the layout does not read all of it.
std::time_t Read(const char* text, const char* layout) {
  std::tm tm{};
  const char* end = ParseTimeFields(text, layout, tm);
  if (end == nullptr || *end != '\0') return -1;
  return FromUTCFields(tm);
}

TEST(CTimeTest, ReadsTheThreeHTTPDateLayouts) {
  EXPECT_EQ(Read("Sun, 01 Mar 2026 00:05:09 GMT", "%a, %d %b %Y %H:%M:%S GMT"), 1772323509);
  EXPECT_EQ(Read("Sunday, 01-Mar-26 00:05:09 GMT", "%A, %d-%b-%y %H:%M:%S GMT"), 1772323509);
  EXPECT_EQ(Read("Sun Mar  1 00:05:09 2026", "%a %b %e %H:%M:%S %Y"), 1772323509);
  // Names in any case, as the C library reads them.
  EXPECT_EQ(Read("sun, 01 MAR 2026 00:05:09 GMT", "%a, %d %b %Y %H:%M:%S GMT"), 1772323509);
  EXPECT_EQ(Read("Thursday, 01-Jan-70 00:00:00 GMT", "%A, %d-%b-%y %H:%M:%S GMT"), 0);
}

TEST(CTimeTest, RefusesWhatDoesNotFit) {
  std::tm tm{};
  EXPECT_EQ(ParseTimeFields("Sun, 01 Mar 2026 25:05:09 GMT", "%a, %d %b %Y %H:%M:%S GMT", tm), nullptr);
  EXPECT_EQ(ParseTimeFields("Sun, 01 Foo 2026 00:05:09 GMT", "%a, %d %b %Y %H:%M:%S GMT", tm), nullptr);
  EXPECT_EQ(ParseTimeFields("Sun, 01 Mar 2026 00:05:09 UTC", "%a, %d %b %Y %H:%M:%S GMT", tm), nullptr);
  // What follows the layout is left for the caller to see.
  const char* text = "Sun, 01 Mar 2026 00:05:09 GMT tail";
  EXPECT_STREQ(ParseTimeFields(text, "%a, %d %b %Y %H:%M:%S GMT", tm), " tail");
}

TEST(CTimeTest, BreaksASecondIntoUTCFields) {
  std::tm tm{};
  UTCFields(1772323509, tm);
  EXPECT_EQ(tm.tm_year, 126);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_wday, 0);
  EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 309);
  EXPECT_EQ(FromUTCFields(tm), 1772323509);
}

}  // namespace
}  // namespace quorvane::base
