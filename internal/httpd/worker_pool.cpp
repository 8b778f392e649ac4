#include "httpd/worker_pool.h"

#include <pthread.h>

#include <limits>

namespace quorvane::httpd::internal {
namespace {

// Polls before a worker sleeps: under load the next request comes within
// microseconds, and waking a sleeping thread costs two system calls.
constexpr int kSpins = 200;

void CPURelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WorkerPool::WorkerPool(int threads, std::size_t max_queued) : max_queued_(max_queued) {
  for (int i = 0; i < threads; i++) {
    threads_.emplace_back([this] { Loop(); });
    pthread_setname_np(threads_.back().native_handle(), "httpd-worker");
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::TrySubmit(std::function<void()> fn) { return Submit(std::move(fn), queue_, max_queued_); }

bool WorkerPool::SubmitFirst(std::function<void()> fn) {
  return Submit(std::move(fn), first_, std::numeric_limits<std::size_t>::max());
}

bool WorkerPool::Submit(std::function<void()> fn, std::deque<std::function<void()>>& into, std::size_t limit) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || into.size() >= limit) return false;
    into.push_back(std::move(fn));
    const std::size_t queued = first_.size() + queue_.size();
    queued_.store(queued, std::memory_order_release);
    // A spinning worker takes it without being woken.
    wake = queued > static_cast<std::size_t>(spinning_.load(std::memory_order_acquire));
  }
  if (wake) cv_.notify_one();
  return true;
}

std::size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return first_.size() + queue_.size();
}

void WorkerPool::Loop() {
  while (true) {
    std::function<void()> fn;
    spinning_.fetch_add(1, std::memory_order_acq_rel);
    for (int i = 0; i < kSpins && queued_.load(std::memory_order_acquire) == 0; i++) CPURelax();
    spinning_.fetch_sub(1, std::memory_order_acq_rel);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !first_.empty() || !queue_.empty(); });
      auto& from = first_.empty() ? queue_ : first_;
      if (from.empty()) return;
      fn = std::move(from.front());
      from.pop_front();
      queued_.store(first_.size() + queue_.size(), std::memory_order_release);
      busy_++;
    }
    fn();
    busy_--;
  }
}

}  // namespace quorvane::httpd::internal
