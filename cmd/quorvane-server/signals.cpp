#include "signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/file.h"

namespace quorvane::servercmd {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const base::Context& parent) {
  sigset_t set = StopSignals();
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Error("watch signals: " + base::ErrnoText(errno));
  int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    int err = errno;
    ::close(sfd);
    return Error("watch signals: " + base::ErrnoText(err));
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  std::unique_ptr<SignalWatch> w(new SignalWatch(std::move(ctx), std::move(cancel), sfd, efd));
  w->thread_ = std::thread([raw = w.get()] { raw->Wait(); });
  return w;
}

SignalWatch::SignalWatch(base::Context ctx, base::CancelFunc cancel, int signal_fd, int stop_fd)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), signal_fd_(signal_fd), stop_fd_(stop_fd) {}

SignalWatch::~SignalWatch() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(signal_fd_);
  ::close(stop_fd_);
}

void SignalWatch::Wait() {
  pollfd fds[2] = {{.fd = signal_fd_, .events = POLLIN, .revents = 0}, {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        cancel_();
        return;
      }
    }
  }
}

}  // namespace quorvane::servercmd
