#include "sshrun/sshrun.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/file.h"
#include "base/hostport.h"
#include "sshrun/wake_fd.h"

namespace quorvane::sshrun {

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t RoundedSeconds(std::chrono::nanoseconds limit) {
  return std::llround(std::chrono::duration<double>(limit).count());
}

namespace {

// Connects one address, waiting on the wake fd (the context's end) and the deadline.
Result<Conn> DialOne(const base::Context& ctx, const WakeFD& wake, const addrinfo& ai, std::string_view address) {
  const std::string what = "dial tcp " + std::string(address);
  Conn c(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (c.Get() < 0) return Error(what + ": socket: " + base::ErrnoText(errno));
  if (::connect(c.Get(), ai.ai_addr, ai.ai_addrlen) != 0 && errno != EINPROGRESS) {
    return Error(what + ": connect: " + base::ErrnoText(errno));
  }
  while (true) {
    if (ctx.Done()) return *ctx.Err();
    pollfd fds[2] = {{c.Get(), POLLOUT, 0}, {wake.Get(), POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) return Error(what + ": poll: " + base::ErrnoText(errno));
    if (n > 0 && fds[0].revents != 0) break;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(c.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return Error(what + ": connect: " + base::ErrnoText(soerr));
  // Commands go out as small packets that wait for their answers.
  int one = 1;
  ::setsockopt(c.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

}  // namespace

Result<Conn> Dial(const base::Context& ctx, std::string_view address, std::chrono::nanoseconds timeout) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return Wrap("dial tcp", hp.error());
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
  QV_ASSIGN_OR_RETURN(WakeFD wake, WakeFD::Make());
  auto reg = dctx.OnDone([&wake] { wake.Notify(); });

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(hp->Host.empty() ? nullptr : hp->Host.c_str(), hp->Port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc);
    return Error("dial tcp: lookup " + hp->Host + ": " + why);
  }
  Result<Conn> last = Error("dial tcp " + std::string(address) + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    last = DialOne(dctx, wake, *ai, address);
    if (last || dctx.Done()) break;
  }
  ::freeaddrinfo(list);
  if (!last && ctx.Done()) return *ctx.Err();
  if (!last && dctx.Done()) return Error("dial tcp " + std::string(address) + ": i/o timeout");
  return last;
}

}  // namespace quorvane::sshrun
