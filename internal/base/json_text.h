#pragma once

#include <string>
#include <string_view>

namespace quorvane::base {

enum class JSONEscape {
  Plain,     // JSON's own escapes only
  HTMLSafe,  // also < > & and U+2028/U+2029, for text that may end up inside HTML
};

// Appends s as a JSON string literal (with its quotes). Invalid UTF-8 bytes
// become U+FFFD; other non-ASCII characters are written as UTF-8.
void AppendJSONString(std::string& out, std::string_view s, JSONEscape mode = JSONEscape::Plain);

}  // namespace quorvane::base
