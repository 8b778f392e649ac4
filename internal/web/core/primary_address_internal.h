#pragma once

// The address by which this host reaches other networks, as the agent pages
// and the server's own deployment rows show it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::web {

// One address of the host's interfaces: its raw bytes (4, or 16 for IPv6)
// and whether the system gave it as an interface network address.
struct interfaceAddress {
  std::vector<std::uint8_t> IP;
  bool Network = true;
};

// The system calls behind primaryAddress, replaceable in tests.
class addressSource {
 public:
  virtual ~addressSource() = default;
  // The address the system sends from towards 192.0.2.1 port 9, as raw
  // bytes; nullopt when there is no route.
  virtual std::optional<std::vector<std::uint8_t>> routedLocalAddress() = 0;
  // The host's interface addresses in the order the system lists them.
  virtual std::vector<interfaceAddress> interfaceAddresses() = 0;
};

// The rules: the routed local address unless it is loopback or unspecified,
// else the first IPv4 (or IPv4-mapped) interface network address that is not
// loopback, else "".
std::string primaryAddressFrom(addressSource& source);

// primaryAddressFrom over the system, computed once per process on first use.
const std::string& primaryAddress();

}  // namespace quorvane::web
