#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace quorvane::peers {

// A black hole on 127.0.0.1 for time-out tests: UDP datagrams to the port
// are received and never answered, TCP connections complete in the kernel's
// queue and are never accepted or answered. (A port with nothing bound is
// not silent on loopback: it refuses at once.) Lives in the test process;
// the sockets close on destruction.
class SilentDNS {
 public:
  static Result<std::unique_ptr<SilentDNS>> Start();
  SilentDNS(const SilentDNS&) = delete;
  SilentDNS& operator=(const SilentDNS&) = delete;
  ~SilentDNS();

  int Port() const { return port_; }
  // Whether a query has arrived over UDP, waiting up to limit for one; the
  // query stays unanswered.
  bool WaitForQuery(std::chrono::milliseconds limit) const;
  // "127.0.0.1:<port>".
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  SilentDNS() = default;
  int port_ = 0;
  int udp_ = -1;
  int tcp_ = -1;
};

}  // namespace quorvane::peers
