#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::svc {

// Blocks SIGINT and SIGTERM in the calling thread. Called first in main,
// before any thread starts, so every thread inherits the mask and the
// signals reach only the watch below. Windows has nothing to block.
void BlockStopSignals();

// A peer that closes its connection early must fail that write, not end
// the program (the TLS listeners write through OpenSSL, which cannot ask
// for MSG_NOSIGNAL): SIGPIPE is ignored. Windows raises no such signal.
void IgnoreBrokenPipes();

// Ends a context when the program is asked to stop from outside: SIGINT or
// SIGTERM on Unix, a console's Ctrl+C, Ctrl+Break, window closing or system
// shutdown on Windows (a service hears of its stop from the service manager
// instead). Destroying the watch stops watching; the context is then left
// as it is.
class SignalWatch {
 public:
  // Starts watching; on Unix the signals must be blocked (BlockStopSignals).
  static Result<std::unique_ptr<SignalWatch>> Start(const base::Context& parent);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Ends with the first stop request (or when the parent ends).
  const base::Context& Context() const { return ctx_; }

 private:
  // What the system's half keeps while watching.
  struct Waiter;
  SignalWatch(base::Context ctx, base::CancelFunc cancel);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<Waiter> waiter_;
};

}  // namespace quorvane::svc
