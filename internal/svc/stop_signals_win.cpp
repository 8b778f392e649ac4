// The stop requests of a Windows console: Ctrl+C, Ctrl+Break, the console
// window closing and the system shutting down, in place of SIGINT and
// SIGTERM. A service learns of its stop from the service manager instead,
// and a logoff is left alone: a service is sent one whenever any user logs
// off.
#include <windows.h>

#include <mutex>
#include <vector>

#include "base/wintext.h"
#include "svc/stop_signals.h"

namespace quorvane::svc {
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

// The handler ends the watches itself: nothing waits on a thread.
struct SignalWatch::Waiter {};

void BlockStopSignals() {}

void IgnoreBrokenPipes() {}

Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::unique_ptr<SignalWatch> w(new SignalWatch(std::move(ctx), std::move(cancel)));
  std::lock_guard lock(watchMutex());
  if (watches().empty() && !::SetConsoleCtrlHandler(OnConsoleStop, TRUE)) {
    return Error("watch console stop requests: " + base::LastErrorText());
  }
  watches().push_back(&w->cancel_);
  return w;
}

SignalWatch::SignalWatch(base::Context ctx, base::CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

SignalWatch::~SignalWatch() {
  std::lock_guard lock(watchMutex());
  std::erase(watches(), &cancel_);
  if (watches().empty()) ::SetConsoleCtrlHandler(OnConsoleStop, FALSE);
}

}  // namespace quorvane::svc
