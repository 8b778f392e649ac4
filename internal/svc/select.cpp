#include "base/clock.h"
#include "svc/svc.h"
#include "svc/systemd.h"

namespace quorvane::svc {
namespace {

struct platformLayer {
  std::unique_ptr<WinSystem> win;
  std::unique_ptr<Runner> runner;
};

// Never destroyed: service mode may still use it while the process ends.
platformLayer& layer() {
#if defined(_WIN32)
  static platformLayer* const l = [] {
    auto* p = new platformLayer{NewWin32System(), nullptr};
    p->runner = NewSCMRunner(*p->win, base::RealClock::Get());
    return p;
  }();
#else
  static platformLayer* const l = new platformLayer{NewUnixWinSystem(), NewSystemdRunner()};
#endif
  return *l;
}

}  // namespace

Runner& DefaultRunner() { return *layer().runner; }

WinSystem& DefaultWinSystem() { return *layer().win; }

}  // namespace quorvane::svc
