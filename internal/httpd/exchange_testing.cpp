#include "httpd/exchange_testing.h"

#include <utility>

#include "httpd/exchange_internal.h"

namespace quorvane::httpd {

namespace {

class TestStream;

}  // namespace

struct TestExchange::State final : internal::Exchange {
  Result<std::size_t> ReadBody(char* buf, std::size_t n) override {
    std::lock_guard lock(mu);
    std::size_t take = std::min(n, body_in.size() - body_pos);
    std::copy_n(body_in.data() + body_pos, take, buf);
    body_pos += take;
    return take;
  }

  std::shared_ptr<Stream> StartStream(const Response& res, const StreamOptions& options) override;

  void DeferredReady() override { cv.notify_all(); }
  const base::Context& Context() const override { return ctx; }

  void RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu);
    if (stopping) return;
    timers.emplace_back([this, delay, fn = std::move(fn)] {
      std::unique_lock wait_lock(mu);
      if (cv.wait_for(wait_lock, delay, [this] { return stopping; })) return;
      wait_lock.unlock();
      fn();
    });
  }

  std::string body_in;
  std::size_t body_pos = 0;
  bool head = false;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  bool stopping = false;
  std::vector<std::thread> timers;
  std::shared_ptr<TestStream> stream;
  int stream_status = 0;
  Headers stream_header;
  std::string stream_body;
  bool stream_aborted = false;
  bool hold = false;
};

namespace {

class TestStream final : public Stream {
 public:
  TestStream(TestExchange::State* state, std::size_t max_pending) : state_(state), max_(std::max<std::size_t>(1, max_pending)) {}

  bool Write(std::string data) override {
    {
      std::lock_guard lock(state_->mu);
      if (closed_ || ended_) return false;
      if (state_->hold) {
        if (pending_.size() >= max_) return false;
        pending_.push_back(std::move(data));
        return true;
      }
      if (!state_->head) state_->stream_body += data;
    }
    state_->cv.notify_all();
    return true;
  }

  void Close() override {
    {
      std::lock_guard lock(state_->mu);
      closed_ = true;
    }
    state_->cv.notify_all();
  }

  void Abort() override {
    {
      std::lock_guard lock(state_->mu);
      if (closed_) return;
      closed_ = true;
      state_->stream_aborted = true;
    }
    state_->cv.notify_all();
  }

  const base::Context& Context() const override { return state_->ctx; }

  void WhenRoom(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      if (closed_ || ended_) return;
      if (state_->hold && pending_.size() >= max_) {
        room_ = std::move(fn);
        return;
      }
    }
    state_->RunAfter(std::chrono::nanoseconds(0), std::move(fn));
  }

  // Called with state_->mu held; returns the writer waiting for room, to be
  // run once the lock is let go.
  std::function<void()> Release() {
    for (auto& p : pending_) {
      if (!state_->head) state_->stream_body += p;
    }
    pending_.clear();
    return std::exchange(room_, nullptr);
  }
  std::function<void()> End() {
    ended_ = true;
    pending_.clear();
    return std::exchange(room_, nullptr);
  }
  bool Finished() const { return (closed_ && pending_.empty()) || ended_; }

 private:
  TestExchange::State* state_;
  std::size_t max_;
  std::vector<std::string> pending_;
  std::function<void()> room_;
  bool closed_ = false;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<Stream> TestExchange::State::StartStream(const Response& res, const StreamOptions& options) {
  auto s = std::make_shared<TestStream>(this, options.MaxPending);
  std::lock_guard lock(mu);
  stream = s;
  stream_status = res.Status();
  stream_header = res.Header();
  return s;
}

TestExchange::TestExchange(TestRequest request)
    : state_(std::make_shared<State>()), request_(std::make_shared<Request>()), response_(std::make_shared<Response>()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  state_->ctx = ctx;
  state_->cancel = cancel;
  state_->body_in = std::move(request.Body);
  state_->head = request.Method == "HEAD";
  internal::RequestBuilder b;
  auto target = internal::ParseTarget(request.Target);
  QV_CHECK(target.has_value(), "tests give valid request targets");
  b.Method = request.Method;
  b.Target = request.Target;
  b.Path = target->Path;
  b.RawPath = target->RawPath;
  b.RawQuery = target->RawQuery;
  b.Header = request.Header;
  b.Host = target->Authority.empty() ? std::string(request.Header.Get("Host")) : target->Authority;
  b.RemoteAddr = request.RemoteAddr;
  b.TLS = request.TLS;
  if (!request.Header.Has("Transfer-Encoding")) b.ContentLength = state_->body_in.size();
  b.Conn = state_;
  b.Context = ctx;
  std::move(b).Fill(*request_);
  internal::ResponseAccess::Attach(*response_, state_);
}

TestExchange::~TestExchange() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  std::vector<std::thread> timers;
  {
    std::lock_guard lock(state_->mu);
    timers.swap(state_->timers);
  }
  for (auto& t : timers) t.join();
  state_->cancel();
}

void TestExchange::Serve(const Handler& handler) {
  handler(*request_, *response_);
  std::lock_guard lock(state_->mu);
  state_->served = true;
}

bool TestExchange::Done() const {
  std::lock_guard lock(state_->mu);
  if (!state_->served) return false;
  if (state_->stream) return state_->stream->Finished();
  if (internal::ResponseAccess::Deferring(*response_)) {
    auto phase = internal::ResponseAccess::DeferredOf(*response_)->Current();
    return phase == internal::DeferredState::Phase::Ready || phase == internal::DeferredState::Phase::Dropped;
  }
  return true;
}

bool TestExchange::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Done()) {
    std::unique_lock lock(state_->mu);
    if (state_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return Done();
    }
  }
  return true;
}

int TestExchange::Status() const {
  std::lock_guard lock(state_->mu);
  if (state_->stream) return state_->stream_status;
  if (internal::ResponseAccess::Deferring(*response_)) {
    auto st = internal::ResponseAccess::DeferredOf(*response_);
    return st->Current() == internal::DeferredState::Phase::Ready ? st->response.Status() : 0;
  }
  return response_->Status();
}

Headers TestExchange::Header() const {
  std::lock_guard lock(state_->mu);
  if (state_->stream) return state_->stream_header;
  if (internal::ResponseAccess::Deferring(*response_)) {
    auto st = internal::ResponseAccess::DeferredOf(*response_);
    return st->Current() == internal::DeferredState::Phase::Ready ? st->response.Header() : Headers{};
  }
  return response_->Header();
}

std::string TestExchange::Body() const {
  std::lock_guard lock(state_->mu);
  if (state_->stream) return state_->stream_body;
  if (state_->head) return "";
  if (internal::ResponseAccess::Deferring(*response_)) {
    auto st = internal::ResponseAccess::DeferredOf(*response_);
    return st->Current() == internal::DeferredState::Phase::Ready ? st->response.Body() : "";
  }
  return response_->Body();
}

bool TestExchange::StreamAborted() const {
  std::lock_guard lock(state_->mu);
  return state_->stream_aborted;
}

void TestExchange::HoldStreamWrites(bool hold) {
  std::function<void()> room;
  {
    std::lock_guard lock(state_->mu);
    state_->hold = hold;
    if (!hold && state_->stream) room = state_->stream->Release();
  }
  state_->cv.notify_all();
  if (room) state_->RunAfter(std::chrono::nanoseconds(0), std::move(room));
}

void TestExchange::Disconnect() {
  state_->cancel();
  std::function<void()> dropped;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stream) dropped = state_->stream->End();
  }
  dropped = nullptr;
  if (internal::ResponseAccess::Deferring(*response_)) internal::ResponseAccess::DeferredOf(*response_)->Drop();
  state_->cv.notify_all();
}

TestResult ServeForTest(const Handler& handler, TestRequest request) {
  TestExchange ex(std::move(request));
  ex.Serve(handler);
  return TestResult{.Status = ex.Status(), .Header = ex.Header(), .Body = ex.Body()};
}

}  // namespace quorvane::httpd
