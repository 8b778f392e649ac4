#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace quorvane::base {

// A wake channel with one slot: Notify never blocks, and any number of
// notifications before the next Take count as one. Thread-safe.
class Wake {
 public:
  void Notify();
  // Whether a notification was pending; clears it.
  bool Take();

  // Sleepers subscribe a notifier so Notify interrupts their wait.
  void Subscribe(Notifier* n);
  void Unsubscribe(Notifier* n);

 private:
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::set<Notifier*> subscribers_;
};

// Why a wait ended.
enum class WaitOutcome { Elapsed, Woken, Done };

// Waits until the clock reaches deadline, the wake (may be null) is notified,
// or the context ends, whichever is first. A pending notification counts at once.
WaitOutcome WaitUntil(const Context& ctx, const Clock& clock, Time deadline, Wake* wake = nullptr);

// Sleeps for d on clock unless the context ends first; returns false when it ended.
bool Sleep(const Context& ctx, const Clock& clock, Duration d);

// A thread that runs several tasks, each on a stack of its own: a task that
// pauses gives the thread to the others until its wait ends.
class PauseHost {
 public:
  virtual ~PauseHost() = default;
  // Suspends the running task until n is signalled or clock reaches
  // deadline; may return early (the caller checks again).
  virtual void Suspend(Notifier& n, const Clock& clock, Time deadline) = 0;
  // The host whose task runs on this thread now, or null.
  static PauseHost* Current();

 protected:
  // The host sets itself while one of its tasks runs, and null after.
  static void SetCurrent(PauseHost* host);
};

// clock.SleepUntil(n, deadline), but on a task of a PauseHost a pause that
// leaves the thread to the host's other tasks. Same rules as Pause.
void PauseUntil(Notifier& n, const Clock& clock, Time deadline);

// Sleep for waits on someone else (a CA validating, records propagating):
// a task of a PauseHost gives its thread to the host's other tasks
// meanwhile. Only where the task holds no lock another task may want.
bool Pause(const Context& ctx, const Clock& clock, Duration d);

struct EveryOptions {
  // Run fn once before the first interval.
  bool RunAtStart = true;
  // Wait this long before the first run instead of a whole interval (when RunAtStart is false).
  std::optional<Duration> FirstDelay;
};

// Calls fn every interval until the context ends; a notification on wake
// (may be null) runs it early and restarts the interval. Runs on the calling
// thread; fn gets the loop's context.
void Every(const Context& ctx, const Clock& clock, Duration interval, Wake* wake,
           const std::function<void(const Context&)>& fn, EveryOptions options = {});

// Runs tasks on threads of their own and joins them all. Wait (or the
// destructor) returns once every task has returned; tasks end themselves,
// usually through the context they were given.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Go(std::function<void()> fn);
  void Wait();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvane::base
