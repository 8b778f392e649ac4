#pragma once

// Included by winsetup/machine*.cpp only.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::winsetup {

// How often the machine's waits look again.
inline constexpr std::chrono::milliseconds kPollEvery{200};

// The errors' texts one per line. It carries the first sentinel found in
// its parts (parts of one kind share theirs), so callers still recognise it.
Error joinErrors(const std::vector<Error>& errs);

}  // namespace quorvane::winsetup
