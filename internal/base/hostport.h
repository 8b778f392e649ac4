#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

struct HostPort {
  std::string Host;
  std::string Port;
};

// Splits "host:port", "[v6]:port" or ":port". The port may be empty text but
// must be present; an IPv6 host must be in brackets. Errors read like
// `address "::1": too many colons`.
Result<HostPort> SplitHostPort(std::string_view addr);

// Whether a port text may be 0. A listen address's 0 asks the system for
// any free port; everywhere else a port names one service and 0 is refused.
enum class PortZero { Refused, AnyPort };

// The number of a port text: decimal digits only (no sign, no blank; leading
// zeros are digits too, so "080" is 80) from 1 to 65535, or 0 as well with
// PortZero::AnyPort. Nothing for any other text, the empty one included.
std::optional<int> ParsePort(std::string_view text, PortZero zero = PortZero::Refused);

// Joins host and port, putting a host that holds a ":" in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quorvane::base
