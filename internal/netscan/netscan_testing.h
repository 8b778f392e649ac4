#pragma once

// Test doubles for the scan: a dialer that reaches loopback only and counts
// its open connections, and a resolver over a fixed table.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netscan/netscan.h"

namespace quorvane::netscan {

// Dials like SystemDialer, but only 127.0.0.0/8 and ::1; every other
// address is refused (and remembered) without any packet being sent.
class LoopbackDialer final : public Dialer {
 public:
  Result<Conn> Dial(const base::Context& ctx, std::string_view ip, int port,
                    std::chrono::steady_clock::time_point deadline) const override;

  // The most connections that were open at the same time.
  int MaxOpen() const;
  int Dials() const;
  // The addresses that were refused, as "ip:port".
  std::vector<std::string> Refused() const;
  // Called (outside the lock) before each dial with "ip:port".
  void OnDialForTest(std::function<void(const std::string&)> fn);

 private:
  mutable std::mutex mu_;
  mutable int open_ = 0;
  mutable int max_open_ = 0;
  mutable int dials_ = 0;
  mutable std::vector<std::string> refused_;
  std::function<void(const std::string&)> on_dial_;
};

// A TCP socket listening on ip:port (IPv4) that never accepts: the kernel
// completes the handshake, and TLS then waits for ever. The caller closes it.
Result<int> SilentListener(const std::string& ip, int port);

// Whether ip is in 127.0.0.0/8 or is ::1.
bool IsLoopback(std::string_view ip);

// Names to addresses and addresses to PTR names from fixed tables.
class TableResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>, std::less<>> Hosts;
  std::map<std::string, std::vector<std::string>, std::less<>> PTR;

  Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view name) const override;
  Result<std::vector<std::string>> LookupAddr(const base::Context& ctx, std::string_view ip,
                                              base::Duration timeout) const override;
};

}  // namespace quorvane::netscan
