#include <winsock2.h>

#include <climits>

#include "httpd/socket_send.h"

// Winsock raises no signal for a peer that has gone, and has no per-call
// flag against waiting: the socket is made non-blocking for the one call.
// Asio drives these sockets through completion ports, which that flag does
// not touch.
namespace quorvane::httpd::internal {

namespace {
int chunk(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }
}  // namespace

long SendWithoutWaiting(std::intptr_t socket, const char* data, std::size_t n) {
  const auto s = static_cast<SOCKET>(socket);
  u_long on = 1, off = 0;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return -1;
  const int sent = ::send(s, data, chunk(n), 0);
  ::ioctlsocket(s, FIONBIO, &off);
  return sent == SOCKET_ERROR ? -1 : sent;
}

long SendWithoutSignal(std::intptr_t socket, const char* data, std::size_t n) {
  const int sent = ::send(static_cast<SOCKET>(socket), data, chunk(n), 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

}  // namespace quorvane::httpd::internal
