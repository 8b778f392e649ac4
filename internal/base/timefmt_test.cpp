#include "base/timefmt.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/zone_testing.h"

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

// Beyond about 1677 and 2262 Time cannot count nanoseconds; such dates come from
// certificates ("no expiry" 9999-12-31), header dates and stored text, and are
// held at the nearest end of the range.
TEST(TimeFmtTest, DatesOutsideTheRangeAreClamped) {
  const struct {
    std::string_view name;
    Time got, want;
  } kCases[] = {
      {.name = "unix seconds of 9999", .got = FromUnix(253402300799), .want = Time::max()},
      {.name = "largest unix seconds", .got = FromUnix(INT64_MAX), .want = Time::max()},
      {.name = "unix seconds of 1000", .got = FromUnix(-30610224000), .want = Time::min()},
      {.name = "smallest unix seconds", .got = FromUnix(INT64_MIN), .want = Time::min()},
      {.name = "rfc3339 9999", .got = ParseRFC3339("9999-12-31T23:59:59Z").value(), .want = Time::max()},
      {.name = "rfc3339 with fraction at the end",
       .got = ParseRFC3339("2262-04-11T23:47:16.999999999Z").value(),
       .want = Time::max()},
      {.name = "rfc3339 offset back into range",
       .got = ParseRFC3339("2262-04-12T00:47:16+01:00").value(),
       .want = FromUnix(9223372036)},
      {.name = "rfc3339 year 1", .got = ParseRFC3339("0001-01-01T00:00:00Z").value(), .want = Time::min()},
      {.name = "stored sqlite form", .got = ParseStoredTime("9999-12-31 23:59:59").value(), .want = Time::max()},
      {.name = "add years past the end", .got = AddDate(FromUnix(1772323509), 300, 0, 0), .want = Time::max()},
      {.name = "add days past the end", .got = AddDate(FromUnix(1772323509), 0, 0, 200000), .want = Time::max()},
      {.name = "subtract from the start", .got = AddDate(Time::min(), 0, 0, -1), .want = Time::min()},
      {.name = "add to the end", .got = AddDate(Time::max(), 1, 0, 0), .want = Time::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(FormatRFC3339(Time::max()), "2262-04-11T23:47:16Z");
  // The days before the end still count normally.
  EXPECT_EQ(FormatRFC3339(AddDate(Time::max(), 0, 0, -1)), "2262-04-10T23:47:16Z");
}

using base::testing::ZoneForTest;

std::string Fields(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
}

TEST(LocalTimeMemoTest, GivesTheCLibrarysFieldsAcrossZoneChanges) {
  // Zones with an hour's and with half an hour's change of the clocks and
  // one without, over the days around each change, at every minute and the
  // second before it: with a memo the fields are the C library's own.
  const struct {
    const char* zone;
    std::string_view from;
  } kZones[] = {
      {"Europe/Berlin", "2026-03-27T00:00:00Z"},
      {"Europe/Berlin", "2026-10-23T00:00:00Z"},
      {"Australia/Lord_Howe", "2026-04-03T00:00:00Z"},
      {"America/St_Johns", "2026-10-30T00:00:00Z"},
      {"UTC", "2026-03-27T00:00:00Z"},
  };
  for (const auto& z : kZones) {
    SCOPED_TRACE(std::string(z.zone) + " from " + std::string(z.from));
    ZoneForTest zone(z.zone);
    const std::int64_t from = ToUnix(ParseRFC3339(z.from).value());
    std::vector<std::int64_t> seconds;
    for (std::int64_t s = from; s < from + 4 * 86400; s += 60) {
      seconds.push_back(s - 1);
      seconds.push_back(s);
    }
    std::vector<std::string> plain;
    for (std::int64_t s : seconds) plain.push_back(Fields(ToLocal(FromUnix(s))));
    LocalTimeMemo memo;
    for (std::size_t i = 0; i < seconds.size(); i++) {
      ASSERT_EQ(Fields(ToLocal(FromUnix(seconds[i]))), plain[i]) << seconds[i];
    }
  }
}

}  // namespace
}  // namespace quorvane::base
