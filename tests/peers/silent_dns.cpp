#include "peers/silent_dns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file.h"
#include "peers/peer.h"

namespace quorvane::peers {
namespace {

Result<int> BoundSocket(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("silent dns: socket: " + base::ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Error("silent dns: bind 127.0.0.1:" + std::to_string(port) + ": " + base::ErrnoText(err));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<SilentDNS>> SilentDNS::Start() {
  std::unique_ptr<SilentDNS> s(new SilentDNS());
  s->port_ = FreePort();
  QV_ASSIGN_OR_RETURN(s->udp_, BoundSocket(SOCK_DGRAM, s->port_));
  QV_ASSIGN_OR_RETURN(s->tcp_, BoundSocket(SOCK_STREAM, s->port_));
  if (::listen(s->tcp_, 64) != 0) return Error("silent dns: listen: " + base::ErrnoText(errno));
  return s;
}

bool SilentDNS::WaitForQuery(std::chrono::milliseconds limit) const {
  // Peeked at, never read: the datagram stays queued, as unanswered as before.
  pollfd p{.fd = udp_, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

SilentDNS::~SilentDNS() {
  if (udp_ >= 0) ::close(udp_);
  if (tcp_ >= 0) ::close(tcp_);
}

}  // namespace quorvane::peers
