#pragma once

// What the unfinished request headers of one listener hold together, shared
// by its connections.

#include <atomic>
#include <cstddef>

namespace quorvane::httpd::internal {

// The bytes that connections may take for their header buffers beyond their
// small start, and the bytes they hold in unfinished headers. Thread-safe.
class HeaderBudget {
 public:
  explicit HeaderBudget(std::size_t limit) : limit_(limit) {}

  // Takes n bytes of the budget; false, taking nothing, when that would pass
  // the limit.
  bool TryTake(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Gives back n bytes taken before.
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  // Moves one connection's count of held bytes from was to now.
  void Hold(std::size_t was, std::size_t now) {
    if (now >= was) {
      held_.fetch_add(now - was, std::memory_order_relaxed);
    } else {
      held_.fetch_sub(was - now, std::memory_order_relaxed);
    }
  }
  // Bytes read for request headers that are not complete yet.
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> held_{0};
};

}  // namespace quorvane::httpd::internal
