#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::netdiag {

// The failure class of an outbound request's error: "proxy", "dns", "tls",
// "timeout", "connect" or "other"; empty text for no error. The first class
// that the chain of wrapped errors shows wins, in that order. Errors made by
// netdiag/errors.h are classified by their tags; a context that ran out of
// time counts as "timeout". Never fails.
std::string ProblemOf(const Error* err);
inline std::string ProblemOf(const Error& err) { return ProblemOf(&err); }

// What the operator can do about a failed request to host of the given
// class ("http" for an error answer): one English sentence naming host where
// it matters; empty text for "other" or an unknown class.
std::string HintFor(std::string_view problem, std::string_view host);

// Scheme, "://" and host with port of the proxy that the process's default
// selection (netproxy) uses for url; empty text for a direct connection or a
// url that does not parse. Thread-safe.
std::string ProxyFor(std::string_view url);

}  // namespace quorvane::netdiag
