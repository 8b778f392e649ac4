#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "console.h"

namespace quorvane::servercmd {

bool portTaken(std::string_view host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string node(host);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(node.empty() ? nullptr : node.c_str(), service.c_str(), &hints, &found) != 0) return true;
  bool taken = true;
  for (addrinfo* a = found; a != nullptr && taken; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // As a server would listen: a port in TIME_WAIT is free, a listening one is not.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    taken = ::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1) != 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return taken;
}

}  // namespace quorvane::servercmd
