#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvane::base {

// A point in wall-clock time. The zero value Time{} stands for "no time".
using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline bool IsZero(Time t) { return t == Time{}; }
// t moved on by d, at the clock's own precision.
inline Time Plus(Time t, Duration d) { return t + std::chrono::duration_cast<Time::duration>(d); }

// A one-shot signal several sources may raise (a context ending, a wake, a
// fake clock moving); a sleeper waits on it.
class Notifier {
 public:
  void Signal();
  // Blocks until signalled, then clears the signal.
  void Wait();
  // Blocks until signalled or the steady deadline passes; clears the signal.
  // Returns whether it was signalled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Whether it was signalled, without waiting; clears the signal.
  bool Take();
  // Signals other too from now on (null: no more); other must outlive it.
  void ForwardTo(Notifier* other);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  Notifier* forward_ = nullptr;
};

// The source of time for everything with timing logic, so tests can run on a
// FakeClock. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Blocks until Now() >= deadline or n is signalled. May return early; the
  // caller re-checks what it waits for.
  virtual void SleepUntil(Notifier& n, Time deadline) const = 0;
};

// The system's clock.
class RealClock final : public Clock {
 public:
  Time Now() const override;
  void SleepUntil(Notifier& n, Time deadline) const override;
  // The process-wide instance.
  static const RealClock& Get();
};

// A clock that only moves when told; sleepers wake when it passes their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start);
  Time Now() const override;
  void SleepUntil(Notifier& n, Time deadline) const override;
  void Advance(Duration d);
  void Set(Time t);
  // The number of goroutine-style sleepers waiting now (tests use it to know
  // that a loop has reached its wait).
  int Sleepers() const;
  // The earliest deadline any sleeper waits for, if one sleeps (tests use it
  // to tell which of a loop's waits it has reached).
  std::optional<Time> EarliestDeadline() const;
  // From now on, whenever at least `sleepers` threads sleep on the clock at
  // once, it moves to the earliest of their deadlines and wakes those due,
  // as if that much time had passed while they all waited. A test whose
  // threads under test all wait on this clock then needs no thread of its
  // own to move it. Zero (the default) turns it off.
  void AutoAdvance(int sleepers);

 private:
  // Moves to the earliest deadline once enough sleepers wait; mu_ is held.
  void autoAdvanceLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable Time now_;
  // Each sleeper's notifier with its deadline.
  mutable std::map<Notifier*, Time> sleepers_;
  int auto_advance_ = 0;
};

}  // namespace quorvane::base
