#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::notify {

// The recipients of an e-mail channel: text split at commas, semicolons,
// blanks, tabs, CR and LF, empty parts dropped, order kept. Never fails.
std::vector<std::string> Recipients(std::string_view text);

}  // namespace quorvane::notify
