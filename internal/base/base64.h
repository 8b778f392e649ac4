#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), padded with "=".
std::string EncodeBase64(std::string_view data);
// The standard alphabet without padding, as the PHC hash strings use it.
std::string EncodeBase64Raw(std::string_view data);

// Strict decoders: any character outside the alphabet, a wrong length or
// wrong padding fails ("illegal base64 data at input byte N").
Result<std::string> DecodeBase64(std::string_view text);
Result<std::string> DecodeBase64Raw(std::string_view text);

}  // namespace quorvane::base
