#pragma once

// Unicode character classes of single code points, for names that may hold
// letters of any script but no punctuation, symbols or controls.

namespace quorvane::i18n {

// A letter (general category L), a decimal digit (Nd) or a combining mark (M).
bool IsLetterDigitOrMark(char32_t c);

}  // namespace quorvane::i18n
