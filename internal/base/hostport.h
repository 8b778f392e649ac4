#pragma once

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

// Joins host and port, putting a host that holds a ":" in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quorvane::base
