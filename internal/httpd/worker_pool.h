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

// A fixed set of threads running submitted tasks in order (those from
// SubmitFirst ahead of the rest), with a bounded queue. Thread-safe. The
// destructor runs what is queued, then joins.
class WorkerPool {
 public:
  WorkerPool(int threads, std::size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; false when the queue is full.
  bool TrySubmit(std::function<void()> fn);
  // Queues fn ahead of every task from TrySubmit, past the queue's limit;
  // false only while the pool stops. For the completions of requests the
  // server took in already (a long poll's time-out), which are bounded by
  // the open connections: behind a queue of new requests, or refused for
  // one, an answer due now would leave late or never.
  bool SubmitFirst(std::function<void()> fn);

  int Threads() const { return static_cast<int>(threads_.size()); }
  int Busy() const { return busy_.load(); }
  std::size_t Queued() const;

 private:
  bool Submit(std::function<void()> fn, std::deque<std::function<void()>>& into, std::size_t limit);
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> first_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t max_queued_;
  std::atomic<int> busy_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> spinning_{0};
  std::vector<std::thread> threads_;
};

}  // namespace quorvane::httpd::internal
