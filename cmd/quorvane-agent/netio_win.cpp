// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <memory>

#include "base/hostport.h"
#include "base/wintext.h"
#include "hostname/adapters_win.h"
#include "netio.h"
#include "netio_internal.h"

namespace quorvane::agentcmd {
namespace {

using steady = std::chrono::steady_clock;

constexpr auto kProbeTimeout = std::chrono::seconds(2);

// Winsock is started once for the process and never stopped: other
// threads may still be using sockets while it ends.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string SocketErrorText(int code) { return base::WinErrorText(static_cast<unsigned long>(code)); }

struct socketCloser {
  SOCKET s = INVALID_SOCKET;
  ~socketCloser() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

Result<void> waitHandle(const base::Context& ctx, SOCKET s, short events, steady::time_point deadline) {
  for (;;) {
    QV_RETURN_IF_ERROR(ctx.Check());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return Error("i/o timeout");
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    int n = ::WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (n == SOCKET_ERROR) return Error("poll: " + SocketErrorText(::WSAGetLastError()));
    // A refused connection shows as an error event, not as writable.
    if (n > 0) return Ok();
  }
}

}  // namespace

tcpConn::~tcpConn() {
  if (Open()) ::closesocket(static_cast<SOCKET>(handle_));
}

bool tcpConn::Open() const { return static_cast<SOCKET>(handle_) != INVALID_SOCKET && handle_ != -1; }

Result<void> dialTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                     steady::time_point deadline, tcpConn& out) {
  if (!winsockReady()) return Error("start winsock: " + SocketErrorText(::WSAGetLastError()));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error("lookup " + host + ": " + SocketErrorText(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Error last("no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    socketCloser s{::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
    if (s.s == INVALID_SOCKET) {
      last = Error("socket: " + SocketErrorText(::WSAGetLastError()));
      continue;
    }
    u_long nonblocking = 1;
    if (::ioctlsocket(s.s, FIONBIO, &nonblocking) != 0) {
      last = Error("socket: " + SocketErrorText(::WSAGetLastError()));
      continue;
    }
    if (::connect(s.s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
      last = Error(SocketErrorText(::WSAGetLastError()));
      continue;
    }
    if (auto w = waitHandle(ctx, s.s, POLLOUT, deadline); !w) {
      if (ctx.Done()) return w;
      last = std::move(w).error();
      continue;
    }
    int soerr = 0;
    int len = sizeof soerr;
    ::getsockopt(s.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    if (soerr != 0) {
      last = Error(SocketErrorText(soerr));
      continue;
    }
    if (out.Open()) ::closesocket(static_cast<SOCKET>(out.handle_));
    out.handle_ = static_cast<std::intptr_t>(std::exchange(s.s, INVALID_SOCKET));
    return Ok();
  }
  return last;
}

Result<void> waitSocket(const base::Context& ctx, const tcpConn& conn, bool for_read, steady::time_point deadline) {
  return waitHandle(ctx, static_cast<SOCKET>(conn.Fd()), for_read ? POLLRDNORM : POLLWRNORM, deadline);
}

std::optional<std::string> probeLocal(std::string_view host_port) {
  if (!winsockReady()) return std::nullopt;
  auto hp = base::SplitHostPort(host_port);
  if (!hp) return std::nullopt;
  auto addr = resolveWithin(hp->Host, hp->Port, kProbeTimeout);
  if (!addr) return std::nullopt;
  socketCloser s{::WSASocketW(addr->Family, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)};
  if (s.s == INVALID_SOCKET) return std::nullopt;
  // Connecting a datagram socket sends nothing; it only picks the route.
  if (::connect(s.s, addr->Addr(), addr->Len) != 0) return std::nullopt;
  sockaddr_storage local{};
  int n = sizeof local;
  if (::getsockname(s.s, reinterpret_cast<sockaddr*>(&local), &n) != 0) return std::nullopt;
  std::string text = addrText(reinterpret_cast<const sockaddr*>(&local));
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<interfaceAddr> listInterfaces() {
  std::vector<interfaceAddr> out;
  for (auto& a : hostname::ListAdapterAddresses()) {
    out.push_back({.Name = std::move(a.Adapter), .Up = a.Up, .Loopback = a.Loopback, .Addr = std::move(a.Addr)});
  }
  return out;
}

}  // namespace quorvane::agentcmd
