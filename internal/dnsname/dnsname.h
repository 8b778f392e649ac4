#pragma once

// Host names as certificates carry them: the check every name of a
// certificate request passes, on the forms and in the management API alike.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::dnsname {

// The longest name and the longest label DNS carries (RFC 1035).
inline constexpr std::size_t kMaxName = 253;
inline constexpr std::size_t kMaxLabel = 63;

// The name in the ASCII form a CA takes: letters, digits and hyphens in
// labels of at most 63 characters joined by dots, at most 253 in all, no
// label starting or ending with a hyphen, optionally "*." in front; one
// dot at the end is dropped. An ASCII name keeps its letter case (DNS
// ignores it); an internationalised name is converted to its ASCII form
// (IDNA, UTS #46 non-transitional) or refused. Refusals are localized
// errors naming the name and what is wrong with it.
Result<std::string> CheckHostName(std::string_view name);

}  // namespace quorvane::dnsname
