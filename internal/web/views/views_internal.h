#pragma once

// Helpers shared by the view sources; no other package includes this.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace quorvane::web::views {

// Whole days from now until t: the hours as a floating-point number divided
// by 24, cut toward zero (so 0 from 24 h before until 24 h after t).
std::int64_t wholeDaysLeft(base::Time t, base::Time now);

// Nanoseconds from a to b, saturated instead of overflowing.
std::int64_t nanosBetween(base::Time from, base::Time to);

// Percent-encoding for a query component: space becomes "+", all but
// letters, digits and "-._~" becomes %XX.
std::string queryEscape(std::string_view s);

// Percent-encoding for one path segment: all but letters, digits and
// "-._~" becomes %XX, so a value cannot add segments, a query or a fragment.
std::string pathEscape(std::string_view s);

// The address of a provider's or target's logo; the code is one path segment.
std::string logoPath(std::string_view code);

}  // namespace quorvane::web::views
