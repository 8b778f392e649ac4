#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quorvane::base {

// Time holds about 1677 to 2262. Every function here that makes a Time from
// text, seconds or dates gives a date outside that range as the nearest end,
// Time::max() or Time::min(): a certificate valid until 9999 stays valid, a
// header date in 9999 is simply later than any file.

// "2026-03-01T14:05:09Z": UTC, to the second. The zero Time gives "".
std::string FormatRFC3339(Time t);

// Reads RFC 3339 with "Z" or a numeric offset and an optional fraction.
Result<Time> ParseRFC3339(std::string_view text);

// Reads a stored time: RFC 3339 or SQLite's default "2026-03-01 14:05:09"
// (taken as UTC). Empty text is the zero Time.
Result<Time> ParseStoredTime(std::string_view text);

// Breaks a time into its fields in the local zone (localtime_r) or in UTC.
struct CivilTime {
  int Year, Month, Day, Hour, Minute, Second;
};
CivilTime ToLocal(Time t);
CivilTime ToUTC(Time t);

// While one lives on a thread, ToLocal there takes the zone's offset of a
// day it has seen before instead of asking the C library again, whose
// conversion holds one lock for the whole process: threads writing pages of
// thousands of times would otherwise wait for each other. For work during
// which the zone does not change (a zone set later is seen by the next one).
class LocalTimeMemo {
 public:
  LocalTimeMemo();
  ~LocalTimeMemo();
  LocalTimeMemo(const LocalTimeMemo&) = delete;
  LocalTimeMemo& operator=(const LocalTimeMemo&) = delete;

  // The local fields of a time in Unix seconds; nullopt when the offset
  // changes within its day (then the C library answers for that second).
  std::optional<CivilTime> Local(std::int64_t unix_seconds);

 private:
  struct day {
    std::int64_t Number = 0;
    std::int64_t Offset = 0;
    bool Known = false;
    bool Even = false;  // one offset from its first to its last second
  };
  std::array<day, 512> days_{};
  LocalTimeMemo* outer_;
};

// Seconds since the Unix epoch.
Time FromUnix(std::int64_t seconds);
std::int64_t ToUnix(Time t);

// Adds calendar years, months and days in UTC; an overflowing day rolls over
// (29 February plus one year is 1 March).
Time AddDate(Time t, int years, int months, int days);

}  // namespace quorvane::base
