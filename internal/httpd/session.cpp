#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/hostport.h"
#include "base/strings.h"
#include "httpd/server_internal.h"
#include "httpd/socket_send.h"
#include "httpd/tls_stream_internal.h"

namespace quorvane::httpd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using internal::ConnExchange;
using internal::ConnStream;
using internal::PendingBodyRead;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kProbeBytes = 512;
constexpr std::size_t kMaxDiscardBody = 256u << 10;
constexpr std::size_t kMaxLingerBytes = 256u << 10;
constexpr std::chrono::seconds kLingerTime{1};
// The read buffer of a connection, free of the listener's header budget:
// an ordinary request header fits in it. A longer header grows it, a
// doubling at a time, with bytes taken from the budget.
constexpr std::size_t kHeaderStart = 16u << 10;
// Room in the read buffer beyond the header limit, and beyond the start
// while a body is read: a chunk-size line, its extension and the trailers
// must fit in it, so none of them can grow the buffer further.
constexpr std::size_t kReadMargin = 16u << 10;
// At most this much is asked of the socket in one read of a header.
constexpr std::size_t kHeaderReadChunk = 64u << 10;
constexpr std::size_t kMaxChunkExtension = 4u << 10;
// The start of a body that the connection reads before a worker runs the
// handler, so that a client sending slowly holds no worker meanwhile.
constexpr std::size_t kMaxBodyStart = 256u << 10;

std::string EndpointText(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

template <class S>
class Session final : public internal::SessionBase, public std::enable_shared_from_this<Session<S>> {
 public:
  static constexpr bool kTLS = std::is_same_v<S, internal::TLSStream>;

  Session(std::shared_ptr<Server::Core> core, internal::Lane& lane, S stream, std::string client)
      : core_(std::move(core)),
        lane_(lane),
        stream_(std::move(stream)),
        buffer_(kHeaderStart),
        client_(std::move(client)) {
    error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  ~Session() override {
    EndHeaderRead();
    core_->Unregister(this, client_);
  }

  void Start() {
    core_->Register(this, this->weak_from_this(), client_);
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

  void CheckDeadline(internal::Ticks now) override {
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
        // Completion handlers are user code: they run on a worker like
        // handlers, but ahead of the requests waiting for one.
        if (!core->rt->pool->SubmitFirst(std::move(fn))) {
          core->Log(logging::Level::Error, "http timer dropped: the server is stopping", {});
        }
      });
      self->timers_.push_back(std::move(timer));
    });
  }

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
  enum class Phase { Handshake, Idle, Header, Body, Active, Closing };

  tcp::socket& Socket() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  const ServerOptions& Opts() const { return core_->options; }

  // The lane's sweep acts once the deadline has passed.
  void Arm(std::chrono::nanoseconds d) { deadline_at_.store(internal::TicksAfter(d)); }
  // A body read: the read's own time-out, or the body's deadline if sooner.
  void ArmBody() { deadline_at_.store(std::min(internal::TicksAfter(Opts().BodyReadTimeout), body_deadline_)); }
  void Disarm() { deadline_at_.store(internal::kNoDeadline); }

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
      return internal::SendWithoutWaiting(static_cast<std::intptr_t>(Socket().native_handle()), data.data(),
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
  void StartProbe() {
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
  void ProbeDone(const error_code& ec, std::size_t n) {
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

  asio::awaitable<bool> Write(std::string_view data) {
    co_return co_await WriteAll(asio::buffer(data.data(), data.size()));
  }

  // Writes every buffer of the sequence, gathered: a plain socket sends them
  // in one system call.
  template <class Buffers>
  asio::awaitable<bool> WriteAll(const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
    if (ec) {
      peer_gone_ = true;
      CancelRequest();
    }
    co_return !ec;
  }

  // Writes a stream's parts in one go from their own bytes, each as a chunk
  // when the body is chunked: a page sent in blocks is not copied again.
  asio::awaitable<bool> WriteParts(const std::vector<std::string>& parts) {
    std::vector<std::string> sizes;
    std::vector<asio::const_buffer> out;
    sizes.reserve(parts.size());
    out.reserve(parts.size() * 3);
    static constexpr std::string_view kLineEnd = "\r\n";
    for (const std::string& p : parts) {
      if (chunked_) {
        const std::string& size = sizes.emplace_back(fmt::format("{:x}\r\n", p.size()));
        out.emplace_back(size.data(), size.size());
      }
      out.emplace_back(p.data(), p.size());
      if (chunked_) out.emplace_back(kLineEnd.data(), kLineEnd.size());
    }
    co_return co_await WriteAll(out);
  }

  asio::awaitable<void> Run() {
    lane_.Add(this);
    struct Leave {
      internal::Lane& lane;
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

  asio::awaitable<bool> WaitForNextRequest() {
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

  // The probe's read when nothing but the connection waits for it (the
  // answer is out): awaited here, instead of a callback that wakes the
  // connection through its timer. A shutdown, a forced close or the idle
  // deadline close the socket, which ends the read.
  asio::awaitable<void> ReadNext() {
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

  asio::awaitable<bool> RefuseRequest(int status, std::string_view text) {
    close_after_ = true;
    co_await Write(internal::SimpleResponse(status, text));
    co_return false;
  }

  struct refusal {
    int status;
    std::string_view text;
  };

  // The request the parsed header describes, or why it is refused.
  std::optional<refusal> BuildRequest(internal::RequestBuilder& b) {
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
    auto target = internal::ParseTarget(b.Target);
    if (!target) return refusal{400, "Bad Request"};
    auto hosts = b.Header.Values("Host");
    if (hosts.size() > 1) return refusal{400, "Bad Request: too many Host headers"};
    if (hosts.empty() && version == 11 && target->Authority.empty()) {
      return refusal{400, "Bad Request: missing required Host header"};
    }
    b.Host = target->Authority.empty() ? std::string(hosts.empty() ? "" : hosts[0]) : target->Authority;
    if (!internal::ValidHost(b.Host)) return refusal{400, "Bad Request: malformed Host header"};
    b.Path = std::move(target->Path);
    b.RawPath = std::move(target->RawPath);
    b.RawQuery = std::move(target->RawQuery);
    b.RemoteAddr = remote_;
    b.TLS = kTLS;
    b.PeerCert = peer_cert_;
    if (auto cl = parser_->content_length()) b.ContentLength = *cl;
    return std::nullopt;
  }

  // What the connection keeps of the request while it is served.
  void StartExchangeState(const internal::RequestBuilder& b) {
    head_ = b.Method == "HEAD";
    version_ = b.Version;
    std::string_view connection = b.Header.Get("Connection");
    keep_alive_ = b.Version == 11 ? !internal::HasToken(connection, "close") : internal::HasToken(connection, "keep-alive");
    expect_continue_ = b.Version == 11 && base::EqualFoldASCII(b.Header.Get("Expect"), "100-continue");
    continue_sent_ = false;
    body_failed_ = false;
    close_after_ = false;
    body_deadline_ = internal::TicksAfter(Opts().BodyTimeout);
  }

  asio::awaitable<bool> ServeOne() {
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
    internal::RequestBuilder b;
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
    internal::ResponseAccess::Attach(*res, ex_);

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

  // Reads until the request header is complete. The buffer starts at
  // kHeaderStart and doubles, up to the header limit, only while the
  // listener's budget for unfinished headers gives the bytes: however many
  // clients send long headers slowly, together they hold no more than the
  // budget. buffer_overflow when the budget or the limit refuses to grow.
  asio::awaitable<error_code> ReadHeader() {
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

  // Lets the header buffer hold at least need bytes, doubling it within the
  // header limit and its margin; what it grows by beyond kHeaderStart comes
  // from the budget. False when the limit or the budget refuses.
  bool GrowHeaderBuffer(std::size_t need) {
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

  // Gives back what the header took of the budget. A buffer grown for a
  // long header returns to its start (keeping what is left in it), and a
  // body read after it has the start and the margin to work in.
  void EndHeaderRead() {
    core_->header_budget.Hold(header_held_, 0);
    header_held_ = 0;
    if (header_grant_ > 0) {
      core_->header_budget.Give(header_grant_);
      header_grant_ = 0;
      buffer_.shrink_to_fit();
    }
    buffer_.max_size(std::max(kHeaderStart + kReadMargin, buffer_.size()));
  }

  // Reads the body, up to kMaxBodyStart of it, into out before any worker
  // is involved. False when the connection is done: the client went away,
  // or it was answered (408 past the body's deadline, 400 for framing that
  // does not fit the read buffer or does not parse).
  asio::awaitable<bool> ReadBodyStart(std::string& out) {
    phase_ = Phase::Body;
    std::size_t got = 0;
    if (auto cl = parser_->content_length_remaining()) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*cl, kMaxBodyStart)));
    }
    error_code ec;
    while (!parser_->is_done() && got < kMaxBodyStart) {
      if (out.size() == got) out.resize(std::min(kMaxBodyStart, std::max<std::size_t>(16384, 2 * out.size())));
      auto& body = parser_->get().body();
      body.data = out.data() + got;
      body.size = out.size() - got;
      body.more = true;
      ArmBody();
      auto [rec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kTuple);
      Disarm();
      got = out.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      ec = rec == http::error::need_buffer ? error_code() : rec;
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

  // Runs the handler and answers 500 for one that throws; on a worker, or
  // on the connection's thread for a request the listener runs inline.
  static void RunHandler(const Server::Core& core, const std::shared_ptr<ConnExchange>& ex, Request& req,
                         Response& res) {
    try {
      core.options.Handler(req, res);
    } catch (const std::exception& e) {
      core.Log(logging::Level::Error, "http handler failed", {{"path", req.Path()}, {"error", e.what()}});
      if (!internal::ResponseAccess::Streaming(res) && !internal::ResponseAccess::Deferring(res)) {
        Response fresh;
        res = std::move(fresh);
        internal::ResponseAccess::Attach(res, ex);
        TextError(res, "internal error", 500);
      }
    }
    bool buffered = !internal::ResponseAccess::Streaming(res) && !internal::ResponseAccess::Deferring(res);
    ex->HandlerDone(buffered && ex->SendFromWorker(req, res));
  }

  // Runs the handler on a worker, or here for a request the listener runs
  // inline: that one borrows the connection's request, response and
  // exchange, while a worker's task keeps its own references to them. False
  // when no worker took it (the client was told).
  asio::awaitable<bool> StartHandler(const std::shared_ptr<Request>& req, const std::shared_ptr<Response>& res) {
    if (parser_->is_done() && Opts().RunInline && Opts().RunInline(*req)) {
      RunHandler(*core_, ex_, *req, *res);
      // A stream or a deferred answer goes on: notice its client leaving.
      if (!ex_->SentFromWorker()) StartProbe();
      co_return true;
    }
    if (!core_->rt->pool->TrySubmit([ex = ex_, req, res, core = core_] { RunHandler(*core, ex, *req, *res); })) {
      co_await RefuseRequest(503, "Service Unavailable: every worker is busy");
      co_return false;
    }
    if (parser_->is_done()) StartProbe();
    co_return true;
  }

  struct streamProgress {
    bool header_sent = false;
    bool finished = false;
  };

  // One step of a streamed response: its header, then what the handler
  // wrote, then its end. True when it wrote and may write again at once;
  // keep turns false when the connection cannot carry another request.
  asio::awaitable<bool> PumpStream(ConnStream& stream, streamProgress& at, bool& keep) {
    if (!at.header_sent) {
      at.header_sent = true;
      if (!co_await Write(StartStreamHead(stream))) stream.End();
      if (head_) {
        stream.End();
        at.finished = true;
        co_return false;
      }
    }
    auto parts = stream.Take();
    if (!parts.empty() && !peer_gone_) {
      bool ok = co_await WriteParts(parts);
      stream.Written(parts.size());
      if (!ok) stream.End();
      co_return true;
    }
    stream.Written(parts.size());
    if (peer_gone_ || closed_) {
      stream.End();
      at.finished = true;
      keep = false;
    } else if (stream.Drained() || shutting_down_ || stream.Context().Done()) {
      stream.End();
      if (chunked_) co_await Write("0\r\n\r\n");
      at.finished = true;
      if (!chunked_ || shutting_down_ || !stream.Drained()) keep = false;
    }
    co_return false;
  }

  // Sends a deferred answer once it is ready. Whether the connection may go
  // on, or nothing while the answer is still being made.
  asio::awaitable<std::optional<bool>> SendDeferred(const Request& req, Response& res) {
    auto state = internal::ResponseAccess::DeferredOf(res);
    if (state->Current() == internal::DeferredState::Phase::Ready) co_return co_await SendBuffered(req, state->response);
    if ((peer_gone_ || closed_ || shutting_down_) && state->Drop()) co_return false;
    co_return std::nullopt;
  }

  // Serves the handler's reads of the body until it is done with the
  // request: its thread holds the request until HandlerDone is set.
  asio::awaitable<void> AwaitHandlerEnd(ConnExchange& ex) {
    while (!ex.IsHandlerDone()) {
      if (auto read = ex.TakeBodyRead()) {
        PendingBodyRead pending(*read);
        co_await ServeBodyRead(pending);
        continue;
      }
      if (!ex.PrepareWait(probe_pending_)) continue;
      co_await WaitWake();
    }
  }

  // Starts the handler and serves what it asks for until its response is
  // out. Returns whether the connection may carry another request.
  asio::awaitable<bool> Exchange(const std::shared_ptr<Request>& req, const std::shared_ptr<Response>& res) {
    ConnExchange* ex = ex_.get();
    if (!co_await StartHandler(req, res)) co_return false;

    std::shared_ptr<ConnStream> stream;
    streamProgress streamed;
    bool long_lived_counted = false;
    bool keep = true;
    while (true) {
      if (auto read = ex->TakeBodyRead()) {
        PendingBodyRead pending(*read);
        co_await ServeBodyRead(pending);
        continue;
      }
      bool handler_done = ex->IsHandlerDone();
      if (!stream) stream = ex->StreamStarted();
      bool deferring = handler_done && internal::ResponseAccess::Deferring(*res);
      if ((stream || deferring) && !long_lived_counted) {
        long_lived_counted = true;
        core_->long_lived++;
      }
      if ((stream || deferring) && shutting_down_) CancelRequest();
      if (stream && !streamed.finished && co_await PumpStream(*stream, streamed, keep)) continue;

      if (handler_done) {
        if (stream) {
          if (streamed.finished) break;
        } else if (deferring) {
          if (auto sent = co_await SendDeferred(*req, *res)) {
            keep = *sent;
            break;
          }
        } else if (ex->SentFromWorker()) {
          sent_by_worker_ = true;
          break;
        } else if (std::string unsent = ex->TakeUnsent(); !unsent.empty()) {
          keep = co_await Write(unsent);
          break;
        } else {
          keep = co_await SendBuffered(*req, *res);
          break;
        }
      }
      if (!ex->PrepareWait(probe_pending_) && !stream && !deferring) continue;
      co_await WaitWake();
    }
    if (long_lived_counted) core_->long_lived--;
    co_await AwaitHandlerEnd(*ex);
    if (req->BodyTooLarge() || body_failed_) keep = false;
    co_return keep;
  }

  std::string StartStreamHead(const ConnStream& stream) {
    internal::StreamHeadBytes head = internal::StreamHead(stream.StatusCode(), stream.Header(), version_);
    chunked_ = head.Chunked;
    if (head.Close) close_after_ = true;
    if (head.Refused) {
      core_->Log(logging::Level::Error, "http: refused a response header with a control character",
                 {{"header", *head.Refused}});
    }
    return std::move(head.Bytes);
  }

  asio::awaitable<void> ServeBodyRead(PendingBodyRead& read) {
    if (expect_continue_ && !continue_sent_ && !parser_->is_done()) {
      continue_sent_ = true;
      if (!co_await Write("HTTP/1.1 100 Continue\r\n\r\n")) {
        read.Resolve(Error("read request body: connection closed"));
        co_return;
      }
    }
    std::size_t got = 0;
    while (!parser_->is_done() && got == 0 && !body_failed_) {
      auto& body = parser_->get().body();
      body.data = read.Buf();
      body.size = read.Size();
      body.more = true;
      ArmBody();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kTuple);
      Disarm();
      got = read.Size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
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

  // Discards what the handler left of the body, when that is little.
  asio::awaitable<bool> DiscardBody() {
    if (parser_->is_done()) co_return true;
    if (expect_continue_ && !continue_sent_) co_return false;
    if (auto cl = parser_->content_length_remaining(); cl && *cl > kMaxDiscardBody) co_return false;
    std::vector<char> scratch(16384);
    std::size_t total = 0;
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = scratch.data();
      body.size = scratch.size();
      body.more = true;
      ArmBody();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kTuple);
      Disarm();
      total += scratch.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      if (ec || total > kMaxDiscardBody) co_return false;
    }
    co_return true;
  }

  // Writes a buffered response. Returns whether the connection stays open.
  asio::awaitable<bool> SendBuffered(const Request& req, const Response& res) {
    bool keep = keep_alive_ && !shutting_down_ && !core_->Stopping() && !req.BodyTooLarge() && !body_failed_;
    if (internal::HasToken(res.Header().Get("Connection"), "close")) keep = false;
    if (keep && !co_await DiscardBody()) keep = false;
    if (!keep) close_after_ = true;
    auto out = internal::SerializeBuffered(res, version_, head_, keep);
    if (!out) {
      core_->Log(logging::Level::Error, "http: refused a response header with a control character",
                 {{"header", internal::RefusedHeader(res).value_or("")}, {"path", req.Path()}});
      close_after_ = true;
      co_await Write(internal::SimpleResponse(500, "internal error"));
      co_return false;
    }
    const int status = res.Status();
    const auto& shared = internal::ResponseAccess::SharedBody(res);
    // Held by this response until written, however many others share it.
    std::shared_ptr<const std::string> body;
    if (shared && !head_ && status != 204 && status != 304 && status >= 200) body = shared;
    // The head and a shared body leave together, from their own bytes.
    const std::array<asio::const_buffer, 2> parts{asio::buffer(*out),
                                                  body ? asio::buffer(*body) : asio::const_buffer()};
    bool ok = co_await WriteAll(parts);
    co_return ok && keep;
  }

  // Closes the connection so that a response just sent is not lost to a
  // reset: stop sending, take what the client still sends for a moment, close.
  asio::awaitable<void> LingerAndClose() {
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

  std::shared_ptr<Server::Core> core_;
  internal::Lane& lane_;
  S stream_;
  // Bounded: no header, chunk-size line or trailer grows it past the limit,
  // and a header past kHeaderStart only with bytes of the listener's budget.
  beast::flat_buffer buffer_;
  // What the header being read has of the budget, and the bytes read for it.
  std::size_t header_grant_ = 0;
  std::size_t header_held_ = 0;
  std::string client_;
  // Written by the worker that sent a response itself, hence atomic.
  std::atomic<internal::Ticks> deadline_at_{internal::kNoDeadline};
  internal::Ticks body_deadline_ = internal::kNoDeadline;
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

}  // namespace

void Server::Core::Spawn(tcp::socket socket, internal::Lane& lane, std::string client) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ssl_ctx) {
    auto s = std::make_shared<Session<internal::TLSStream>>(
        shared_from_this(), lane, internal::TLSStream(std::move(socket), ssl_ctx), std::move(client));
    s->Start();
  } else {
    auto s = std::make_shared<Session<tcp::socket>>(shared_from_this(), lane, std::move(socket), std::move(client));
    s->Start();
  }
}

}  // namespace quorvane::httpd
