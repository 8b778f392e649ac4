#include "web/views/views_internal.h"

#include <cmath>
#include <chrono>
#include <limits>
#include <type_traits>

namespace quorvane::web::views {

static_assert(std::is_same_v<base::Time::duration, std::chrono::nanoseconds>, "instants count nanoseconds");

std::int64_t nanosBetween(base::Time from, base::Time to) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &d)) {
    return to > from ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return d;
}

std::int64_t wholeDaysLeft(base::Time t, base::Time now) {
  double hours = static_cast<double>(nanosBetween(now, t)) / 3.6e12;
  // Saturated spans stay far inside the int64 range after the division.
  return static_cast<std::int64_t>(std::trunc(hours / 24));
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncode(std::string_view s, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) { return percentEncode(s, /*space_as_plus=*/true); }

std::string pathEscape(std::string_view s) { return percentEncode(s, /*space_as_plus=*/false); }

std::string logoPath(std::string_view code) { return "/logo/" + pathEscape(code); }

}  // namespace quorvane::web::views
