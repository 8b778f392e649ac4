#pragma once

// Helpers the renewal tests and benchmarks share: a stored local CA to issue
// from and a scheduler on a thread of its own.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "scheduler/scheduler.h"
#include "store/local_ca_repo.h"
#include "store/sealer.h"

namespace quorvane::scheduler::testing {

// A root of the local CA and the intermediate below it that issues leaves.
struct StoredCAs {
  store::LocalCA Root;
  store::LocalCA Issuing;
};

// Creates both CAs and stores them with their sealed keys.
Result<StoredCAs> StoredIssuingCA(const base::Context& ctx, const store::LocalCARepo& cas,
                                  const store::Sealer& cipher, const base::Clock& clock);

// Runs a scheduler on a thread of its own until Stop or destruction; the
// scheduler stays readable after it stopped.
class SchedulerThread {
 public:
  SchedulerThread() = default;
  SchedulerThread(const SchedulerThread&) = delete;
  SchedulerThread& operator=(const SchedulerThread&) = delete;
  ~SchedulerThread() { Stop(); }

  // Stops the one running before, if any. after_pass (may be empty) is
  // called on the scheduler's thread after every pass.
  Scheduler& Start(Deps deps, const base::Clock& clock, std::function<void()> after_pass = {});

  void Stop();

  Scheduler* Get() const { return sched_.get(); }

 private:
  std::unique_ptr<Scheduler> sched_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace quorvane::scheduler::testing
