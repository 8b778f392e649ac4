#include "hostname/route.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quorvane::hostname {

std::optional<std::vector<std::uint8_t>> RoutedLocalAddress(std::string_view target, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, std::string(target).c_str(), &to.sin_addr) != 1) return std::nullopt;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(&local.sin_addr);
      out = std::vector<std::uint8_t>(b, b + 4);
    }
  }
  close(fd);
  return out;
}

}  // namespace quorvane::hostname
