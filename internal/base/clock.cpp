#include "base/clock.h"

#include <utility>

#include <algorithm>

namespace quorvane::base {

void Notifier::Signal() {
  // Notified under the lock: a waiter that wakes may destroy the notifier
  // as soon as it can take the lock again.
  std::lock_guard lock(mu_);
  signalled_ = true;
  cv_.notify_all();
  if (forward_ != nullptr) forward_->Signal();
}

bool Notifier::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(signalled_, false);
}

void Notifier::ForwardTo(Notifier* other) {
  std::lock_guard lock(mu_);
  forward_ = other;
}

void Notifier::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return signalled_; });
  signalled_ = false;
}

bool Notifier::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  bool got = cv_.wait_until(lock, deadline, [&] { return signalled_; });
  signalled_ = false;
  return got;
}

Time RealClock::Now() const { return std::chrono::system_clock::now(); }

void RealClock::SleepUntil(Notifier& n, Time deadline) const {
  auto left = deadline - std::chrono::system_clock::now();
  if (left <= Duration::zero()) return;
  n.WaitUntil(std::chrono::steady_clock::now() + left);
}

const RealClock& RealClock::Get() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::SleepUntil(Notifier& n, Time deadline) const {
  {
    std::lock_guard lock(mu_);
    if (now_ >= deadline) return;
    sleepers_.insert_or_assign(&n, deadline);
    autoAdvanceLocked();
  }
  changed_.notify_all();
  n.Wait();
  {
    std::lock_guard lock(mu_);
    sleepers_.erase(&n);
  }
  changed_.notify_all();
}

// Sleepers are signalled under the clock's lock: one that leaves takes the
// lock to sign off, so its notifier still exists while it is signalled.
void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<Time::duration>(d);
  for (auto& [n, deadline] : sleepers_) n->Signal();
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
  for (auto& [n, deadline] : sleepers_) n->Signal();
}

void FakeClock::AutoAdvance(int sleepers) {
  std::lock_guard lock(mu_);
  auto_advance_ = sleepers;
  autoAdvanceLocked();
}

// Only the sleepers that are due are woken: one woken early would look, for
// a moment, as if it were still asleep, and move the clock on too soon.
void FakeClock::autoAdvanceLocked() const {
  if (auto_advance_ <= 0 || static_cast<int>(sleepers_.size()) < auto_advance_) return;
  Time earliest = Time::max();
  for (const auto& [n, deadline] : sleepers_) earliest = std::min(earliest, deadline);
  if (earliest > now_) now_ = earliest;
  for (const auto& [n, deadline] : sleepers_) {
    if (deadline <= now_) n->Signal();
  }
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(sleepers_.size());
}

std::optional<Time> FakeClock::EarliestDeadline() const {
  std::lock_guard lock(mu_);
  std::optional<Time> earliest;
  for (const auto& [n, deadline] : sleepers_) {
    if (!earliest || deadline < *earliest) earliest = deadline;
  }
  return earliest;
}

}  // namespace quorvane::base
