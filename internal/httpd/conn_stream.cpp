#include <algorithm>
#include <iterator>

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
    if (queue_.size() + in_flight_ >= max_pending_) return false;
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

std::vector<std::string> ConnStream::Take() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  in_flight_ += out.size();
  return out;
}

void ConnStream::Written(std::size_t n) {
  base::MutexLock lock(mu_);
  in_flight_ -= n;
}

bool ConnStream::Drained() {
  base::MutexLock lock(mu_);
  return closed_ && queue_.empty();
}

void ConnStream::End() {
  base::MutexLock lock(mu_);
  ended_ = true;
  queue_.clear();
}

}  // namespace quorvane::httpd::internal
