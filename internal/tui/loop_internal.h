#pragma once

// The console's event loop over any terminal: the loop thread owns the
// model and takes messages from one queue; commands run on a bounded pool
// of workers and ticks on one timer thread.

#include <cstddef>

#include "base/clock.h"
#include "base/context.h"
#include "tui/model_internal.h"
#include "tui/terminal.h"

namespace quorvane::tui {

struct loopLimits {
  int Workers = 4;
  // Commands waiting for a worker beyond this are dropped: a store that
  // hangs cannot make the queue grow without bound.
  std::size_t MaxQueued = 64;
  // How long a lone ESC waits for the rest of a sequence.
  std::chrono::milliseconds EscWait{40};
};

// Runs m on term until a quit, ctx's end or the terminal going away (an
// error). The terminal is restored before the workers are joined; every
// command's context ends when the loop does.
Result<void> runLoop(const base::Context& ctx, model m, Terminal& term, const base::Clock& clock,
                     const loopLimits& limits = {});

}  // namespace quorvane::tui
