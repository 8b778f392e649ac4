#pragma once

// Unicode case mapping of single code points, for names that are compared
// without regard to letter case. Bytes that are no valid UTF-8 stay as they
// are, so two different invalid texts never become equal.

#include <string>
#include <string_view>

namespace quorvane::i18n {

// Every code point lower-cased on its own (no locale, no context rules).
std::string ToLower(std::string_view s);
// Every code point replaced by its simple case folding.
std::string FoldCase(std::string_view s);
// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quorvane::i18n
