// Dialing over Winsock; the wait watches the socket and the wake socket
// together, as on Unix.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/hostport.h"
#include "base/wintext.h"
#include "sshrun/sshrun.h"
#include "sshrun/wake_fd.h"

namespace quorvane::sshrun {

Result<Conn> DialOne(const base::Context& ctx, const WakeFD& wake, const addrinfo& ai, std::string_view address) {
  const std::string what = "dial tcp " + std::string(address);
  SOCKET s = ::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
  if (s == INVALID_SOCKET) return Error(what + ": socket: " + SocketText(::WSAGetLastError()));
  Conn c(static_cast<int>(s));
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
    return Error(what + ": connect: " + SocketText(::WSAGetLastError()));
  }
  while (true) {
    if (ctx.Done()) return *ctx.Err();
    pollfd fds[2] = {{s, POLLOUT, 0}, {wake.Get(), POLLIN, 0}};
    int n = PollSockets(fds, 2, 1000);
    if (n < 0 && !WouldRetry()) return Error(what + ": poll: " + LastSocketErrorText());
    if (n > 0 && fds[0].revents != 0) break;
  }
  int soerr = 0;
  int len = sizeof soerr;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
  if (soerr != 0) return Error(what + ": connect: " + SocketText(soerr));
  // Commands go out as small packets that wait for their answers.
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return c;
}

}  // namespace quorvane::sshrun
