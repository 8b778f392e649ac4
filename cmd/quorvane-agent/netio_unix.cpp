#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/file.h"
#include "base/hostport.h"
#include "netio.h"
#include "netio_internal.h"

namespace quorvane::agentcmd {
namespace {

using steady = std::chrono::steady_clock;

constexpr auto kProbeTimeout = std::chrono::seconds(2);

struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> waitFd(const base::Context& ctx, int fd, short events, steady::time_point deadline) {
  for (;;) {
    QV_RETURN_IF_ERROR(ctx.Check());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return Error("i/o timeout");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (n < 0 && errno != EINTR) return Error("poll: " + base::ErrnoText(errno));
    if (n > 0) return Ok();
  }
}

}  // namespace

tcpConn::~tcpConn() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool tcpConn::Open() const { return handle_ >= 0; }

Result<void> dialTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                     steady::time_point deadline, tcpConn& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Error last("no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fdCloser s{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol)};
    if (s.fd < 0) {
      last = Error("socket: " + base::ErrnoText(errno));
      continue;
    }
    if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error(base::ErrnoText(errno));
      continue;
    }
    if (auto w = waitFd(ctx, s.fd, POLLOUT, deadline); !w) {
      if (ctx.Done()) return w;
      last = std::move(w).error();
      continue;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = Error(base::ErrnoText(soerr));
      continue;
    }
    if (out.handle_ >= 0) ::close(static_cast<int>(out.handle_));
    out.handle_ = std::exchange(s.fd, -1);
    return Ok();
  }
  return last;
}

Result<void> waitSocket(const base::Context& ctx, const tcpConn& conn, bool for_read, steady::time_point deadline) {
  return waitFd(ctx, conn.Fd(), for_read ? POLLIN : POLLOUT, deadline);
}

std::optional<std::string> probeLocal(std::string_view host_port) {
  auto hp = base::SplitHostPort(host_port);
  if (!hp) return std::nullopt;
  auto addr = resolveWithin(hp->Host, hp->Port, kProbeTimeout);
  if (!addr) return std::nullopt;
  fdCloser s{::socket(addr->Family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  // Connecting a datagram socket sends nothing; it only picks the route.
  if (::connect(s.fd, addr->Addr(), static_cast<socklen_t>(addr->Len)) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t n = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) return std::nullopt;
  std::string text = addrText(reinterpret_cast<const sockaddr*>(&local));
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<interfaceAddr> listInterfaces() {
  std::vector<interfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    std::string text = addrText(i->ifa_addr);
    if (text.empty()) continue;
    out.push_back({.Name = i->ifa_name, .Up = (i->ifa_flags & IFF_UP) != 0,
                   .Loopback = (i->ifa_flags & IFF_LOOPBACK) != 0, .Addr = std::move(text)});
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quorvane::agentcmd
