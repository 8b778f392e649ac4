// Character classes through Windows' own tables, where no ICU exists.
#include <windows.h>

#include "i18n/chars.h"
#include "i18n/utf16_win_internal.h"

namespace quorvane::i18n {

bool IsLetterDigitOrMark(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  wchar_t in[2];
  const int n = EncodeUTF16(c, in);
  WORD kind1[2] = {}, kind3[2] = {};
  if (!::GetStringTypeW(CT_CTYPE1, in, n, kind1) || !::GetStringTypeW(CT_CTYPE3, in, n, kind3)) return false;
  // The tables class UTF-16 units: a code point beyond the first plane has
  // no class of its own there and is refused, which keeps names narrower,
  // never wider, than elsewhere.
  if (n == 2) return false;
  if ((kind1[0] & (C1_PUNCT | C1_CNTRL | C1_SPACE)) != 0) return false;
  return (kind1[0] & (C1_ALPHA | C1_DIGIT)) != 0 || (kind3[0] & (C3_NONSPACING | C3_DIACRITIC | C3_VOWELMARK)) != 0;
}

}  // namespace quorvane::i18n
