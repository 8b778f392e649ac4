#include <unicode/uchar.h>

#include "tui/text.h"

namespace quorvane::tui::textdetail {

// Windows' C library has no wcwidth: the same answer from ICU's tables, as
// glibc makes its own (East Asian wide and full-width letters take two
// cells, combining and format characters none).
int SystemCellWidth(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_iscntrl(c)) return -1;
  const auto category = u_charType(c);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
  if (cp >= 0x1160 && cp <= 0x11ff) return 0;  // Hangul vowels and final consonants join the syllable before
  const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace quorvane::tui::textdetail
