#pragma once

// Included by winsetup/machine*.cpp only.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "winsetup/machine_layers.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::winsetup {

// How often the machine's waits look again.
inline constexpr std::chrono::milliseconds kPollEvery{200};

// The errors' texts one per line. It carries the first sentinel found in
// its parts (parts of one kind share theirs), so callers still recognise it.
Error joinErrors(const std::vector<Error>& errs);

// Opens the process to end it, ends it with exit code 1 and closes it.
Result<void> endProcess(Processes& procs, std::uint32_t pid);
// Lets this process end processes of other users; a failure is a warning.
void mayEndAnyProcess(const logging::Logger& log, Processes& procs);

}  // namespace quorvane::winsetup
