#pragma once

// The served-certificate probe's TCP connection on one system. Included by
// deploy/probe*.cpp only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::deploy {

// Whether host is an IPv4 or IPv6 address text.
bool probeHostIsIP(std::string_view host);

// A non-blocking TCP connection whose waits end at a deadline or when the
// context ends. Errors carry the system's text. Not thread-safe.
class probeSocket {
 public:
  using steady = std::chrono::steady_clock;
  enum class waitFor { Read, Write };

  explicit probeSocket(const base::Context& ctx);
  probeSocket(const probeSocket&) = delete;
  probeSocket& operator=(const probeSocket&) = delete;
  ~probeSocket();

  void SetDeadline(steady::time_point deadline) { deadline_ = deadline; }
  // "dial tcp HOST:PORT: ..." on failure; the context's error when it ends.
  quorvane::Result<void> Dial(std::string_view host, std::string_view port);
  // The context's error when it ends, "i/o timeout" past the deadline.
  quorvane::Result<void> Wait(waitFor what);
  // Bytes sent or read (0 from Recv: the peer closed); nullopt when the
  // call would block.
  quorvane::Result<std::optional<std::size_t>> Send(std::string_view data);
  quorvane::Result<std::optional<std::size_t>> Recv(char* buf, std::size_t size);
  // What TLS reads and writes through.
  int TLSDescriptor() const;
  // The system's text of the last failed socket call of this thread, "EOF"
  // when none failed.
  std::string LastErrorText() const;

 private:
  struct state;
  const base::Context& ctx_;
  std::unique_ptr<state> s_;
  steady::time_point deadline_ = steady::now();
};

}  // namespace quorvane::deploy
