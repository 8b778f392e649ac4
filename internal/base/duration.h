#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

// Parses a duration in the configuration's notation: a signed sequence of
// decimal numbers, each with an optional fraction and a unit of "ns", "us"
// (or "µs"), "ms", "s", "m", "h", such as "90s", "1h30m", "1.5h" or "-2m".
// "0" alone means zero. Errors name the text: `invalid duration "abc"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Formats in the same notation the way durations print in messages:
// "1h0m0s", "2m0s", "1.5s", "152ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quorvane::base
