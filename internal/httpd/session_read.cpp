#include <limits>
#include <stdexcept>
#include <utility>

#include "base/strings.h"

#include "httpd/session_internal.h"

namespace quorvane::httpd::internal {

template <class S>
auto Session<S>::BuildRequest(RequestBuilder& b) -> std::optional<refusal> {
  auto& msg = parser_->get();
  int version = static_cast<int>(msg.version());
  if (version != 10 && version != 11) return refusal{505, "HTTP Version Not Supported"};
  b.Method = std::string(msg.method_string());
  b.Target = std::string(msg.target());
  b.Version = version;
  for (const auto& field : msg) b.Header.Add(field.name_string(), field.value());
  // A body length that rests on a coding other than chunked cannot be
  // trusted (request smuggling): refuse it.
  if (auto te = b.Header.Values("Transfer-Encoding"); !te.empty()) {
    if (te.size() != 1 || !base::EqualFoldASCII(base::TrimSpace(te[0]), "chunked")) {
      return refusal{400, "Bad Request: unsupported transfer encoding"};
    }
  }
  auto target = ParseTarget(b.Target);
  if (!target) return refusal{400, "Bad Request"};
  auto hosts = b.Header.Values("Host");
  if (hosts.size() > 1) return refusal{400, "Bad Request: too many Host headers"};
  if (hosts.empty() && version == 11 && target->Authority.empty()) {
    return refusal{400, "Bad Request: missing required Host header"};
  }
  b.Host = target->Authority.empty() ? std::string(hosts.empty() ? "" : hosts[0]) : target->Authority;
  if (!ValidHost(b.Host)) return refusal{400, "Bad Request: malformed Host header"};
  b.Path = std::move(target->Path);
  b.RawPath = std::move(target->RawPath);
  b.RawQuery = std::move(target->RawQuery);
  b.RemoteAddr = remote_;
  b.TLS = kTLS;
  b.PeerCert = peer_cert_;
  if (auto cl = parser_->content_length()) b.ContentLength = *cl;
  return std::nullopt;
}

template <class S>
void Session<S>::StartExchangeState(const RequestBuilder& b) {
  head_ = b.Method == "HEAD";
  version_ = b.Version;
  std::string_view connection = b.Header.Get("Connection");
  keep_alive_ = b.Version == 11 ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");
  expect_continue_ = b.Version == 11 && base::EqualFoldASCII(b.Header.Get("Expect"), "100-continue");
  continue_sent_ = false;
  body_failed_ = false;
  close_after_ = false;
  body_deadline_ = TicksAfter(Opts().BodyTimeout);
}

template <class S>
asio::awaitable<error_code> Session<S>::ReadHeader() {
  if (!GrowHeaderBuffer(buffer_.size())) co_return http::error::buffer_overflow;
  core_->header_budget.Hold(header_held_, buffer_.size());
  header_held_ = buffer_.size();
  error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // The header container holds a field name or value of at most
        // 64 KiB and throws past that, below our own header limit.
        ec = http::error::header_limit;
        break;
      }
      buffer_.consume(used);
      if (ec != http::error::need_more) break;
      ec = {};
    }
    if (buffer_.size() >= buffer_.max_size() && !GrowHeaderBuffer(buffer_.size() + 1)) {
      ec = http::error::buffer_overflow;
      break;
    }
    std::size_t room = beast::read_size(buffer_, kHeaderReadChunk);
    auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kTuple);
    buffer_.commit(n);
    core_->header_budget.Hold(header_held_, header_held_ + n);
    header_held_ += n;
    if (rec) {
      ec = rec;
      break;
    }
  }
  co_return ec;
}

template <class S>
bool Session<S>::GrowHeaderBuffer(std::size_t need) {
  const std::size_t limit = Opts().MaxHeaderBytes + kReadMargin;
  const std::size_t have = kHeaderStart + header_grant_;
  if (need <= have) {
    buffer_.max_size(have);
    return true;
  }
  if (need > limit) return false;
  const std::size_t want = std::min(std::max(need, 2 * have), limit);
  if (!core_->header_budget.TryTake(want - have)) return false;
  header_grant_ += want - have;
  buffer_.max_size(want);
  return true;
}

template <class S>
void Session<S>::EndHeaderRead() {
  core_->header_budget.Hold(header_held_, 0);
  header_held_ = 0;
  if (header_grant_ > 0) {
    core_->header_budget.Give(header_grant_);
    header_grant_ = 0;
    buffer_.shrink_to_fit();
  }
  buffer_.max_size(std::max(kHeaderStart + kReadMargin, buffer_.size()));
}

template <class S>
asio::awaitable<std::pair<error_code, std::size_t>> Session<S>::ReadBodyInto(char* data, std::size_t size) {
  auto& body = parser_->get().body();
  body.data = data;
  body.size = size;
  body.more = true;
  ArmBody();
  auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kTuple);
  Disarm();
  const std::size_t got = size - parser_->get().body().size;
  parser_->get().body().data = nullptr;
  co_return std::pair{ec == http::error::need_buffer ? error_code() : ec, got};
}

template <class S>
asio::awaitable<bool> Session<S>::ReadBodyStart(std::string& out) {
  phase_ = Phase::Body;
  std::size_t got = 0;
  if (auto cl = parser_->content_length_remaining()) {
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*cl, kMaxBodyStart)));
  }
  error_code ec;
  while (!parser_->is_done() && got < kMaxBodyStart) {
    if (out.size() == got) out.resize(std::min(kMaxBodyStart, std::max<std::size_t>(16384, 2 * out.size())));
    auto [rec, n] = co_await ReadBodyInto(out.data() + got, out.size() - got);
    got += n;
    ec = rec;
    if (ec || timed_out_) break;
  }
  out.resize(got);
  phase_ = Phase::Active;
  if (timed_out_) co_return co_await RefuseRequest(408, "Request Timeout");
  if (!ec) co_return true;
  if (closed_ || ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    peer_gone_ = true;
    co_return false;
  }
  if (ec == http::error::buffer_overflow) {
    co_return co_await RefuseRequest(400, "Bad Request: chunk header or trailer too long");
  }
  co_return co_await RefuseRequest(400, "Bad Request: malformed body");
}

template <class S>
asio::awaitable<void> Session<S>::ServeBodyRead(PendingBodyRead& read) {
  if (expect_continue_ && !continue_sent_ && !parser_->is_done()) {
    continue_sent_ = true;
    if (!co_await Write("HTTP/1.1 100 Continue\r\n\r\n")) {
      read.Resolve(Error("read request body: connection closed"));
      co_return;
    }
  }
  std::size_t got = 0;
  while (!parser_->is_done() && got == 0 && !body_failed_) {
    auto [ec, n] = co_await ReadBodyInto(read.Buf(), read.Size());
    got = n;
    if (ec) {
      body_failed_ = true;
      std::string why = timed_out_ ? "timeout" : ec.message();
      read.Resolve(Error("read request body: " + why));
      co_return;
    }
  }
  if (parser_->is_done()) StartProbe();
  read.Resolve(got);
}

template <class S>
asio::awaitable<bool> Session<S>::DiscardBody() {
  if (parser_->is_done()) co_return true;
  if (expect_continue_ && !continue_sent_) co_return false;
  if (auto cl = parser_->content_length_remaining(); cl && *cl > kMaxDiscardBody) co_return false;
  std::vector<char> scratch(16384);
  std::size_t total = 0;
  while (!parser_->is_done()) {
    auto [ec, n] = co_await ReadBodyInto(scratch.data(), scratch.size());
    total += n;
    if (ec || total > kMaxDiscardBody) co_return false;
  }
  co_return true;
}

#define QV_SESSION_READ_MEMBERS(S) \
  template auto Session<S>::BuildRequest(RequestBuilder& b) -> std::optional<refusal>; \
  template auto Session<S>::StartExchangeState(const RequestBuilder& b) -> void; \
  template auto Session<S>::ReadHeader() -> asio::awaitable<error_code>; \
  template auto Session<S>::GrowHeaderBuffer(std::size_t need) -> bool; \
  template auto Session<S>::EndHeaderRead() -> void; \
  template auto Session<S>::ReadBodyInto(char* data, std::size_t size) \
      -> asio::awaitable<std::pair<error_code, std::size_t>>; \
  template auto Session<S>::ReadBodyStart(std::string& out) -> asio::awaitable<bool>; \
  template auto Session<S>::ServeBodyRead(PendingBodyRead& read) -> asio::awaitable<void>; \
  template auto Session<S>::DiscardBody() -> asio::awaitable<bool>;
QV_SESSION_INSTANTIATE(QV_SESSION_READ_MEMBERS)
#undef QV_SESSION_READ_MEMBERS

}  // namespace quorvane::httpd::internal
