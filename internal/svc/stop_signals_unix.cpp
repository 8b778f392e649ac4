#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

#include "base/file.h"
#include "svc/stop_signals.h"

namespace quorvane::svc {
namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Waits for a stop signal or for the watch's end; true for a signal.
bool awaitStopSignal(int signal_fd, int stop_fd) {
  pollfd fds[2] = {{.fd = signal_fd, .events = POLLIN, .revents = 0}, {.fd = stop_fd, .events = POLLIN, .revents = 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return true;
    }
  }
}

}  // namespace

// One thread waits on a signalfd for the blocked signals and on an eventfd
// that the watch's end writes.
struct SignalWatch::Waiter {
  int signal_fd;
  int stop_fd;
  std::thread thread;
};

void BlockStopSignals() {
  sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const base::Context& parent) {
  sigset_t set = stopSignalSet();
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Error("watch signals: " + base::ErrnoText(errno));
  int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    int err = errno;
    ::close(sfd);
    return Error("watch signals: " + base::ErrnoText(err));
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  std::unique_ptr<SignalWatch> w(new SignalWatch(std::move(ctx), std::move(cancel)));
  w->waiter_ = std::make_unique<Waiter>(Waiter{.signal_fd = sfd, .stop_fd = efd, .thread = {}});
  w->waiter_->thread = std::thread([raw = w.get(), sfd, efd] {
    if (awaitStopSignal(sfd, efd)) raw->cancel_();
  });
  return w;
}

SignalWatch::SignalWatch(base::Context ctx, base::CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

SignalWatch::~SignalWatch() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(waiter_->stop_fd, &one, sizeof one);
  if (waiter_->thread.joinable()) waiter_->thread.join();
  ::close(waiter_->signal_fd);
  ::close(waiter_->stop_fd);
}

}  // namespace quorvane::svc
