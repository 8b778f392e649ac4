#include "base/wake.h"

namespace quorvane::base {

void Wake::Notify() {
  pending_.store(true);
  std::lock_guard lock(mu_);
  for (auto* n : subscribers_) n->Signal();
}

bool Wake::Take() { return pending_.exchange(false); }

void Wake::Subscribe(Notifier* n) {
  std::lock_guard lock(mu_);
  subscribers_.insert(n);
}

void Wake::Unsubscribe(Notifier* n) {
  std::lock_guard lock(mu_);
  subscribers_.erase(n);
}

namespace {

thread_local PauseHost* current_host = nullptr;

WaitOutcome waitUntil(const Context& ctx, const Clock& clock, Time deadline, Wake* wake, bool pausable) {
  Notifier n;
  auto reg = ctx.OnDone([&n] { n.Signal(); });
  if (wake) wake->Subscribe(&n);
  WaitOutcome out;
  while (true) {
    if (ctx.Done()) {
      out = WaitOutcome::Done;
      break;
    }
    if (wake && wake->Take()) {
      out = WaitOutcome::Woken;
      break;
    }
    if (clock.Now() >= deadline) {
      out = WaitOutcome::Elapsed;
      break;
    }
    if (pausable) {
      PauseUntil(n, clock, deadline);
    } else {
      clock.SleepUntil(n, deadline);
    }
  }
  if (wake) wake->Unsubscribe(&n);
  reg.Reset();
  return out;
}

}  // namespace

WaitOutcome WaitUntil(const Context& ctx, const Clock& clock, Time deadline, Wake* wake) {
  return waitUntil(ctx, clock, deadline, wake, false);
}

bool Sleep(const Context& ctx, const Clock& clock, Duration d) {
  return WaitUntil(ctx, clock, clock.Now() + std::chrono::duration_cast<Time::duration>(d)) !=
         WaitOutcome::Done;
}

PauseHost* PauseHost::Current() { return current_host; }

void PauseHost::SetCurrent(PauseHost* host) { current_host = host; }

void PauseUntil(Notifier& n, const Clock& clock, Time deadline) {
  if (PauseHost* host = PauseHost::Current()) {
    host->Suspend(n, clock, deadline);
  } else {
    clock.SleepUntil(n, deadline);
  }
}

bool Pause(const Context& ctx, const Clock& clock, Duration d) {
  return waitUntil(ctx, clock, clock.Now() + std::chrono::duration_cast<Time::duration>(d), nullptr, true) !=
         WaitOutcome::Done;
}

void Every(const Context& ctx, const Clock& clock, Duration interval, Wake* wake,
           const std::function<void(const Context&)>& fn, EveryOptions options) {
  if (options.RunAtStart) {
    if (ctx.Done()) return;
    fn(ctx);
  }
  Duration wait = options.RunAtStart ? interval : options.FirstDelay.value_or(interval);
  while (!ctx.Done()) {
    auto deadline = clock.Now() + std::chrono::duration_cast<Time::duration>(wait);
    if (WaitUntil(ctx, clock, deadline, wake) == WaitOutcome::Done) return;
    fn(ctx);
    wait = interval;
  }
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(fn));
}

void TaskGroup::Wait() {
  while (true) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& t : batch) t.join();
  }
}

}  // namespace quorvane::base
