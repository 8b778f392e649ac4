#include "sshrun/sshrun.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/hostport.h"
#include "sshrun/wake_fd.h"

namespace quorvane::sshrun {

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

}  // namespace quorvane::sshrun
