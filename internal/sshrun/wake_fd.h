#pragma once

// Included by sshrun/*.cpp only.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/error.h"
#include "base/file.h"

namespace quorvane::sshrun {

// An eventfd that other threads raise to wake a thread blocked in poll.
class WakeFD {
 public:
  static Result<WakeFD> Make() {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return Error("ssh: eventfd: " + base::ErrnoText(errno));
    return WakeFD(fd);
  }
  WakeFD(WakeFD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  WakeFD& operator=(WakeFD&&) = delete;
  WakeFD(const WakeFD&) = delete;
  ~WakeFD() {
    if (fd_ >= 0) ::close(fd_);
  }

  int Get() const { return fd_; }
  // Safe from any thread, also from a context's done callback.
  void Notify() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t v = 0;
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
  }

 private:
  explicit WakeFD(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvane::sshrun
