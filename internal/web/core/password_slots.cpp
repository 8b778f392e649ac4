#include "web/core/password_slots.h"

#include <algorithm>
#include <utility>

namespace quorvane::web {

std::shared_ptr<passwordSlotPool> passwordSlotPool::Make(std::size_t places) {
  return std::shared_ptr<passwordSlotPool>(new passwordSlotPool(places));
}

void passwordSlotPool::Lease::Release() {
  if (auto pool = std::exchange(pool_, nullptr)) pool->release();
}

void passwordSlotPool::Acquire(httpd::Response& w, std::chrono::nanoseconds wait, Then then) {
  std::vector<base::DoneRegistration> dropped;
  bool take = false;
  {
    base::MutexLock lock(mu_);
    dropped.swap(ended_);
    if (free_ > 0) {
      free_--;
      take = true;
    }
  }
  if (take) {
    then(w, std::make_unique<Lease>(shared_from_this()));
    return;
  }

  httpd::Deferred deferred = w.Defer();
  std::uint64_t id = 0;
  httpd::Deferred granted;
  {
    base::MutexLock lock(mu_);
    id = next_++;
    waiters_.emplace(id, waiter{.deferred = deferred, .then = std::move(then)});
    queue_.push_back(id);
    // A place given back since the first look would otherwise sit unused.
    if (free_ > 0) {
      free_--;
      queue_.pop_back();
      granted = grantLocked(id);
    }
  }
  std::weak_ptr<passwordSlotPool> self = weak_from_this();
  if (granted) {
    granted.CompleteAfter(std::chrono::nanoseconds(0), [self, id](httpd::Response& res) {
      if (auto pool = self.lock()) pool->finish(id, res);
    });
  }
  deferred.CompleteAfter(wait, [self, id](httpd::Response& res) {
    if (auto pool = self.lock()) pool->finish(id, res);
  });
  // Runs at once when the client has gone already; the waiter is then gone too.
  auto done = deferred.Context().OnDone([self, id] {
    if (auto pool = self.lock()) pool->left(id);
  });
  base::MutexLock lock(mu_);
  if (auto it = waiters_.find(id); it != waiters_.end()) {
    it->second.done = std::move(done);
  } else {
    ended_.push_back(std::move(done));
  }
}

httpd::Deferred passwordSlotPool::grantLocked(std::uint64_t id) {
  waiter& w = waiters_.at(id);
  w.state = waitState::Granted;
  w.lease = std::make_unique<Lease>(shared_from_this());
  return w.deferred;
}

void passwordSlotPool::release() {
  httpd::Deferred granted;
  std::uint64_t id = 0;
  {
    base::MutexLock lock(mu_);
    if (queue_.empty()) {
      free_++;
      return;
    }
    id = queue_.front();
    queue_.pop_front();
    granted = grantLocked(id);
  }
  std::weak_ptr<passwordSlotPool> self = weak_from_this();
  granted.CompleteAfter(std::chrono::nanoseconds(0), [self, id](httpd::Response& res) {
    if (auto pool = self.lock()) pool->finish(id, res);
  });
}

void passwordSlotPool::finish(std::uint64_t id, httpd::Response& w) {
  Then then;
  std::unique_ptr<Lease> lease;
  {
    base::MutexLock lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    if (it->second.state == waitState::Waiting) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), id));
    }
    then = std::move(it->second.then);
    lease = std::move(it->second.lease);
    ended_.push_back(std::move(it->second.done));
    waiters_.erase(it);
  }
  then(w, std::move(lease));
}

void passwordSlotPool::left(std::uint64_t id) {
  std::unique_ptr<Lease> lease;
  Then then;
  {
    base::MutexLock lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    if (it->second.state == waitState::Waiting) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), id));
    }
    lease = std::move(it->second.lease);
    then = std::move(it->second.then);
    ended_.push_back(std::move(it->second.done));
    waiters_.erase(it);
  }
  // Outside the lock: giving the place back may hand it to the next waiter.
  lease.reset();
}

std::size_t passwordSlotPool::WaitingForTest() {
  base::MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace quorvane::web
