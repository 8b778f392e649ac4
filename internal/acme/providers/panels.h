#pragma once

// What the integrations of self-hosted servers and hosting panels share:
// the server's address from a variable, checked, and their TLS choices.
// Included by the files of acme/providers only.

#include <string>
#include <string_view>

#include "acme/providers/common.h"
#include "base/error.h"

namespace quorvane::acme::providers {

// The server address var holds: http or https with a host, no user name or
// password (they belong in their own variables) and no query; the path is
// kept as given, without trailing slashes. Plain http to a host other than
// this machine is allowed and warned about once. Errors name the variable,
// never its value.
Result<std::string> ServerURL(const Build& b, std::string_view code, std::string_view var);
// The same checks for an address already read from var.
Result<std::string> CheckServerURL(const Build& b, std::string_view code, std::string_view var, std::string_view url);

// The address of a server that var names by host name (https, with port
// when not zero) or by an address with scheme, checked as CheckServerURL
// does.
Result<std::string> ServerFromHost(const Build& b, std::string_view code, std::string_view var, int port = 0);

// How api checks the server's certificate: var turns the checks off when it
// is true (skip variables) or, with var_verifies, when it is false; ca_var
// names a PEM file of the trust root. Checks turned off are warned about on
// every construction. A value that is no boolean fails.
Result<void> ApplyTLS(const Build& b, std::string_view code, API& api, std::string_view var, bool var_verifies = false,
                      std::string_view ca_var = {});

// Passes a warning about code to the build's receiver (standard error when
// it has none).
void WarnAbout(const Build& b, std::string_view code, std::string_view warning);

}  // namespace quorvane::acme::providers
