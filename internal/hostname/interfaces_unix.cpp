#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "hostname/interfaces.h"

namespace quorvane::hostname {
namespace {

std::vector<std::uint8_t> bytesOf(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

std::vector<InterfaceAddress> InterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    auto ip = bytesOf(a->ifa_addr);
    if (!ip.empty()) out.push_back({.IP = std::move(ip), .Network = a->ifa_netmask != nullptr});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace quorvane::hostname
