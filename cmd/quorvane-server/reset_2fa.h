#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "server_process.h"

namespace quorvane::servercmd {

// The reset-2fa command over the words after it: switches the local
// administrator's second factor off in the installation's database (which
// must exist; nothing is migrated) and says whether it was on.
Result<void> runResetTwoFactor(const Process& proc, std::span<const std::string> args);

}  // namespace quorvane::servercmd
