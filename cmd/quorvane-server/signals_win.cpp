#include <windows.h>

#include <atomic>
#include <cstdint>

#include "base/wintext.h"
#include "signals.h"

// Windows has no SIGINT or SIGTERM to block: Ctrl+C, Ctrl+Break, closing the
// console window and the end of the session reach the program through its
// console control handler, on a thread of the system's. The service's stop
// comes through the service manager (svc).
namespace quorvane::servercmd {
namespace {

// The event the handler sets; one watch at a time, as there is one process.
std::atomic<HANDLE> stop_requested{nullptr};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (HANDLE e = stop_requested.load()) {
        ::SetEvent(e);
        return TRUE;
      }
      return FALSE;
    default: return FALSE;
  }
}

}  // namespace

void BlockStopSignals() {}

void IgnoreBrokenPipes() {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const base::Context& parent) {
  HANDLE requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (requested == nullptr || stop == nullptr) {
    const std::string why = base::LastErrorText();
    if (requested != nullptr) ::CloseHandle(requested);
    if (stop != nullptr) ::CloseHandle(stop);
    return Error("watch console events: " + why);
  }
  stop_requested.store(requested);
  if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    const std::string why = base::LastErrorText();
    stop_requested.store(nullptr);
    ::CloseHandle(requested);
    ::CloseHandle(stop);
    return Error("watch console events: " + why);
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  // The descriptors of the POSIX form hold the two event handles here.
  std::unique_ptr<SignalWatch> w(new SignalWatch(std::move(ctx), std::move(cancel),
                                                 static_cast<int>(reinterpret_cast<std::intptr_t>(requested)),
                                                 static_cast<int>(reinterpret_cast<std::intptr_t>(stop))));
  w->thread_ = std::thread([raw = w.get()] { raw->Wait(); });
  return w;
}

SignalWatch::SignalWatch(base::Context ctx, base::CancelFunc cancel, int signal_fd, int stop_fd)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), signal_fd_(signal_fd), stop_fd_(stop_fd) {}

namespace {
HANDLE handleOf(int value) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value)); }
}  // namespace

SignalWatch::~SignalWatch() {
  ::SetEvent(handleOf(stop_fd_));
  if (thread_.joinable()) thread_.join();
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  stop_requested.store(nullptr);
  ::CloseHandle(handleOf(signal_fd_));
  ::CloseHandle(handleOf(stop_fd_));
}

void SignalWatch::Wait() {
  const HANDLE events[2] = {handleOf(signal_fd_), handleOf(stop_fd_)};
  if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) cancel_();
}

}  // namespace quorvane::servercmd
