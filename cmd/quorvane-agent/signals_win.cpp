// The stop requests of a Windows console: Ctrl+C, Ctrl+Break, the console
// window closing and the session ending, in place of SIGINT and SIGTERM. A
// service learns of its stop from the service manager instead.
#include <windows.h>

#include <mutex>
#include <vector>

#include "../quorvane-server/signals.h"
#include "base/wintext.h"

namespace quorvane::servercmd {
namespace {

// The watches the handler ends. Windows runs the handler on a thread of
// its own, so it reaches them under the lock.
std::mutex& watchMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<base::CancelFunc*>& watches() {
  static std::vector<base::CancelFunc*> list;
  return list;
}

BOOL WINAPI OnConsoleStop(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(watchMutex());
      for (auto* cancel : watches()) (*cancel)();
      return watches().empty() ? FALSE : TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void BlockStopSignals() {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::unique_ptr<SignalWatch> w(new SignalWatch(std::move(ctx), std::move(cancel), -1, -1));
  std::lock_guard lock(watchMutex());
  if (watches().empty() && !::SetConsoleCtrlHandler(OnConsoleStop, TRUE)) {
    return Error("watch console stop requests: " + base::LastErrorText());
  }
  watches().push_back(&w->cancel_);
  return w;
}

SignalWatch::SignalWatch(base::Context ctx, base::CancelFunc cancel, int signal_fd, int stop_fd)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), signal_fd_(signal_fd), stop_fd_(stop_fd) {}

SignalWatch::~SignalWatch() {
  std::lock_guard lock(watchMutex());
  std::erase(watches(), &cancel_);
  if (watches().empty()) ::SetConsoleCtrlHandler(OnConsoleStop, FALSE);
}

void SignalWatch::Wait() {}

}  // namespace quorvane::servercmd
