#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/strings.h"

namespace quorvane::base {
namespace {

Error InvalidDuration(std::string_view text, std::string_view why = "") {
  std::string msg = std::string(why.empty() ? "invalid duration " : why) + Quote(text);
  return Error(std::move(msg));
}

struct DurationUnit {
  std::string_view name;
  std::uint64_t ns;
};

constexpr DurationUnit kDurationUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ULL * 1000000000},
    {"h", 3600ULL * 1000000000},
};

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return InvalidDuration(text);
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(text);
    std::uint64_t whole = 0;
    bool whole_digits = false, overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      std::uint64_t digit = static_cast<std::uint64_t>(s[0] - '0');
      if (whole > (kMax - digit) / 10) overflow = true;
      whole = whole * 10 + digit;
      whole_digits = true;
      s.remove_prefix(1);
    }
    if (overflow) return InvalidDuration(text);
    std::uint64_t frac = 0, scale = 1;
    bool frac_digits = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
          scale *= 10;
        }
        frac_digits = true;
        s.remove_prefix(1);
      }
    }
    if (!whole_digits && !frac_digits) return InvalidDuration(text);
    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !(s[unit_len] >= '0' && s[unit_len] <= '9')) unit_len++;
    if (unit_len == 0) return InvalidDuration(text, "missing unit in duration ");
    std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const DurationUnit* unit = nullptr;
    for (const auto& u : kDurationUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Error("unknown unit " + Quote(unit_name) + " in duration " + Quote(text));
    }
    if (whole > kMax / unit->ns) return InvalidDuration(text);
    std::uint64_t v = whole * unit->ns;
    if (frac_digits) {
      // The fraction's contribution, computed in long double to keep small units exact enough.
      long double f = static_cast<long double>(frac) * static_cast<long double>(unit->ns) / static_cast<long double>(scale);
      v += static_cast<std::uint64_t>(f);
      if (v > kMax) return InvalidDuration(text);
    }
    total += v;
    if (total > kMax) return InvalidDuration(text);
  }
  auto signed_total = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -signed_total : signed_total);
}

namespace {

// Writes v/10^prec with its fraction, dropping trailing zeros, like "1.5".
void AppendFraction(std::string& out, std::uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; i++) {
    auto digit = static_cast<char>('0' + v % 10);
    printed = printed || digit != '0';
    if (printed) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  out += std::to_string(v);
  if (printed) {
    out += '.';
    out += frac;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second: the largest unit that keeps a whole part.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
  } else {
    std::uint64_t secs_ns = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    std::string sec;
    AppendFraction(sec, secs_ns, 9);
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      mins %= 60;
      if (hours > 0) out = std::to_string(hours) + "h";
      out += std::to_string(mins) + "m";
    }
    out += sec + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace quorvane::base
