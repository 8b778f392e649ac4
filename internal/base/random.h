#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace quorvane::base {

// n bytes from the operating system's secure random source (getrandom).
// Fails rather than falling back to anything weaker.
Result<std::string> RandomBytes(std::size_t n);

}  // namespace quorvane::base
