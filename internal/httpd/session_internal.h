#pragma once

// Shared by the session*.cpp files only: one connection of a listener, over a
// plain socket or TLS. session.cpp holds its life (the handshake, the wait
// for each request, the close), session_read.cpp the reading of a request
// and its body, session_answer.cpp the handler's run and the answer's
// writing. Each explicitly instantiates its members for both streams.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/hostport.h"
#include "httpd/server_internal.h"
#include "httpd/socket_send.h"
#include "httpd/tls_stream_internal.h"

namespace quorvane::httpd::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

template <class S>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<S>> {
 public:
  static constexpr bool kTLS = std::is_same_v<S, TLSStream>;

  Session(std::shared_ptr<Server::Core> core, Lane& lane, S stream, std::string client)
      : core_(std::move(core)),
        lane_(lane),
        stream_(std::move(stream)),
        buffer_(kHeaderStart),
        client_(std::move(client)) {
    error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) remote_ = base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

  ~Session() override {
    EndHeaderRead();
    core_->Unregister(this, client_);
  }

  void Start() {
    core_->Register(this, this->weak_from_this());
    asio::co_spawn(stream_.get_executor(), Run(), [self = this->shared_from_this()](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        self->core_->Log(logging::Level::Error, "http connection failed", {{"error", ex.what()}});
      } catch (...) {
      }
      // A handler may still run and send through this session.
      if (self->ex_) self->ex_->HoldSession(self);
      self->CloseSocket();
    });
  }

  void Wake() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->wake_.cancel(); });
  }

  void CheckDeadline(Ticks now) override {
    if (now < deadline_at_.load()) return;
    Disarm();
    timed_out_ = true;
    if (phase_ == Phase::Body) {
      // The body read ends, and the connection answers 408.
      error_code ec;
      Socket().cancel(ec);
      return;
    }
    CloseSocket();
  }

  void RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), delay, fn = std::move(fn)]() mutable {
      if (!self->ex_) return;
      auto timer = std::make_shared<asio::steady_timer>(self->stream_.get_executor());
      timer->expires_after(delay);
      std::weak_ptr<ConnExchange> ex = self->ex_;
      timer->async_wait([core = self->core_, ex, fn = std::move(fn)](const error_code& ec) mutable {
        if (ec || ex.expired()) return;
        core->RunFirst(std::move(fn), "timer");
      });
      self->timers_.push_back(std::move(timer));
    });
  }

  void RunOnWorker(std::function<void()> fn) override { core_->RunFirst(std::move(fn), "stream"); }

  void BeginShutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->shutting_down_ = true;
      bool idle = self->phase_ == Phase::Idle || self->phase_ == Phase::Handshake ||
                  (self->phase_ == Phase::Header && self->fresh_ && self->buffer_.size() == 0) ||
                  (self->phase_ == Phase::Active && self->ex_ && self->ex_->SentFromWorker());
      if (idle) self->CloseSocket();
      self->wake_.cancel();
    });
  }

  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->shutting_down_ = true;
      self->forced_ = true;
      self->CancelRequest();
      self->CloseSocket();
      self->wake_.cancel();
    });
  }

 private:
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  static constexpr std::size_t kProbeBytes = 512;
  static constexpr std::size_t kMaxDiscardBody = 256u << 10;
  static constexpr std::size_t kMaxLingerBytes = 256u << 10;
  static constexpr std::chrono::seconds kLingerTime{1};
  // The read buffer of a connection, free of the listener's header budget:
  // an ordinary request header fits in it. A longer header grows it, a
  // doubling at a time, with bytes taken from the budget.
  static constexpr std::size_t kHeaderStart = 16u << 10;
  // Room in the read buffer beyond the header limit, and beyond the start
  // while a body is read: a chunk-size line, its extension and the trailers
  // must fit in it, so none of them can grow the buffer further.
  static constexpr std::size_t kReadMargin = 16u << 10;
  // At most this much is asked of the socket in one read of a header.
  static constexpr std::size_t kHeaderReadChunk = 64u << 10;
  static constexpr std::size_t kMaxChunkExtension = 4u << 10;
  // The start of a body that the connection reads before a worker runs the
  // handler, so that a client sending slowly holds no worker meanwhile.
  static constexpr std::size_t kMaxBodyStart = 256u << 10;

  enum class Phase { Handshake, Idle, Header, Body, Active, Closing };

  tcp::socket& Socket() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  const ServerOptions& Opts() const { return core_->options; }

  // Whether the answer being sent may leave the connection open, as far as
  // the client's request and a shutdown decide.
  bool MayKeepAlive() const { return keep_alive_ && !shutting_down_ && !core_->Stopping(); }

  // The lane's sweep acts once the deadline has passed.
  void Arm(std::chrono::nanoseconds d) { deadline_at_.store(TicksAfter(d)); }
  // A body read: the read's own time-out, or the body's deadline if sooner.
  void ArmBody() { deadline_at_.store(std::min(TicksAfter(Opts().BodyReadTimeout), body_deadline_)); }
  void Disarm() { deadline_at_.store(kNoDeadline); }

  // On the connection's thread. A worker may be sending through the socket
  // (SendNow), so the descriptor is closed under the send lock: the worker
  // never writes to a closed number, which the kernel may have reused.
  void CloseSocket() {
    if (closed_) return;
    std::lock_guard lock(send_mu_);
    closed_ = true;
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
  }

  // On a worker, while the connection's thread only reads.
  long SendNow(std::string_view data) {
    std::lock_guard lock(send_mu_);
    if (closed_) return -1;
    if constexpr (kTLS) {
      return stream_.TryWrite(data);
    } else {
      return SendWithoutWaiting(static_cast<std::intptr_t>(Socket().native_handle()), data.data(),
                                          data.size());
    }
  }

  void CancelRequest() {
    if (cancel_) cancel_();
  }

  // Waits until Wake (or a probe, or a shutdown) cancels the wait. The
  // timer never expires, so it never becomes the lane's next timer.
  asio::awaitable<void> WaitWake() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kTuple);
  }

  // Whether bytes of a next request wait already (read into the buffer or
  // decrypted inside the TLS object).
  bool DataBuffered() {
    if (buffer_.size() > 0) return true;
    if constexpr (kTLS) return stream_.Pending();
    return false;
  }

  // A read that runs while nothing else reads: it notices a client that
  // goes away (cancelling the request's context) and, between requests,
  // takes the first bytes of the next one into the buffer. Under TLS a
  // worker may write through the TLS object meanwhile; the stream's lock
  // keeps the two apart.
  //
  // It starts while the client still waits for our answer, so a read at
  // once would mostly find nothing. A plain socket reads at once all the
  // same: Asio tries the read only when the last one filled its buffer, so
  // after a request that emptied the socket the read just joins the
  // reactor, without a system call and without re-arming the descriptor (a
  // wait for readiness re-arms it on every call). Under TLS the SSL object
  // reads the socket itself, so Asio cannot know that it is empty: the probe
  // waits for the socket first, except for bytes already inside the TLS
  // object (a client's close_notify read together with its request, say),
  // which the socket will not signal again.
  void StartProbe();
  void ProbeDone(const error_code& ec, std::size_t n);

  asio::awaitable<bool> Write(std::string_view data);

  // Writes every buffer of the sequence, gathered: a plain socket sends them
  // in one system call.
  template <class Buffers>
  asio::awaitable<bool> WriteAll(const Buffers& buffers);

  // Writes a stream's parts in one go from their own bytes, each as a chunk
  // when the body is chunked: a page sent in blocks is not copied again.
  asio::awaitable<bool> WriteParts(const std::vector<std::string>& parts);

  asio::awaitable<void> Run();

  asio::awaitable<bool> WaitForNextRequest();

  // The probe's read when nothing but the connection waits for it (the
  // answer is out): awaited here, instead of a callback that wakes the
  // connection through its timer. A shutdown, a forced close or the idle
  // deadline close the socket, which ends the read.
  asio::awaitable<void> ReadNext();

  asio::awaitable<bool> RefuseRequest(int status, std::string_view text);

  struct refusal {
    int status;
    std::string_view text;
  };

  // The request the parsed header describes, or why it is refused.
  std::optional<refusal> BuildRequest(RequestBuilder& b);

  // What the connection keeps of the request while it is served.
  void StartExchangeState(const RequestBuilder& b);

  asio::awaitable<bool> ServeOne();

  // Reads until the request header is complete. The buffer starts at
  // kHeaderStart and doubles, up to the header limit, only while the
  // listener's budget for unfinished headers gives the bytes: however many
  // clients send long headers slowly, together they hold no more than the
  // budget. buffer_overflow when the budget or the limit refuses to grow.
  asio::awaitable<error_code> ReadHeader();

  // Lets the header buffer hold at least need bytes, doubling it within the
  // header limit and its margin; what it grows by beyond kHeaderStart comes
  // from the budget. False when the limit or the budget refuses.
  bool GrowHeaderBuffer(std::size_t need);

  // Gives back what the header took of the budget. A buffer grown for a
  // long header returns to its start (keeping what is left in it), and a
  // body read after it has the start and the margin to work in.
  void EndHeaderRead();

  // One read of the body into data: the error (none for a full buffer) and
  // the body bytes it took, under the body read's deadline.
  asio::awaitable<std::pair<error_code, std::size_t>> ReadBodyInto(char* data, std::size_t size);

  // Reads the body, up to kMaxBodyStart of it, into out before any worker
  // is involved. False when the connection is done: the client went away,
  // or it was answered (408 past the body's deadline, 400 for framing that
  // does not fit the read buffer or does not parse).
  asio::awaitable<bool> ReadBodyStart(std::string& out);

  // Runs the handler and answers 500 for one that throws; on a worker, or
  // on the connection's thread for a request the listener runs inline.
  static void RunHandler(const Server::Core& core, const std::shared_ptr<ConnExchange>& ex, Request& req, Response& res);

  // Runs the handler on a worker, or here for a request the listener runs
  // inline: that one borrows the connection's request, response and
  // exchange, while a worker's task keeps its own references to them. False
  // when no worker took it (the client was told).
  asio::awaitable<bool> StartHandler(const std::shared_ptr<Request>& req, const std::shared_ptr<Response>& res);

  struct streamProgress {
    bool header_sent = false;
    bool finished = false;
  };

  // One step of a streamed response: its header, then what the handler
  // wrote, then its end. True when it wrote and may write again at once;
  // keep turns false when the connection cannot carry another request.
  asio::awaitable<bool> PumpStream(ConnStream& stream, streamProgress& at, bool& keep);

  // Sends a deferred answer once it is ready. Whether the connection may go
  // on, or nothing while the answer is still being made.
  asio::awaitable<std::optional<bool>> SendDeferred(const Request& req, Response& res);

  // Serves the handler's reads of the body until it is done with the
  // request: its thread holds the request until HandlerDone is set.
  asio::awaitable<void> AwaitHandlerEnd(ConnExchange& ex);

  // Starts the handler and serves what it asks for until its response is
  // out. Returns whether the connection may carry another request.
  asio::awaitable<bool> Exchange(const std::shared_ptr<Request>& req, const std::shared_ptr<Response>& res);

  std::string StartStreamHead(const ConnStream& stream);

  asio::awaitable<void> ServeBodyRead(PendingBodyRead& read);

  // Discards what the handler left of the body, when that is little.
  asio::awaitable<bool> DiscardBody();

  // Writes a buffered response. Returns whether the connection stays open.
  asio::awaitable<bool> SendBuffered(const Request& req, const Response& res);

  // Closes the connection so that a response just sent is not lost to a
  // reset: stop sending, take what the client still sends for a moment, close.
  asio::awaitable<void> LingerAndClose();

  std::shared_ptr<Server::Core> core_;
  Lane& lane_;
  S stream_;
  // Bounded: no header, chunk-size line or trailer grows it past the limit,
  // and a header past kHeaderStart only with bytes of the listener's budget.
  beast::flat_buffer buffer_;
  // What the header being read has of the budget, and the bytes read for it.
  std::size_t header_grant_ = 0;
  std::size_t header_held_ = 0;
  std::string client_;
  // Written by the worker that sent a response itself, hence atomic.
  std::atomic<Ticks> deadline_at_{kNoDeadline};
  Ticks body_deadline_ = kNoDeadline;
  asio::steady_timer wake_{stream_.get_executor()};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::function<void(std::uint64_t, beast::string_view, error_code&)> on_chunk_header_ =
      [](std::uint64_t, beast::string_view extensions, error_code& ec) {
        if (extensions.size() > kMaxChunkExtension) ec = http::error::bad_chunk_extension;
      };
  std::shared_ptr<ConnExchange> ex_;
  base::CancelFunc cancel_;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
  std::shared_ptr<X509> peer_cert_;
  std::string remote_;
  Phase phase_ = Phase::Idle;
  int version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  bool close_after_ = false;
  bool chunked_ = true;
  bool probe_pending_ = false;
  bool fresh_ = true;  // no request has arrived on the connection yet
  bool probe_saw_data_ = false;
  bool peer_gone_ = false;
  bool timed_out_ = false;
  // Written on the connection's thread under send_mu_; SendNow reads it there.
  std::mutex send_mu_;
  bool closed_ = false;
  std::atomic<bool> shutting_down_{false};
  bool forced_ = false;
  bool sent_by_worker_ = false;
};

// The members a file defines, instantiated for both streams.
#define QV_SESSION_INSTANTIATE(MEMBER) \
  MEMBER(tcp::socket) \
  MEMBER(TLSStream)

}  // namespace quorvane::httpd::internal
