#pragma once

// Shared by netio's files only.

#include <array>
#include <chrono>
#include <optional>
#include <string>

struct sockaddr;

namespace quorvane::agentcmd {

// A socket address as getaddrinfo gives it, in storage of sockaddr_storage's
// size and alignment.
struct resolvedAddr {
  alignas(8) std::array<unsigned char, 128> Storage{};
  int Len = 0;
  int Family = 0;
  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(Storage.data()); }
};

// The first datagram address of host:port, or nothing once limit has
// passed. The resolver cannot be interrupted, so a slow lookup finishes on
// its own thread. On Windows, Winsock must have been started.
std::optional<resolvedAddr> resolveWithin(const std::string& host, const std::string& port,
                                          std::chrono::milliseconds limit);

// The IPv4 or IPv6 address's text, or empty.
std::string addrText(const sockaddr* addr);

}  // namespace quorvane::agentcmd
