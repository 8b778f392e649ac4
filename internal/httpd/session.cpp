#include <limits>
#include <tuple>

#include "httpd/session_internal.h"

namespace quorvane::httpd::internal {

template <class S>
void Session<S>::StartProbe() {
  if (probe_pending_ || peer_gone_ || closed_ || buffer_.size() > 0) return;
  probe_pending_ = true;
  probe_saw_data_ = false;
  auto read = [self = this->shared_from_this()] {
    self->stream_.async_read_some(self->buffer_.prepare(kProbeBytes),
                                  [self](const error_code& rec, std::size_t n) { self->ProbeDone(rec, n); });
  };
  if constexpr (kTLS) {
    if (!stream_.Pending()) {
      Socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this(), read](const error_code& ec) {
        if (ec) {
          self->ProbeDone(ec, 0);
          return;
        }
        read();
      });
      return;
    }
  }
  read();
}

template <class S>
void Session<S>::ProbeDone(const error_code& ec, std::size_t n) {
  probe_pending_ = false;
  if (ec) {
    peer_gone_ = true;
    CancelRequest();
  } else {
    probe_saw_data_ = n > 0;
    buffer_.commit(n);
  }
  wake_.cancel();
}

template <class S>
asio::awaitable<void> Session<S>::Run() {
  lane_.Add(this);
  struct Leave {
    Lane& lane;
    SessionBase* self;
    ~Leave() { lane.Remove(self); }
  } leave{lane_, this};
  if constexpr (kTLS) {
    phase_ = Phase::Handshake;
    Arm(Opts().HeaderTimeout);
    auto [ec] = co_await stream_.async_handshake(kTuple);
    Disarm();
    if (ec) {
      CloseSocket();
      co_return;
    }
    if (X509* cert = SSL_get1_peer_certificate(stream_.native_handle())) {
      peer_cert_ = std::shared_ptr<X509>(cert, X509_free);
      if (SSL_get_verify_result(stream_.native_handle()) == X509_V_OK &&
          !core_->Authenticated(this, client_, *cert)) {
        CloseSocket();
        co_return;
      }
    }
  }
  for (bool first = true;; first = false) {
    if (!first && !co_await WaitForNextRequest()) break;
    fresh_ = first;
    if (shutting_down_ && !DataBuffered()) break;
    if (!co_await ServeOne()) break;
  }
  co_await LingerAndClose();
  while (probe_pending_) co_await WaitWake();
}

template <class S>
asio::awaitable<bool> Session<S>::WaitForNextRequest() {
  if (DataBuffered()) co_return true;
  phase_ = Phase::Idle;
  if (shutting_down_ || closed_ || peer_gone_) co_return false;
  Arm(Opts().IdleTimeout);
  if (probe_pending_) {
    while (probe_pending_) co_await WaitWake();
  } else if (!probe_saw_data_) {
    co_await ReadNext();
  }
  Disarm();
  bool next = (probe_saw_data_ || DataBuffered()) && !peer_gone_ && !timed_out_ && !closed_;
  probe_saw_data_ = false;
  co_return next;
}

template <class S>
asio::awaitable<void> Session<S>::ReadNext() {
  error_code ec;
  if constexpr (kTLS) {
    if (!stream_.Pending()) std::tie(ec) = co_await Socket().async_wait(tcp::socket::wait_read, kTuple);
  }
  std::size_t n = 0;
  if (!ec) std::tie(ec, n) = co_await stream_.async_read_some(buffer_.prepare(kProbeBytes), kTuple);
  if (ec) {
    peer_gone_ = true;
    co_return;
  }
  probe_saw_data_ = n > 0;
  buffer_.commit(n);
}

template <class S>
asio::awaitable<bool> Session<S>::ServeOne() {
  phase_ = Phase::Header;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(Opts().MaxHeaderBytes, 0xffffffffu)));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->on_chunk_header(on_chunk_header_);
  parser_->eager(false);
  Arm(Opts().HeaderTimeout);
  error_code ec = co_await ReadHeader();
  Disarm();
  EndHeaderRead();
  if (ec) {
    if (timed_out_ || closed_ || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      peer_gone_ = true;
      co_return false;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_return co_await RefuseRequest(431, "Request Header Fields Too Large");
    }
    co_return co_await RefuseRequest(400, "Bad Request");
  }
  RequestBuilder b;
  if (auto refused = BuildRequest(b)) co_return co_await RefuseRequest(refused->status, refused->text);
  StartExchangeState(b);

  core_->requests++;
  // A client that waits for "100 Continue" lets the handler decide first.
  std::string body_start;
  if (!parser_->is_done() && !expect_continue_) {
    if (!co_await ReadBodyStart(body_start)) {
      core_->requests--;
      parser_.reset();
      co_return false;
    }
  }

  auto [ctx, cancel] = base::WithCancel(core_->base_ctx);
  cancel_ = std::move(cancel);
  ex_ = std::make_shared<ConnExchange>(this->weak_from_this(), ctx);
  ex_->SetBodyStart(std::move(body_start), parser_->is_done());
  b.Conn = ex_;
  b.Context = std::move(ctx);
  auto req = std::make_shared<Request>();
  std::move(b).Fill(*req);
  auto res = std::make_shared<Response>();
  ResponseAccess::Attach(*res, ex_);

  phase_ = Phase::Active;
  sent_by_worker_ = false;
  ex_->SetExpectsContinue(expect_continue_ && !parser_->is_done());
  if (parser_->is_done() && keep_alive_ && !DataBuffered()) {
    ex_->AllowDirectSend({.write = [this](std::string_view data) { return SendNow(data); },
                          .version = version_,
                          .head = head_,
                          .shutting_down = &shutting_down_,
                          .deadline = &deadline_at_,
                          .idle_timeout = Opts().IdleTimeout,
                          .requests = &core_->requests});
  }
  bool keep = co_await Exchange(req, res);
  if (!sent_by_worker_) core_->requests--;

  ex_->Finish();
  for (auto& t : timers_) t->cancel();
  timers_.clear();
  CancelRequest();
  cancel_ = nullptr;
  ex_.reset();
  parser_.reset();
  co_return keep && !close_after_ && !peer_gone_ && !closed_;
}

template <class S>
asio::awaitable<void> Session<S>::LingerAndClose() {
  phase_ = Phase::Closing;
  if (closed_) co_return;
  if (!probe_pending_ && !peer_gone_) {
    if constexpr (kTLS) {
      Arm(kLingerTime);
      (void)co_await stream_.async_shutdown(kTuple);  // a failed TLS close changes nothing here
      Disarm();
    }
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!closed_) {
      Arm(kLingerTime);
      std::vector<char> scratch(16384);
      std::size_t total = 0;
      while (total < kMaxLingerBytes && !closed_) {
        auto [rec, n] = co_await Socket().async_read_some(asio::buffer(scratch), kTuple);
        if (rec) break;
        total += n;
      }
      Disarm();
    }
  }
  CloseSocket();
}

#define QV_SESSION_MAIN_MEMBERS(S) \
  template auto Session<S>::StartProbe() -> void; \
  template auto Session<S>::ProbeDone(const error_code& ec, std::size_t n) -> void; \
  template auto Session<S>::Run() -> asio::awaitable<void>; \
  template auto Session<S>::WaitForNextRequest() -> asio::awaitable<bool>; \
  template auto Session<S>::ReadNext() -> asio::awaitable<void>; \
  template auto Session<S>::ServeOne() -> asio::awaitable<bool>; \
  template auto Session<S>::LingerAndClose() -> asio::awaitable<void>;
QV_SESSION_INSTANTIATE(QV_SESSION_MAIN_MEMBERS)
#undef QV_SESSION_MAIN_MEMBERS

}  // namespace quorvane::httpd::internal

namespace quorvane::httpd {

void Server::Core::Spawn(internal::tcp::socket socket, internal::Lane& lane, std::string client) {
  internal::error_code ec;
  socket.set_option(internal::tcp::no_delay(true), ec);
  if (ssl_ctx) {
    auto s = std::make_shared<internal::Session<internal::TLSStream>>(
        shared_from_this(), lane, internal::TLSStream(std::move(socket), ssl_ctx), std::move(client));
    s->Start();
  } else {
    auto s = std::make_shared<internal::Session<internal::tcp::socket>>(shared_from_this(), lane, std::move(socket),
                                                                         std::move(client));
    s->Start();
  }
}

}  // namespace quorvane::httpd
