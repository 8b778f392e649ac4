#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "base/sock.h"
#include "hostname/route.h"

namespace quorvane::hostname {

// As on Linux: connecting a UDP socket makes the stack choose the route and
// the source address; nothing is sent.
std::optional<std::vector<std::uint8_t>> RoutedLocalAddress(std::string_view target, std::uint16_t port) {
  if (!base::StartSockets()) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(target).c_str(), &to.sin_addr) != 1) return std::nullopt;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    int len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(&local.sin_addr);
      out = std::vector<std::uint8_t>(b, b + 4);
    }
  }
  ::closesocket(s);
  return out;
}

}  // namespace quorvane::hostname
