#include "scheduler/fibers.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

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

struct fiberHost::hostContext {
  ucontext_t ctx{};
  // The thread's own stack, as the sanitizer needs it to switch back.
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;
  void* tsan = nullptr;
};

struct fiberHost::fiber {
  fiberHost* host = nullptr;
  std::function<void()> task;
  ucontext_t ctx{};
  void* mapping = nullptr;
  std::size_t mapped = 0;
  char* stack = nullptr;
  bool done = false;
  // While suspended: what it waits for.
  base::Notifier* waiting = nullptr;
  const base::Clock* clock = nullptr;
  base::Time deadline;
  void* fake_stack = nullptr;
  void* tsan = nullptr;

  // The fiber's first frame; the pointer comes in two halves, as makecontext
  // passes ints.
  static void Entry(unsigned hi, unsigned lo) {
    auto* f = reinterpret_cast<fiber*>((static_cast<std::uintptr_t>(hi) << 32) | static_cast<std::uintptr_t>(lo));
    hostContext& h = *f->host->host_;
#if QV_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &h.stack_bottom, &h.stack_size);
#endif
    f->task();
    f->task = nullptr;
    f->done = true;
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

fiberHost::fiberHost(base::Notifier& wake) : wake_(wake), host_(std::make_unique<hostContext>()) {
#if QV_FIBER_TSAN
  host_->tsan = __tsan_get_current_fiber();
#endif
}

fiberHost::~fiberHost() {
  for (auto& f : fibers_) f->done = true;
  reap();
}

void fiberHost::Start(std::function<void()> task) {
  auto f = std::make_unique<fiber>();
  f->host = this;
  f->task = std::move(task);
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
  auto bits = reinterpret_cast<std::uintptr_t>(f.get());
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-cstyle-cast): makecontext's own signature
  makecontext(&f->ctx, reinterpret_cast<void (*)()>(&fiber::Entry), 2, static_cast<unsigned>(bits >> 32),
              static_cast<unsigned>(bits & 0xffffffffu));
#if QV_FIBER_TSAN
  f->tsan = __tsan_create_fiber(0);
#endif
  fibers_.push_back(std::move(f));
  switchTo(*fibers_.back());
  reap();
}

void fiberHost::switchTo(fiber& f) {
  running_ = &f;
  SetCurrent(this);
#if QV_FIBER_ASAN
  __sanitizer_start_switch_fiber(&host_->fake_stack, f.stack, kStackSize);
#endif
#if QV_FIBER_TSAN
  __tsan_switch_to_fiber(f.tsan, 0);
#endif
  swapcontext(&host_->ctx, &f.ctx);
#if QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(host_->fake_stack, nullptr, nullptr);
#endif
  SetCurrent(nullptr);
  running_ = nullptr;
}

void fiberHost::Suspend(base::Notifier& n, const base::Clock& clock, base::Time deadline) {
  fiber& f = *running_;
  f.waiting = &n;
  f.clock = &clock;
  f.deadline = deadline;
  n.ForwardTo(&wake_);
#if QV_FIBER_ASAN
  __sanitizer_start_switch_fiber(&f.fake_stack, host_->stack_bottom, host_->stack_size);
#endif
#if QV_FIBER_TSAN
  __tsan_switch_to_fiber(host_->tsan, 0);
#endif
  swapcontext(&f.ctx, &host_->ctx);
#if QV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f.fake_stack, &host_->stack_bottom, &host_->stack_size);
#endif
  n.ForwardTo(nullptr);
  f.waiting = nullptr;
}

void fiberHost::Step() {
  bool resumed = false;
  // Fibers start only outside Step, so the list keeps its length here.
  for (std::size_t i = 0; i < fibers_.size(); i++) {
    fiber& f = *fibers_[i];
    if (f.done || f.waiting == nullptr) continue;
    if (f.waiting->Take() || f.clock->Now() >= f.deadline) {
      switchTo(f);
      resumed = true;
    }
  }
  reap();
  if (resumed || fibers_.empty()) return;
  const fiber* first = nullptr;
  for (const auto& f : fibers_) {
    if (f->waiting != nullptr && (first == nullptr || f->deadline < first->deadline)) first = f.get();
  }
  if (first != nullptr) first->clock->SleepUntil(wake_, first->deadline);
}

void fiberHost::reap() {
  auto gone = std::remove_if(fibers_.begin(), fibers_.end(), [](const std::unique_ptr<fiber>& f) {
    if (!f->done) return false;
#if QV_FIBER_TSAN
    __tsan_destroy_fiber(f->tsan);
#endif
    ::munmap(f->mapping, f->mapped);
    return true;
  });
  fibers_.erase(gone, fibers_.end());
}

}  // namespace quorvane::scheduler
