#include "i18n/casefold.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorvane::i18n {

namespace {

template <class Map>
std::string MapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      // A run of ASCII is copied at once and mapped in place: both mappings
      // agree with ASCII's own for ASCII letters.
      std::int32_t end = i + 1;
      while (end < length && bytes[end] < 0x80) end++;
      const std::size_t at = out.size();
      out.append(s.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(end - i)));
      for (std::size_t k = at; k < out.size(); k++) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + ('a' - 'A'));
      }
      i = end;
      continue;
    }
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    std::array<std::uint8_t, U8_MAX_LENGTH> buf{};
    std::int32_t n = 0;
    // Cannot fail: the buffer holds any one code point.
    [[maybe_unused]] UBool failed = false;
    U8_APPEND(buf.data(), n, U8_MAX_LENGTH, map(c), failed);
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  return MapCodePoints(s, [](UChar32 c) { return u_tolower(c); });
}

std::string FoldCase(std::string_view s) {
  return MapCodePoints(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) { return a == b || FoldCase(a) == FoldCase(b); }

}  // namespace quorvane::i18n
