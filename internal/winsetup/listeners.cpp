#include <algorithm>
#include <cstring>

#include "winsetup/machine_layers.h"

namespace quorvane::winsetup {
namespace {

std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;  // the tables are in the machine's order, little-endian on Windows
}

}  // namespace

std::vector<std::uint32_t> listenersIn(std::span<const std::uint8_t> table, IPFamily family, int port) {
  const std::size_t row = family == IPFamily::IPv4 ? 24 : 56;
  const std::size_t port_at = family == IPFamily::IPv4 ? 8 : 20;
  const std::size_t pid_at = family == IPFamily::IPv4 ? 20 : 52;
  std::vector<std::uint32_t> ids;
  if (table.size() < 4 || port <= 0 || port > 65535) return ids;
  const std::uint32_t rows = readU32(table, 0);
  const std::size_t room = (table.size() - 4) / row;
  const std::size_t count = std::min<std::size_t>(rows, room);
  for (std::size_t i = 0; i < count; i++) {
    const std::size_t start = 4 + i * row;
    // The low 16 bits hold the port in network order.
    const std::uint32_t field = readU32(table, start + port_at);
    const int local = static_cast<int>(((field & 0xff) << 8) | ((field >> 8) & 0xff));
    if (local != port) continue;
    const std::uint32_t pid = readU32(table, start + pid_at);
    if (std::find(ids.begin(), ids.end(), pid) == ids.end()) ids.push_back(pid);
  }
  return ids;
}

}  // namespace quorvane::winsetup
