#pragma once

#include <cstdio>

#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"

namespace quorvane::servercmd {

// What the process hands every command: the environment as it was at start,
// the standard streams (temporary files in tests) and the start time.
struct Process {
  config::Environment Env;
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
  base::Time Start{};
  // A server run also ends when this ends (besides SIGINT and SIGTERM).
  base::Context Stop = base::Context::Background();
};

// Writes text to a stream and flushes it, so it keeps its place among log
// records written to the same descriptor.
void Print(std::FILE* out, std::string_view text);

}  // namespace quorvane::servercmd
