#pragma once

// Renewals as fibers: one thread runs many renewals, each on a stack of its
// own, and a renewal that pauses (base::Pause: polling its CA, waiting for
// DNS records) gives the thread to the others until its wait ends. So the
// renewals under way are not bounded by the threads, while the threads are.
// Included by scheduler/*.cpp only.

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/wake.h"

namespace quorvane::scheduler {

class fiberHost final : public base::PauseHost {
 public:
  // wake: the notifier the host sleeps on; whoever has work for it signals it.
  explicit fiberHost(base::Notifier& wake);
  ~fiberHost() override;
  fiberHost(const fiberHost&) = delete;
  fiberHost& operator=(const fiberHost&) = delete;

  // Runs task as a new fiber until it pauses or returns.
  void Start(std::function<void()> task);
  // Fibers started and not yet returned.
  int Live() const { return static_cast<int>(fibers_.size()); }
  // Resumes every fiber whose wait has ended; when none had, sleeps until
  // one's wait ends or wake is signalled. Call with Live() above zero.
  void Step();

  void Suspend(base::Notifier& n, const base::Clock& clock, base::Time deadline) override;

  struct fiber;

 private:
  void switchTo(fiber& f);
  void reap();

  std::vector<std::unique_ptr<fiber>> fibers_;
  fiber* running_ = nullptr;
  base::Notifier& wake_;
  struct hostContext;
  std::unique_ptr<hostContext> host_;
};

}  // namespace quorvane::scheduler
