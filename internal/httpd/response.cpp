#include "httpd/response.h"

#include "base/strings.h"
#include "httpd/exchange_internal.h"
#include "httpd/request.h"

namespace quorvane::httpd {

namespace internal {

bool DeferredState::Claim() {
  base::MutexLock lock(mu);
  if (phase != Phase::Pending) return false;
  phase = Phase::Filling;
  return true;
}

bool DeferredState::Drop() {
  base::MutexLock lock(mu);
  if (phase != Phase::Pending) return false;
  phase = Phase::Dropped;
  return true;
}

void DeferredState::MarkReady() {
  base::MutexLock lock(mu);
  phase = Phase::Ready;
}

DeferredState::Phase DeferredState::Current() {
  base::MutexLock lock(mu);
  return phase;
}

}  // namespace internal

const base::Context& Deferred::Context() const {
  static const base::Context kBackground = base::Context::Background();
  return state_ ? state_->ctx : kBackground;
}

bool Deferred::Complete(const std::function<void(Response&)>& fill) const {
  if (!state_ || !state_->Claim()) return false;
  fill(state_->response);
  state_->MarkReady();
  if (state_->exchange) state_->exchange->DeferredReady();
  return true;
}

void Deferred::CompleteAfter(std::chrono::nanoseconds delay, std::function<void(Response&)> fill) const {
  if (!state_ || !state_->exchange) return;
  state_->exchange->RunAfter(delay, [state = state_, fill = std::move(fill)] { Deferred(state).Complete(fill); });
}

Response::Response() = default;
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::WriteShared(std::shared_ptr<const std::string> body) {
  QV_CHECK(mode_ == Mode::Buffered && body != nullptr, "a shared body belongs to a buffered response");
  if (status_ == 0) status_ = 200;
  body_.clear();
  shared_body_ = std::move(body);
}

void Response::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (shared_body_) return;
  switch (mode_) {
    case Mode::Buffered:
      body_.append(data);
      break;
    case Mode::Streaming:
      if (!data.empty()) stream_->Write(std::string(data));
      break;
    case Mode::Deferred:
      break;
  }
}

void Response::SetCookie(const Cookie& cookie) {
  std::string v = FormatSetCookie(cookie);
  if (!v.empty()) header_.Add("Set-Cookie", v);
}

std::shared_ptr<Stream> Response::StartStream(const StreamOptions& options) {
  QV_CHECK(mode_ == Mode::Buffered, "a response starts a stream once and is not deferred as well");
  QV_CHECK(exchange_ != nullptr, "responses that handlers receive are attached to a connection");
  if (status_ == 0) status_ = 200;
  stream_ = exchange_->StartStream(*this, options);
  mode_ = Mode::Streaming;
  if (!body_.empty()) {
    stream_->Write(std::move(body_));
    body_.clear();
  }
  return stream_;
}

Deferred Response::Defer() {
  QV_CHECK(mode_ == Mode::Buffered, "a response is deferred once and does not stream as well");
  QV_CHECK(exchange_ != nullptr, "responses that handlers receive are attached to a connection");
  auto state = std::make_shared<internal::DeferredState>();
  state->response.header_ = std::move(header_);
  state->response.status_ = status_;
  state->response.body_ = std::move(body_);
  state->response.exchange_ = exchange_;
  state->exchange = exchange_;
  state->ctx = exchange_->Context();
  header_ = Headers{};
  body_.clear();
  mode_ = Mode::Deferred;
  deferred_ = state;
  return Deferred(std::move(state));
}

void TextError(Response& res, std::string_view text, int status) {
  res.Header().Del("Content-Length");
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.Header().Set("X-Content-Type-Options", "nosniff");
  res.WriteHeader(status);
  res.Write(text);
  res.Write("\n");
}

void NotFound(Response& res) { TextError(res, "404 page not found", 404); }

void Redirect(const Request& req, Response& res, std::string_view url, int status) {
  res.Header().Set("Location", url);
  if (req.Method() == "GET" || req.Method() == "HEAD") {
    res.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  res.WriteHeader(status);
  if (req.Method() == "GET") {
    std::string escaped;
    for (char c : url) {
      switch (c) {
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '&':
          escaped += "&amp;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped.push_back(c);
      }
    }
    res.Write("<a href=\"" + escaped + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace quorvane::httpd
