#include "base/duration.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Parse) {
  const struct {
    std::string_view name, in;
    std::chrono::nanoseconds want;
  } kCases[] = {
      {.name = "seconds", .in = "90s", .want = 90s},
      {.name = "hours and minutes", .in = "1h30m", .want = 90min},
      {.name = "zero alone", .in = "0", .want = 0s},
      {.name = "full form", .in = "1h0m0s", .want = 1h},
      {.name = "milliseconds", .in = "152ms", .want = 152ms},
      {.name = "fraction", .in = "1.5h", .want = 90min},
      {.name = "leading dot", .in = ".5s", .want = 500ms},
      {.name = "negative", .in = "-2m", .want = -2min},
      {.name = "plus sign", .in = "+3s", .want = 3s},
      {.name = "micro sign", .in = "7\xC2\xB5s", .want = 7us},
      {.name = "us", .in = "7us", .want = 7us},
      {.name = "ns", .in = "12ns", .want = 12ns},
      {.name = "zero with unit", .in = "0s", .want = 0s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DurationTest, ParseRejects) {
  const struct {
    std::string_view name, in, want;
  } kCases[] = {
      {.name = "empty", .in = "", .want = "invalid duration \"\""},
      {.name = "no unit", .in = "90", .want = "missing unit in duration \"90\""},
      {.name = "unknown unit", .in = "3d", .want = "unknown unit \"d\" in duration \"3d\""},
      {.name = "letters", .in = "abc", .want = "invalid duration \"abc\""},
      {.name = "sign only", .in = "-", .want = "invalid duration \"-\""},
      {.name = "dot only", .in = ".s", .want = "invalid duration \".s\""},
      {.name = "overflow", .in = "9999999999h", .want = "invalid duration \"9999999999h\""},
      {.name = "blank inside", .in = "1h 30m", .want = "unknown unit \"h \" in duration \"1h 30m\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DurationTest, Format) {
  const struct {
    std::string_view name;
    std::chrono::nanoseconds in;
    std::string_view want;
  } kCases[] = {
      {.name = "zero", .in = 0s, .want = "0s"},
      {.name = "hour", .in = 1h, .want = "1h0m0s"},
      {.name = "two minutes", .in = 2min, .want = "2m0s"},
      {.name = "ninety seconds", .in = 90s, .want = "1m30s"},
      {.name = "milliseconds", .in = 152ms, .want = "152ms"},
      {.name = "fractional seconds", .in = 1500ms, .want = "1.5s"},
      {.name = "microseconds", .in = 1500ns, .want = "1.5\xC2\xB5s"},
      {.name = "nanoseconds", .in = 12ns, .want = "12ns"},
      {.name = "negative", .in = -90min, .want = "-1h30m0s"},
      {.name = "day", .in = 24h, .want = "24h0m0s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(DurationTest, FormatParsesBack) {
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(1h + 2min + 3s), std::chrono::nanoseconds(5min), 1234567ns, std::chrono::nanoseconds(-7s), std::chrono::nanoseconds(6h)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace quorvane::base
