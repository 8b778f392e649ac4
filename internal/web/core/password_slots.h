#pragma once

// The bound on concurrent checks of the administrator's password: a few
// places, and a queue of deferred responses that wait for one without
// holding a worker thread. Package web only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "httpd/response.h"

namespace quorvane::web {

class passwordSlotPool : public std::enable_shared_from_this<passwordSlotPool> {
 public:
  // One taken place; destroying it (or Release) gives it back, to the
  // longest waiting request first.
  class Lease {
   public:
    explicit Lease(std::shared_ptr<passwordSlotPool> pool) : pool_(std::move(pool)) {}
    ~Lease() { Release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    void Release();

   private:
    std::shared_ptr<passwordSlotPool> pool_;
  };

  // Runs with the response to fill and a place, or without one (null) when
  // none freed in time.
  using Then = std::function<void(httpd::Response& w, std::unique_ptr<Lease> lease)>;

  static std::shared_ptr<passwordSlotPool> Make(std::size_t places);

  // Calls then at once, on this thread, when a place is free. Otherwise
  // defers w and calls then later on a worker thread: with a place as soon
  // as one is given back, without one when wait passes first. A client that
  // goes away ends its wait at once and then is not called. After a
  // deferral the caller must not touch w again.
  void Acquire(httpd::Response& w, std::chrono::nanoseconds wait, Then then);

  // Requests that wait for a place now.
  std::size_t WaitingForTest();

 private:
  enum class waitState { Waiting, Granted };
  struct waiter {
    httpd::Deferred deferred;
    Then then;
    waitState state = waitState::Waiting;
    std::unique_ptr<Lease> lease;
    base::DoneRegistration done;
  };

  explicit passwordSlotPool(std::size_t places) : free_(places) {}
  void release();
  // Completes the waiter's response: with its place when one was granted.
  void finish(std::uint64_t id, httpd::Response& w);
  // The waiter's client went away.
  void left(std::uint64_t id);
  // Hands a place to the waiter and schedules its completion.
  httpd::Deferred grantLocked(std::uint64_t id) QV_REQUIRES(mu_);

  base::Mutex mu_;
  std::size_t free_ QV_GUARDED_BY(mu_);
  std::uint64_t next_ QV_GUARDED_BY(mu_) = 1;
  std::deque<std::uint64_t> queue_ QV_GUARDED_BY(mu_);
  std::map<std::uint64_t, waiter> waiters_ QV_GUARDED_BY(mu_);
  // A context's callback may not drop its own registration: those of ended
  // waits go here and the next Acquire drops them.
  std::vector<base::DoneRegistration> ended_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::web
