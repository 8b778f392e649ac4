#include <locale.h>
#include <wchar.h>

#include "tui/text.h"

namespace quorvane::tui::textdetail {

int SystemCellWidth(char32_t cp) {
  // wcwidth follows LC_CTYPE, which the server never sets; ask a UTF-8
  // locale of our own on this thread only.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return 1;
  const locale_t old = ::uselocale(utf8);
  const int w = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(old);
  return w;
}

}  // namespace quorvane::tui::textdetail
