#pragma once

#include "base/context.h"
#include "base/error.h"
#include "startup.h"

namespace quorvane::servercmd {

// The server run over a loaded configuration, until ctx ends.
Result<void> serve(const base::Context& ctx, serverConfig& sc);

}  // namespace quorvane::servercmd
