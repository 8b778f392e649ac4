#pragma once

// Text at the edge of the Win32 API: the programs hold UTF-8, Windows' wide
// calls take UTF-16. Windows builds only.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

// UTF-8 to UTF-16; text that is not valid UTF-8 is an error, so a name never
// turns into another by replacement characters.
Result<std::wstring> WideFromUtf8(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);

// The system's text for a Win32 error code, first letter lowercased and
// without the closing full stop, like "access is denied".
std::string WinErrorText(unsigned long code);

// WinErrorText of GetLastError().
std::string LastErrorText();

// The system's text for a Win32 error code as the system words it, like
// "Access is denied.", for layers whose errors carry the system's own text.
std::string WinSystemMessage(unsigned long code);

}  // namespace quorvane::base
