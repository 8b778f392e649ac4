#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/sock.h"
#include "base/wintext.h"

namespace quorvane::base {
namespace {

// Winsock's codes as the errno values the callers classify, with the words
// POSIX systems give them: the system's own message table speaks the
// system's language and lacks some codes (wine's lacks them all), and the
// hints that look for "address already in use" read neither.
struct WinsockCode {
  int WSA;
  int Errno;
  const char* Text;
};
constexpr WinsockCode kWinsockCodes[] = {
    {WSAECONNREFUSED, ECONNREFUSED, "connection refused"},
    {WSAECONNRESET, ECONNRESET, "connection reset by peer"},
    {WSAECONNABORTED, ECONNABORTED, "software caused connection abort"},
    {WSAETIMEDOUT, ETIMEDOUT, "connection timed out"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "no route to host"},
    {WSAENETUNREACH, ENETUNREACH, "network is unreachable"},
    {WSAENETDOWN, ENETDOWN, "network is down"},
    {WSAEADDRINUSE, EADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "cannot assign requested address"},
    {WSAEACCES, EACCES, "permission denied"},
    {WSAEWOULDBLOCK, EWOULDBLOCK, "resource temporarily unavailable"},
    {WSAEINPROGRESS, EINPROGRESS, "operation now in progress"},
    {WSAEALREADY, EALREADY, "operation already in progress"},
    {WSAENOTCONN, ENOTCONN, "transport endpoint is not connected"},
    {WSAESHUTDOWN, EPIPE, "cannot send after transport endpoint shutdown"},
    {WSAEMSGSIZE, EMSGSIZE, "message too long"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEINVAL, EINVAL, "invalid argument"},
    {WSAEINTR, EINTR, "interrupted system call"},
    {WSAEMFILE, EMFILE, "too many open files"},
    {WSAENOBUFS, ENOBUFS, "no buffer space available"},
};

const WinsockCode* FindWinsockCode(int wsa) {
  for (const WinsockCode& c : kWinsockCodes) {
    if (c.WSA == wsa) return &c;
  }
  return nullptr;
}

int ErrnoOfWinsock(int wsa) {
  if (wsa == 0) return 0;
  const WinsockCode* c = FindWinsockCode(wsa);
  return c != nullptr ? c->Errno : EIO;
}

int chunk(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

bool StartSockets() {
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

SocketFD OpenSocket(int family, int type, int protocol, bool nonblocking) {
  if (!StartSockets()) return kNoSocket;
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long on = 1;
  if (nonblocking && ::ioctlsocket(s, FIONBIO, &on) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return kNoSocket;
  }
  return static_cast<SocketFD>(s);
}

void CloseSocket(SocketFD s) {
  if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

void ShutdownSocket(SocketFD s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }

// getaddrinfo's codes are system error codes.
std::string ResolveErrorText(int rc) { return WinErrorText(static_cast<unsigned long>(rc)); }

int SocketError() { return ErrnoOfWinsock(::WSAGetLastError()); }

std::string SocketErrorText(int code) {
  const WinsockCode* c = FindWinsockCode(code);
  return c != nullptr ? std::string(c->Text) : WinErrorText(static_cast<unsigned long>(code));
}

// A non-blocking connect reports WSAEWOULDBLOCK while it is under way.
bool ConnectInProgress(int err) { return err == EWOULDBLOCK || err == EINPROGRESS; }

int PendingSocketError(SocketFD s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return SocketError();
  }
  return ErrnoOfWinsock(err);
}

int PollSockets(SocketPoll* sockets, std::size_t n, std::chrono::milliseconds limit) {
  std::vector<WSAPOLLFD> fds(n);
  for (std::size_t i = 0; i < n; ++i) {
    fds[i] = {.fd = static_cast<SOCKET>(sockets[i].Socket), .events = sockets[i].Events, .revents = 0};
  }
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(limit.count()));
  for (std::size_t i = 0; i < n; ++i) sockets[i].Ready = fds[i].revents;
  return ready == SOCKET_ERROR ? -1 : ready;
}

SocketFD AcceptSocket(SocketFD listener, bool nonblocking) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  // An accepted socket inherits the listener's flags; it must not reach a child either.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  if (nonblocking && ::ioctlsocket(s, FIONBIO, &on) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<SocketFD>(s);
}

void ListenExclusively(SocketFD s) {
  const BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

bool OpenWake(WakeSocket& w) {
  const SocketFD s = OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, true);
  if (s == kNoSocket) return false;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof self;
  const auto sock = static_cast<SOCKET>(s);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      ::connect(sock, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    CloseSocket(s);
    return false;
  }
  w = {.Read = s, .Write = s};
  return true;
}

void FireWake(const WakeSocket& w) {
  const char c = 0;
  ::send(static_cast<SOCKET>(w.Write), &c, 1, 0);
}

void CloseWake(WakeSocket& w) {
  CloseSocket(w.Read);
  w = {};
}

long SendSocket(SocketFD s, const void* data, std::size_t n) {
  const int sent = ::send(static_cast<SOCKET>(s), static_cast<const char*>(data), chunk(n), 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

long RecvSocket(SocketFD s, void* data, std::size_t n) {
  const int got = ::recv(static_cast<SOCKET>(s), static_cast<char*>(data), chunk(n), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

}  // namespace quorvane::base
