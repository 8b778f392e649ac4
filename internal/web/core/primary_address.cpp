#include "web/core/primary_address_internal.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/inet.h"
#include "hostname/interfaces.h"
#include "hostname/route.h"

namespace quorvane::web {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The IPv4 form of a 4-byte or IPv4-mapped 16-byte address.
std::optional<std::array<std::uint8_t, 4>> AsIPv4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return std::array<std::uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin())) {
    return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

bool IsLoopback(const std::vector<std::uint8_t>& ip) {
  if (auto v4 = AsIPv4(ip)) return (*v4)[0] == 127;
  if (ip.size() != 16) return false;
  return std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
}

bool IsUnspecified(const std::vector<std::uint8_t>& ip) {
  if (auto v4 = AsIPv4(ip)) return std::all_of(v4->begin(), v4->end(), [](std::uint8_t b) { return b == 0; });
  return ip.size() == 16 && std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Text(const std::vector<std::uint8_t>& ip) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (auto v4 = AsIPv4(ip)) return inet_ntop(AF_INET, v4->data(), buf.data(), buf.size()) ? buf.data() : "";
  if (ip.size() == 16) return inet_ntop(AF_INET6, ip.data(), buf.data(), buf.size()) ? buf.data() : "";
  return "";
}

class systemAddresses final : public addressSource {
 public:
  std::optional<std::vector<std::uint8_t>> routedLocalAddress() override {
    return hostname::RoutedLocalAddress("192.0.2.1", 9);
  }

  std::vector<interfaceAddress> interfaceAddresses() override {
    std::vector<interfaceAddress> out;
    for (auto& a : hostname::InterfaceAddresses()) out.push_back({.IP = std::move(a.IP), .Network = a.Network});
    return out;
  }
};

}  // namespace

std::string primaryAddressFrom(addressSource& source) {
  if (auto local = source.routedLocalAddress()) {
    if ((local->size() == 4 || local->size() == 16) && !IsLoopback(*local) && !IsUnspecified(*local)) {
      return Text(*local);
    }
  }
  for (const auto& a : source.interfaceAddresses()) {
    if (a.Network && AsIPv4(a.IP) && !IsLoopback(a.IP)) return Text(a.IP);
  }
  return "";
}

const std::string& primaryAddress() {
  static std::once_flag once;
  static std::string address;
  std::call_once(once, [] {
    systemAddresses system;
    address = primaryAddressFrom(system);
  });
  return address;
}

}  // namespace quorvane::web
