#include <windows.h>

#include <cstdlib>

#include "scheduler/fibers_internal.h"

namespace quorvane::scheduler {
namespace {

// Reserved, not committed, as on Linux; Windows keeps a guard page below it.
constexpr SIZE_T kStackSize = 1u << 20;

}  // namespace

struct hostSwitch {
  // The hosting thread as a fiber, made so at its first switch: the thread
  // that switches is the one that runs the host.
  LPVOID fiber = nullptr;
  bool converted = false;
};

struct fiberSwitch {
  hostSwitch* host = nullptr;
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
  LPVOID fiber = nullptr;

  // A fiber's routine must not return (that ends the thread): it goes back
  // to the host for good instead.
  static VOID CALLBACK Start(LPVOID self) {
    auto* f = static_cast<fiberSwitch*>(self);
    f->entry(f->arg);
    ::SwitchToFiber(f->host->fiber);
    std::abort();
  }
};

hostSwitch* newHostSwitch() { return new hostSwitch; }

void deleteHostSwitch(hostSwitch* h) {
  if (h->converted) ::ConvertFiberToThread();
  delete h;
}

fiberSwitch* newFiberSwitch(hostSwitch& host, void (*entry)(void*), void* arg) {
  auto* f = new fiberSwitch{.host = &host, .entry = entry, .arg = arg};
  f->fiber = ::CreateFiberEx(0, kStackSize, FIBER_FLAG_FLOAT_SWITCH, &fiberSwitch::Start, f);
  if (f->fiber == nullptr) std::abort();
  return f;
}

void deleteFiberSwitch(fiberSwitch* f) {
  ::DeleteFiber(f->fiber);
  delete f;
}

void enterFiber(hostSwitch& host, fiberSwitch& f) {
  if (host.fiber == nullptr) {
    if (::IsThreadAFiber()) {
      host.fiber = ::GetCurrentFiber();
    } else {
      host.fiber = ::ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH);
      if (host.fiber == nullptr) std::abort();
      host.converted = true;
    }
  }
  ::SwitchToFiber(f.fiber);
}

void leaveFiber(fiberSwitch&, hostSwitch& host) { ::SwitchToFiber(host.fiber); }

}  // namespace quorvane::scheduler
