#pragma once

// RFC 4648 base32, the text form of one-time-password secrets.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::auth {

// RFC 4648 base32, upper case, padded with "=" to a multiple of 8.
std::string base32Encode(std::string_view bytes);
// The reverse: upper case letters and 2 to 7, padding optional; anything
// else (lower case included) is an error.
Result<std::string> base32Decode(std::string_view text);

}  // namespace quorvane::auth
