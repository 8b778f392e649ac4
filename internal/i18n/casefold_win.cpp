// Case mapping through Windows' own invariant tables, where no ICU exists.
// Windows has no case folding of its own: folding is lower-casing except for
// the code points whose simple folding (Unicode's CaseFolding.txt, status C
// and S) differs from their lower case.
#include <windows.h>

#include <cstdint>

#include "i18n/casefold.h"
#include "i18n/utf16_win_internal.h"

namespace quorvane::i18n {

namespace {

// The code point starting at s[i] and its length in bytes; a length of 0
// marks bytes that are no valid UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; k++) {
    const auto cont = static_cast<std::uint8_t>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (cont & 0x3F);
  }
  const bool overlong = (n == 3 && c < 0x800) || (n == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, n};
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t lower(char32_t c) {
  // Letterlike symbols Windows' tables leave as they are.
  if (c == 0x2126) return 0x03C9;  // ohm sign
  if (c == 0x212A) return 0x006B;  // Kelvin sign
  if (c == 0x212B) return 0x00E5;  // angstrom sign
  wchar_t in[2];
  const int n = EncodeUTF16(c, in);
  wchar_t out[2];
  // One code point in, one out: a mapping that would change the length is
  // left out, as a simple mapping does.
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0) != n) return c;
  if (n == 1) return out[0] >= 0xD800 && out[0] <= 0xDFFF ? c : out[0];
  if (out[0] < 0xD800 || out[0] > 0xDBFF || out[1] < 0xDC00 || out[1] > 0xDFFF) return c;
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
}

// The simple foldings that are not the lower case.
char32_t fold(char32_t c) {
  struct Pair {
    char32_t From, To;
  };
  static constexpr Pair kOwn[] = {
      {0x00B5, 0x03BC}, {0x0130, 0x0130}, {0x017F, 0x0073}, {0x0345, 0x03B9}, {0x03C2, 0x03C3}, {0x03D0, 0x03B2},
      {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0}, {0x03F0, 0x03BA}, {0x03F1, 0x03C1}, {0x03F5, 0x03B5},
      {0x1C80, 0x0432}, {0x1C81, 0x0434}, {0x1C82, 0x043E}, {0x1C83, 0x0441}, {0x1C84, 0x0442}, {0x1C85, 0x0442},
      {0x1C86, 0x044A}, {0x1C87, 0x0463}, {0x1C88, 0xA64B}, {0x1E9B, 0x1E61}, {0x1FBE, 0x03B9},
  };
  for (const auto& p : kOwn) {
    if (p.From == c) return p.To;
  }
  // Cherokee folds to its capital letters.
  if (c >= 0x13F8 && c <= 0x13FD) return c - 8;
  if (c >= 0xAB70 && c <= 0xABBF) return c - 0xAB70 + 0x13A0;
  return lower(c);
}

template <class Map>
std::string mapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      i++;
      continue;
    }
    auto [c, n] = decode(s, i);
    if (n == 0) {
      out.push_back(s[i]);
      i++;
      continue;
    }
    encode(map(c), out);
    i += n;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return mapCodePoints(s, lower); }

std::string FoldCase(std::string_view s) { return mapCodePoints(s, fold); }

bool EqualFold(std::string_view a, std::string_view b) { return a == b || FoldCase(a) == FoldCase(b); }

}  // namespace quorvane::i18n
