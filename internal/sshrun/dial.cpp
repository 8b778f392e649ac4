#include <cmath>
#include <utility>

#include "base/hostport.h"
#include "sshrun/sshrun.h"
#include "sshrun/wake_fd.h"

namespace quorvane::sshrun {

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) CloseSocket(static_cast<socket_t>(fd_));
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) CloseSocket(static_cast<socket_t>(fd_));
}

std::int64_t RoundedSeconds(std::chrono::nanoseconds limit) {
  return std::llround(std::chrono::duration<double>(limit).count());
}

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
  if (rc != 0) return Error("dial tcp: lookup " + hp->Host + ": " + LookupErrorText(rc));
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
