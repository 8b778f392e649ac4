#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

Time At(std::int64_t unix) { return FromUnix(unix); }

TEST(TimeFmtTest, FormatRFC3339) {
  EXPECT_EQ(FormatRFC3339(At(1772323509)), "2026-03-01T00:05:09Z");
  EXPECT_EQ(FormatRFC3339(At(0) + std::chrono::seconds(1)), "1970-01-01T00:00:01Z");
  // Sub-second parts are cut, not rounded.
  EXPECT_EQ(FormatRFC3339(At(1772323509) + std::chrono::milliseconds(999)), "2026-03-01T00:05:09Z");
  EXPECT_EQ(FormatRFC3339(Time{}), "");
}

TEST(TimeFmtTest, ParseForms) {
  const struct {
    std::string_view name, in;
    std::int64_t unix;
  } kCases[] = {
      {.name = "zulu", .in = "2026-03-01T00:05:09Z", .unix = 1772323509},
      {.name = "offset", .in = "2026-03-01T01:05:09+01:00", .unix = 1772323509},
      {.name = "negative offset", .in = "2026-02-28T23:05:09-01:00", .unix = 1772323509},
      {.name = "fraction", .in = "2026-03-01T00:05:09.75Z", .unix = 1772323509},
      {.name = "sqlite form", .in = "2026-03-01 00:05:09", .unix = 1772323509},
      {.name = "leap day", .in = "2024-02-29T12:00:00Z", .unix = 1709208000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseStoredTime(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ToUnix(*got), c.unix);
  }
  auto empty = ParseStoredTime("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(IsZero(*empty));
}

TEST(TimeFmtTest, ParseRejects) {
  for (std::string_view in : {"2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-03-01T24:00:00Z",
                              "2026-03-01T00:00:00", "2026-03-01", "yesterday", "2026-03-01T00:00:00Zjunk",
                              "2026-03-01 00:00", "2026-03-01T00:00:00.Z", "2026-03-01T00:00:00+0100"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseStoredTime(in));
  }
}

TEST(TimeFmtTest, AddDateRollsOver) {
  auto leap = ParseRFC3339("2024-02-29T10:00:00Z").value();
  EXPECT_EQ(FormatRFC3339(AddDate(leap, 1, 0, 0)), "2025-03-01T10:00:00Z");
  auto jan31 = ParseRFC3339("2026-01-31T00:00:00Z").value();
  EXPECT_EQ(FormatRFC3339(AddDate(jan31, 0, 1, 0)), "2026-03-03T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(AddDate(jan31, 0, -2, 0)), "2025-12-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(AddDate(jan31, 0, 0, 365)), "2027-01-31T00:00:00Z");
}

}  // namespace
}  // namespace quorvane::base
