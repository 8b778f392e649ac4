#pragma once

// The addresses of this host's network interfaces.

#include <cstdint>
#include <vector>

namespace quorvane::hostname {

struct InterfaceAddress {
  std::vector<std::uint8_t> IP;  // 4 bytes for IPv4, 16 for IPv6
  bool Network = false;          // it has a netmask (a prefix on a network)
};

// Every IPv4 and IPv6 address of every interface, loopback included, in
// the system's order; empty when they cannot be listed. interfaces_unix.cpp
// reads getifaddrs, interfaces_win.cpp the adapters' unicast addresses.
std::vector<InterfaceAddress> InterfaceAddresses();

}  // namespace quorvane::hostname
