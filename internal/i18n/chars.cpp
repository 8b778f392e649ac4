#include "i18n/chars.h"

#include <unicode/uchar.h>

namespace quorvane::i18n {

bool IsLetterDigitOrMark(char32_t c) {
  if (c > 0x10FFFF) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_ND_MASK | U_GC_M_MASK)) != 0;
}

}  // namespace quorvane::i18n
