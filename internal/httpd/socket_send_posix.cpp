#include <sys/socket.h>

#include "httpd/socket_send.h"

namespace quorvane::httpd::internal {

long SendWithoutWaiting(std::intptr_t socket, const char* data, std::size_t n) {
  return static_cast<long>(::send(static_cast<int>(socket), data, n, MSG_DONTWAIT | MSG_NOSIGNAL));
}

long SendWithoutSignal(std::intptr_t socket, const char* data, std::size_t n) {
  return static_cast<long>(::send(static_cast<int>(socket), data, n, MSG_NOSIGNAL));
}

}  // namespace quorvane::httpd::internal
