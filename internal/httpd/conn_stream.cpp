#include <algorithm>
#include <iterator>
#include <utility>

#include "httpd/conn_internal.h"

namespace quorvane::httpd::internal {

ConnStream::ConnStream(std::weak_ptr<SessionBase> session, base::Context ctx, std::size_t max_pending, int status,
                       Headers header)
    : session_(std::move(session)), ctx_(std::move(ctx)), max_pending_(std::max<std::size_t>(1, max_pending)),
      status_(status), header_(std::move(header)) {}

bool ConnStream::Write(std::string data) {
  {
    base::MutexLock lock(mu_);
    if (ended_ || closed_) return false;
    if (data.empty()) return true;
    if (!hasRoom()) return false;
    queue_.push_back(std::move(data));
  }
  if (auto s = session_.lock()) s->Wake();
  return true;
}

void ConnStream::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (auto s = session_.lock()) s->Wake();
}

void ConnStream::Abort() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    aborted_ = true;
  }
  if (auto s = session_.lock()) s->Wake();
}

std::vector<std::string> ConnStream::Take() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  in_flight_ += out.size();
  return out;
}

void ConnStream::Written(std::size_t n) {
  std::function<void()> fn;
  {
    base::MutexLock lock(mu_);
    in_flight_ -= n;
    if (room_ && hasRoom()) fn = std::exchange(room_, nullptr);
  }
  if (fn) runOnWorker(std::move(fn));
}

void ConnStream::WhenRoom(std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    if (ended_ || closed_) return;
    if (!hasRoom()) {
      room_ = std::move(fn);
      return;
    }
  }
  runOnWorker(std::move(fn));
}

void ConnStream::runOnWorker(std::function<void()> fn) {
  // Writers are user code: they run on a worker like handlers, never on the
  // connection's thread. Once the connection is done with the stream, or
  // gone, nothing is started for it.
  {
    base::MutexLock lock(mu_);
    if (ended_) return;
  }
  if (auto s = session_.lock()) s->RunOnWorker(std::move(fn));
}

bool ConnStream::Drained() {
  base::MutexLock lock(mu_);
  return closed_ && queue_.empty();
}

bool ConnStream::Aborted() {
  base::MutexLock lock(mu_);
  return aborted_;
}

void ConnStream::End() {
  // Let go after the lock: the writer it holds may hold the last reference
  // to this stream.
  std::function<void()> dropped;
  base::MutexLock lock(mu_);
  ended_ = true;
  queue_.clear();
  dropped.swap(room_);
}

}  // namespace quorvane::httpd::internal
