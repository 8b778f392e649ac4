#pragma once

// Shared by the revocation-list pages and their tests. Package web_ca only.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::web {

// The serial number, in the register's lower-case hexadecimal, of the first
// PEM certificate in pem, read from the start of its DER alone; nothing
// when the text holds no certificate whose serial can be read.
std::optional<std::string> pemSerial(std::string_view pem);

}  // namespace quorvane::web
