#include <winsock2.h>
#include <ws2tcpip.h>

#include "hostname/adapters_win.h"
#include "hostname/interfaces.h"

namespace quorvane::hostname {

// The adapters' unicast addresses, each on a prefix of its link.
std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  for (const auto& a : ListAdapterAddresses()) {
    std::uint8_t b[16];
    if (::inet_pton(AF_INET, a.Addr.c_str(), b) == 1) {
      out.push_back({.IP = {b, b + 4}, .Network = true});
    } else if (::inet_pton(AF_INET6, a.Addr.c_str(), b) == 1) {
      out.push_back({.IP = {b, b + 16}, .Network = true});
    }
  }
  return out;
}

}  // namespace quorvane::hostname
