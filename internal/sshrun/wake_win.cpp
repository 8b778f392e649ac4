#include <winsock2.h>
#include <ws2tcpip.h>

#include <utility>

#include "base/wintext.h"
#include "sshrun/wake_fd.h"

namespace quorvane::sshrun {
namespace {

// Winsock is started once per process and stays up for its life.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

std::string SocketText(int code) { return base::WinErrorText(static_cast<unsigned long>(code)); }

int PollSockets(pollfd* fds, unsigned count, int timeout_ms) { return ::WSAPoll(fds, count, timeout_ms); }

bool WouldRetry() { return ::WSAGetLastError() == WSAEINTR; }

std::string LastSocketErrorText() { return SocketText(::WSAGetLastError()); }

void CloseSocket(socket_t fd) { ::closesocket(fd); }

std::string LookupErrorText(int rc) { return SocketText(rc); }

Result<WakeFD> WakeFD::Make() {
  if (!WinsockReady()) return Error("ssh: WSAStartup failed");
  // Windows has no eventfd, and its poll takes sockets only: a datagram
  // socket bound to the loopback and connected to itself stands in.
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Error("ssh: wake socket: " + LastSocketErrorText());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonblocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    Error err("ssh: wake socket: " + LastSocketErrorText());
    ::closesocket(s);
    return err;
  }
  return WakeFD(s);
}

WakeFD::WakeFD(WakeFD&& o) noexcept : fd_(std::exchange(o.fd_, SSH_INVALID_SOCKET)) {}

WakeFD::~WakeFD() {
  if (fd_ != SSH_INVALID_SOCKET) ::closesocket(fd_);
}

void WakeFD::Notify(socket_t fd) {
  const char one = 1;
  ::send(fd, &one, 1, 0);
}

void WakeFD::Drain(socket_t fd) {
  char buf[64];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace quorvane::sshrun
