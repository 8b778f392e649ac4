#pragma once

// Which of this host's addresses the system sends from towards a target.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::hostname {

// The local address of a UDP socket connected to the IPv4 address target on
// port; connecting only picks the route, nothing is sent. Raw bytes (4 for
// IPv4); nullopt when target is no IPv4 address or there is no route.
std::optional<std::vector<std::uint8_t>> RoutedLocalAddress(std::string_view target, std::uint16_t port);

}  // namespace quorvane::hostname
