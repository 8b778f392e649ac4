#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::servercmd {

// Blocks SIGINT and SIGTERM in the calling thread. Called first in main,
// before any thread starts, so every thread inherits the mask and the
// signals reach only the watcher below.
void BlockStopSignals();

// A peer that closes its connection early must fail that write, not end
// the program (the TLS listeners write through OpenSSL, which cannot ask
// for MSG_NOSIGNAL): SIGPIPE is ignored. Windows raises no such signal.
void IgnoreBrokenPipes();

// Ends a context when SIGINT or SIGTERM arrives: one thread waits for them
// and cancels. Destroying the watch stops the thread; the context is then
// left as it is.
class SignalWatch {
 public:
  // Starts watching; the signals must be blocked (BlockStopSignals).
  static Result<std::unique_ptr<SignalWatch>> Start(const base::Context& parent);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Ends with the first SIGINT or SIGTERM (or when the parent ends).
  const base::Context& Context() const { return ctx_; }

 private:
  SignalWatch(base::Context ctx, base::CancelFunc cancel, int signal_fd, int stop_fd);
  void Wait();

  base::Context ctx_;
  base::CancelFunc cancel_;
  int signal_fd_;
  int stop_fd_;
  std::thread thread_;
};

}  // namespace quorvane::servercmd
