#pragma once

// The machine's network adapters and their addresses. Windows builds only.

#include <string>
#include <vector>

namespace quorvane::hostname {

// One IPv4 or IPv6 unicast address of an adapter.
struct AdapterAddress {
  std::string Adapter;  // the name users see, like "Ethernet 2"
  bool Up = false;
  bool Loopback = false;
  std::string Addr;  // as inet_ntop writes it
};

// Every unicast address of every adapter; empty when they cannot be listed.
std::vector<AdapterAddress> ListAdapterAddresses();

}  // namespace quorvane::hostname
