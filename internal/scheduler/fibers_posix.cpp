#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "scheduler/fibers_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QV_FIBER_ASAN 1
#else
#define QV_FIBER_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define QV_FIBER_TSAN 1
#else
#define QV_FIBER_TSAN 0
#endif

namespace quorvane::scheduler {
namespace {

// Reserved, not committed: a renewal touches a small part of it (TLS,
// JSON, DNS). The sanitizers' frames are several times larger.
constexpr std::size_t kStackSize = (QV_FIBER_ASAN || QV_FIBER_TSAN) ? (8u << 20) : (1u << 20);

}  // namespace

struct hostSwitch {
  ucontext_t ctx{};
  // The thread's own stack, as the sanitizer needs it to switch back.
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
  void* tsan = nullptr;
};

struct fiberSwitch {
  hostSwitch* host = nullptr;
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
  ucontext_t ctx{};
  void* mapping = nullptr;
  std::size_t mapped = 0;
  char* stack = nullptr;
  void* fake_stack = nullptr;
  void* tsan = nullptr;

  // The fiber's first frame; the pointer comes in two halves, as makecontext
  // passes ints.
  static void Start(unsigned hi, unsigned lo) {
    auto* f = reinterpret_cast<fiberSwitch*>((static_cast<std::uintptr_t>(hi) << 32) | static_cast<std::uintptr_t>(lo));
    hostSwitch& h = *f->host;
#if QV_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &h.stack_bottom, &h.stack_size);
#endif
    f->entry(f->arg);
#if QV_FIBER_ASAN
    __sanitizer_start_switch_fiber(nullptr, h.stack_bottom, h.stack_size);
#endif
#if QV_FIBER_TSAN
    __tsan_switch_to_fiber(h.tsan, 0);
#endif
    setcontext(&h.ctx);
    std::abort();  // setcontext does not return
  }
};

hostSwitch* newHostSwitch() {
  auto* h = new hostSwitch;
#if QV_FIBER_TSAN
  h->tsan = __tsan_get_current_fiber();
#endif
  return h;
}

void deleteHostSwitch(hostSwitch* h) { delete h; }

fiberSwitch* newFiberSwitch(hostSwitch& host, void (*entry)(void*), void* arg) {
  auto* f = new fiberSwitch{.host = &host, .entry = entry, .arg = arg};
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  f->mapped = kStackSize + page;
  f->mapping = ::mmap(nullptr, f->mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
  if (f->mapping == MAP_FAILED) std::abort();
  // The lowest page stays unmapped for access: an overflow faults instead of
  // writing into whatever lies below.
  ::mprotect(f->mapping, page, PROT_NONE);
  f->stack = static_cast<char*>(f->mapping) + page;
  getcontext(&f->ctx);
  f->ctx.uc_stack.ss_sp = f->stack;
  f->ctx.uc_stack.ss_size = kStackSize;
  f->ctx.uc_link = nullptr;
  auto bits = reinterpret_cast<std::uintptr_t>(f);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-cstyle-cast): makecontext's own signature
  makecontext(&f->ctx, reinterpret_cast<void (*)()>(&fiberSwitch::Start), 2, static_cast<unsigned>(bits >> 32),
              static_cast<unsigned>(bits & 0xffffffffu));
#if QV_FIBER_TSAN
  f->tsan = __tsan_create_fiber(0);
#endif
  return f;
}

void deleteFiberSwitch(fiberSwitch* f) {
#if QV_FIBER_TSAN
  __tsan_destroy_fiber(f->tsan);
#endif
  ::munmap(f->mapping, f->mapped);
  delete f;
}

void enterFiber(hostSwitch& host, fiberSwitch& f) {
#if QV_FIBER_ASAN
  __sanitizer_start_switch_fiber(&host.fake_stack, f.stack, kStackSize);
#endif
#if QV_FIBER_TSAN
  __tsan_switch_to_fiber(f.tsan, 0);
#endif
  swapcontext(&host.ctx, &f.ctx);
#if QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(host.fake_stack, nullptr, nullptr);
#endif
}

void leaveFiber(fiberSwitch& f, hostSwitch& host) {
#if QV_FIBER_ASAN
  __sanitizer_start_switch_fiber(&f.fake_stack, host.stack_bottom, host.stack_size);
#endif
#if QV_FIBER_TSAN
  __tsan_switch_to_fiber(host.tsan, 0);
#endif
  swapcontext(&f.ctx, &host.ctx);
#if QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f.fake_stack, &host.stack_bottom, &host.stack_size);
#endif
}

}  // namespace quorvane::scheduler
