#include "scheduler/fibers.h"

#include <algorithm>

#include "scheduler/fibers_internal.h"

namespace quorvane::scheduler {

struct fiberHost::hostContext {
  hostSwitch* sys = newHostSwitch();
  hostContext() = default;
  hostContext(const hostContext&) = delete;
  hostContext& operator=(const hostContext&) = delete;
  ~hostContext() { deleteHostSwitch(sys); }
};

struct fiberHost::fiber {
  std::function<void()> task;
  fiberSwitch* sys = nullptr;
  bool done = false;
  // While suspended: what it waits for.
  base::Notifier* waiting = nullptr;
  const base::Clock* clock = nullptr;
  base::Time deadline;

  static void Run(void* self) {
    auto* f = static_cast<fiber*>(self);
    f->task();
    f->task = nullptr;
    f->done = true;
  }
};

fiberHost::fiberHost(base::Notifier& wake) : wake_(wake), host_(std::make_unique<hostContext>()) {}

fiberHost::~fiberHost() {
  for (auto& f : fibers_) f->done = true;
  reap();
}

void fiberHost::Start(std::function<void()> task) {
  auto f = std::make_unique<fiber>();
  f->task = std::move(task);
  f->sys = newFiberSwitch(*host_->sys, &fiber::Run, f.get());
  fibers_.push_back(std::move(f));
  switchTo(*fibers_.back());
  reap();
}

void fiberHost::switchTo(fiber& f) {
  running_ = &f;
  SetCurrent(this);
  enterFiber(*host_->sys, *f.sys);
  SetCurrent(nullptr);
  running_ = nullptr;
}

void fiberHost::Suspend(base::Notifier& n, const base::Clock& clock, base::Time deadline) {
  fiber& f = *running_;
  f.waiting = &n;
  f.clock = &clock;
  f.deadline = deadline;
  n.ForwardTo(&wake_);
  leaveFiber(*f.sys, *host_->sys);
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
    deleteFiberSwitch(f->sys);
    return true;
  });
  fibers_.erase(gone, fibers_.end());
}

}  // namespace quorvane::scheduler
