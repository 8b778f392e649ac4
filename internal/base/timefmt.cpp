#include "base/timefmt.h"

#include <chrono>
#include <ctime>
#include <fmt/format.h>

#include "base/ctime.h"
#include "base/strings.h"

namespace quorvane::base {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

bool ReadDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Error BadTime(std::string_view text) { return Error("parse time " + Quote(text)); }

// Time counts nanoseconds in 64 bits, so it holds only about 1677 to 2262. Dates
// beyond that are real input (a certificate's "no expiry" 9999-12-31, a far
// header date): they are held at the nearest end instead of wrapping around.
constexpr std::int64_t kMaxSeconds = std::chrono::floor<std::chrono::seconds>(Time::max().time_since_epoch()).count();
constexpr std::int64_t kMinSeconds = std::chrono::ceil<std::chrono::seconds>(Time::min().time_since_epoch()).count();

// frac is below one second and not negative.
Time ClampedTime(std::int64_t seconds, std::chrono::nanoseconds frac) {
  if (seconds > kMaxSeconds) return Time::max();
  if (seconds < kMinSeconds) return Time::min();
  Time t{std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seconds))};
  if (seconds == kMaxSeconds && frac > Time::max() - t) return Time::max();
  return t + std::chrono::duration_cast<Time::duration>(frac);
}

// Seconds since the epoch of a UTC civil time; years have four digits here, so
// this never overflows.
std::optional<std::int64_t> FromFields(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                     std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  auto tp = std::chrono::sys_seconds(sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(s);
  return tp.time_since_epoch().count();
}

}  // namespace

std::string FormatRFC3339(Time t) {
  if (IsZero(t)) return "";
  auto c = ToUTC(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
}

Result<Time> ParseRFC3339(std::string_view text) {
  std::string_view s = text;
  int y, mo, d, h, mi, sec;
  if (!ReadDigits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !ReadDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, h) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, mi) || s[16] != ':' || !ReadDigits(s, 17, 2, sec)) {
    return BadTime(text);
  }
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    std::int64_t scale = 100000000;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return BadTime(text);
  }
  if (pos >= s.size()) return BadTime(text);
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!ReadDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !ReadDigits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return BadTime(text);
    }
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return BadTime(text);
  }
  if (pos != s.size()) return BadTime(text);
  auto secs = FromFields(y, mo, d, h, mi, sec);
  if (!secs) return BadTime(text);
  return ClampedTime(*secs - std::int64_t{offset_min} * 60, std::chrono::nanoseconds(frac_ns));
}

Result<Time> ParseStoredTime(std::string_view text) {
  if (text.empty()) return Time{};
  if (text.size() == 19 && text[10] == ' ') {
    int y, mo, d, h, mi, sec;
    if (ReadDigits(text, 0, 4, y) && text[4] == '-' && ReadDigits(text, 5, 2, mo) && text[7] == '-' &&
        ReadDigits(text, 8, 2, d) && ReadDigits(text, 11, 2, h) && text[13] == ':' && ReadDigits(text, 14, 2, mi) &&
        text[16] == ':' && ReadDigits(text, 17, 2, sec)) {
      if (auto secs = FromFields(y, mo, d, h, mi, sec)) return ClampedTime(*secs, {});
    }
    return BadTime(text);
  }
  return ParseRFC3339(text);
}

CivilTime ToUTC(Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<days>(secs);
  year_month_day ymd{day};
  auto rest = secs - day;
  auto h = std::chrono::duration_cast<std::chrono::hours>(rest);
  auto m = std::chrono::duration_cast<std::chrono::minutes>(rest - h);
  auto s = rest - h - m;
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(h.count()),
          static_cast<int>(m.count()), static_cast<int>(s.count())};
}

namespace {

thread_local LocalTimeMemo* current_memo = nullptr;

// Seconds east of UTC at a second, from the C library.
std::int64_t OffsetAt(std::int64_t unix_seconds) {
  std::tm tm{};
  return LocalFields(static_cast<std::time_t>(unix_seconds), tm);
}

}  // namespace

LocalTimeMemo::LocalTimeMemo() : outer_(current_memo) { current_memo = this; }

LocalTimeMemo::~LocalTimeMemo() { current_memo = outer_; }

std::optional<CivilTime> LocalTimeMemo::Local(std::int64_t unix_seconds) {
  // Well inside what Time holds, so the shifted second stays inside too.
  constexpr std::int64_t kLimit = std::int64_t{1} << 33;
  if (unix_seconds < -kLimit || unix_seconds > kLimit) return std::nullopt;
  constexpr std::int64_t kDay = 86400;
  const std::int64_t number = unix_seconds >= 0 ? unix_seconds / kDay : (unix_seconds - kDay + 1) / kDay;
  day& d = days_[static_cast<std::size_t>(number) % days_.size()];
  if (!d.Known || d.Number != number) {
    const std::int64_t first = OffsetAt(number * kDay);
    d = {.Number = number, .Offset = first, .Known = true, .Even = first == OffsetAt(number * kDay + kDay - 1)};
  }
  if (!d.Even) return std::nullopt;
  return ToUTC(FromUnix(unix_seconds + d.Offset));
}

CivilTime ToLocal(Time t) {
  const std::int64_t secs = ToUnix(t);
  if (current_memo != nullptr) {
    if (auto local = current_memo->Local(secs)) return *local;
  }
  std::tm tm{};
  LocalFields(static_cast<std::time_t>(secs), tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Time FromUnix(std::int64_t seconds) { return ClampedTime(seconds, {}); }

std::int64_t ToUnix(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Time AddDate(Time t, int years, int months, int days_to_add) {
  // Whole seconds and the rest, without going through nanoseconds, which
  // Time::min() floored to a day would overflow.
  constexpr std::int64_t kPerSecond = std::chrono::duration_cast<Time::duration>(std::chrono::seconds(1)).count();
  std::int64_t ticks = t.time_since_epoch().count();
  std::int64_t whole = ticks / kPerSecond, rest = ticks % kPerSecond;
  if (rest < 0) whole--, rest += kPerSecond;
  std::chrono::sys_seconds secs{std::chrono::seconds(whole)};
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(Time::duration(rest));
  auto day = std::chrono::floor<days>(secs);
  auto within_secs = secs - day;
  year_month_day ymd{day};
  int total_months = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1 + months;
  std::int64_t y =
      std::int64_t{static_cast<int>(ymd.year())} + years + total_months / 12 - (total_months % 12 < 0 ? 1 : 0);
  // Far beyond what Time holds, and beyond what a calendar year can name.
  if (y > 10000) return Time::max();
  if (y < 0) return Time::min();
  int m = ((total_months % 12) + 12) % 12 + 1;
  // Day overflow rolls into the next month: start from the first and add.
  year_month_day first{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)), std::chrono::day(1)};
  auto result_day = sys_days(first) + days(std::int64_t{static_cast<unsigned>(ymd.day())} - 1 + days_to_add);
  return ClampedTime(std::chrono::sys_seconds(result_day).time_since_epoch().count() + within_secs.count(), frac);
}

}  // namespace quorvane::base
