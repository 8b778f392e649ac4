#pragma once

// Shared by the .cpp files of httpd only.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::httpd::internal {

// A fixed set of threads running submitted tasks in order, with a bounded
// queue. Thread-safe. The destructor runs what is queued, then joins.
class WorkerPool {
 public:
  WorkerPool(int threads, std::size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; false when the queue is full.
  bool TrySubmit(std::function<void()> fn);

  int Threads() const { return static_cast<int>(threads_.size()); }
  int Busy() const { return busy_.load(); }
  std::size_t Queued() const;

 private:
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t max_queued_;
  std::atomic<int> busy_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> spinning_{0};
  std::vector<std::thread> threads_;
};

}  // namespace quorvane::httpd::internal
