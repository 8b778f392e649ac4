#pragma once

// The WEDOS WAPI request signature. Included by acme/providers/*.cpp and
// their tests only.

#include <string>
#include <string_view>

#include "base/clock.h"

namespace quorvane::acme::providers {

// The hour (0..23) at t in Prague: CET (UTC+1), and CEST (UTC+2) from the
// last Sunday of March 01:00 UTC to the last Sunday of October 01:00 UTC,
// whatever the host's own zone is.
int PragueHour(base::Time t);

// The auth field of a request sent at t: the hex SHA-1 of login, the hex
// SHA-1 of the WAPI password and the two-digit Prague hour.
std::string WedosAuth(std::string_view login, std::string_view password, base::Time t);

}  // namespace quorvane::acme::providers
