#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/file.h"
#include "sshrun/wake_fd.h"

namespace quorvane::sshrun {

int PollSockets(pollfd* fds, unsigned count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }

bool WouldRetry() { return errno == EINTR; }

std::string LastSocketErrorText() { return base::ErrnoText(errno); }

void CloseSocket(socket_t fd) { ::close(fd); }

std::string LookupErrorText(int rc) { return rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc); }

Result<WakeFD> WakeFD::Make() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Error("ssh: eventfd: " + base::ErrnoText(errno));
  return WakeFD(fd);
}

WakeFD::WakeFD(WakeFD&& o) noexcept : fd_(std::exchange(o.fd_, SSH_INVALID_SOCKET)) {}

WakeFD::~WakeFD() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFD::Notify(socket_t fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void WakeFD::Drain(socket_t fd) {
  std::uint64_t v = 0;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

}  // namespace quorvane::sshrun
