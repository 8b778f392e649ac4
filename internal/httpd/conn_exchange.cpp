#include <algorithm>
#include <cstring>

#include "httpd/conn_internal.h"

namespace quorvane::httpd::internal {

Result<std::size_t> ConnExchange::ReadBody(char* buf, std::size_t n) {
  // What the connection read before the handler ran needs no trip to its thread.
  if (body_start_taken_ < body_start_.size()) {
    std::size_t k = std::min(n, body_start_.size() - body_start_taken_);
    std::memcpy(buf, body_start_.data() + body_start_taken_, k);
    body_start_taken_ += k;
    return k;
  }
  if (body_start_complete_) return std::size_t{0};
  std::promise<Result<std::size_t>> promise;
  auto done = promise.get_future();
  {
    base::MutexLock lock(mu_);
    if (finished_) return Error("read request body: the request has ended");
    body_read_ = BodyRead{buf, n, &promise};
  }
  WakeSession();
  return done.get();
}

void ConnExchange::SetBodyStart(std::string start, bool complete) {
  body_start_ = std::move(start);
  body_start_taken_ = 0;
  body_start_complete_ = complete;
}

std::shared_ptr<Stream> ConnExchange::StartStream(const Response& res, const StreamOptions& options) {
  auto stream = std::make_shared<ConnStream>(session_, ctx_, options.MaxPending, res.Status(), res.Header());
  {
    base::MutexLock lock(mu_);
    stream_ = stream;
  }
  WakeSession();
  return stream;
}

void ConnExchange::RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    if (finished_) return;
  }
  if (auto s = session_.lock()) s->RunAfter(delay, std::move(fn));
}

bool ConnExchange::SendFromWorker(const Request& req, const Response& res) {
  if (!direct_ || direct_->shutting_down->load() || req.BodyTooLarge()) return false;
  if (HasToken(res.Header().Get("Connection"), "close")) return false;
  // A shared body may be large: the connection writes it without copying.
  if (ResponseAccess::SharedBody(res)) return false;
  auto out = SerializeBuffered(res, direct_->version, direct_->head, true);
  if (!out) return false;
  // The connection's thread only reads while the handler runs, so a send
  // from here does not cross one of its own.
  long n = direct_->write(*out);
  if (n == static_cast<long>(out->size())) {
    direct_->deadline->store(TicksAfter(direct_->idle_timeout));
    direct_->requests->fetch_sub(1);
    return true;
  }
  base::MutexLock lock(mu_);
  unsent_ = out->substr(n > 0 ? static_cast<std::size_t>(n) : 0);
  return false;
}

void ConnExchange::HandlerDone(bool sent) {
  std::shared_ptr<SessionBase> held;
  bool wake;
  {
    base::MutexLock lock(mu_);
    // The connection may be gone as soon as handler_done_ is set, so what
    // the decision needs of it is read before.
    wake = !sent || wake_when_done_ || (direct_ && direct_->shutting_down->load());
    handler_done_ = true;
    sent_here_ = sent;
    held = std::move(held_);
  }
  if (wake) WakeSession();
}

void ConnExchange::HoldSession(std::shared_ptr<SessionBase> session) {
  base::MutexLock lock(mu_);
  if (!handler_done_) held_ = std::move(session);
}

bool ConnExchange::PrepareWait(bool probe_pending) {
  base::MutexLock lock(mu_);
  if (handler_done_) return false;
  if (!probe_pending) wake_when_done_ = true;
  return true;
}

bool ConnExchange::SentFromWorker() {
  base::MutexLock lock(mu_);
  return sent_here_;
}

std::string ConnExchange::TakeUnsent() {
  base::MutexLock lock(mu_);
  return std::move(unsent_);
}

std::optional<ConnExchange::BodyRead> ConnExchange::TakeBodyRead() {
  base::MutexLock lock(mu_);
  auto r = body_read_;
  body_read_.reset();
  return r;
}

std::shared_ptr<ConnStream> ConnExchange::StreamStarted() {
  base::MutexLock lock(mu_);
  return stream_;
}

bool ConnExchange::IsHandlerDone() {
  base::MutexLock lock(mu_);
  return handler_done_;
}

void ConnExchange::Finish() {
  base::MutexLock lock(mu_);
  finished_ = true;
}

void ConnExchange::WakeSession() {
  if (auto s = session_.lock()) s->Wake();
}

PendingBodyRead::~PendingBodyRead() {
  if (!done_) Resolve(Error("read request body: connection closed"));
}

void PendingBodyRead::Resolve(Result<std::size_t> result) {
  done_ = true;
  r_.Done->set_value(std::move(result));
}

}  // namespace quorvane::httpd::internal
