#include "httpd/server.h"

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <openssl/ssl.h>
#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/file.h"
#include "base/hostport.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "httpd/exchange_internal.h"
#include "httpd/tls_internal.h"
#include "httpd/tls_stream_internal.h"
#include "httpd/worker_pool.h"
#include "logging/logging.h"

namespace quorvane::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kProbeBytes = 512;
constexpr std::size_t kMaxDiscardBody = 256u << 10;
constexpr std::size_t kMaxLingerBytes = 256u << 10;
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::chrono::milliseconds kAcceptRetry{50};

int DefaultIOThreads() {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(cores, 4);
}

int DefaultWorkers() {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(16, 4 * cores);
}

// "Date" values, recomputed once a second per thread.
const std::string& DateHeader() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  base::Time now = base::RealClock::Get().Now();
  std::int64_t s = base::ToUnix(now);
  if (s != second) {
    second = s;
    text = FormatHTTPDate(now);
  }
  return text;
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view part : base::Split(list, ",")) {
    if (base::EqualFoldASCII(base::TrimSpace(part), token)) return true;
  }
  return false;
}

bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~:[]%!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string SimpleResponse(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
}

std::string ListenError(std::string_view addr, const error_code& ec) {
  std::string why = ec.category() == boost::system::system_category() ? base::ErrnoText(ec.value()) : ec.message();
  return fmt::format("listen tcp {}: {}", addr, why);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

}  // namespace

namespace {

class SessionBase;

// One io_context per I/O thread: a connection lives on one lane, so its
// handlers never hop between threads and need no strand of their own. Each
// lane checks its connections' deadlines on a coarse tick instead of arming
// a timer per read, which would reprogram the kernel timer on every request.
struct Lane {
  static constexpr std::chrono::milliseconds kTick{100};

  Lane() : ctx(1), work(asio::make_work_guard(ctx)), tick(ctx) {}

  // Both run on the lane's thread only.
  void Add(SessionBase* s);
  void Remove(SessionBase* s) { sessions.erase(s); }
  void Sweep();

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer tick;
  bool ticking = false;
  std::unordered_set<SessionBase*> sessions;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : io_threads(options.IOThreads > 0 ? options.IOThreads : DefaultIOThreads()),
        pool(std::make_unique<internal::WorkerPool>(options.Workers > 0 ? options.Workers : DefaultWorkers(),
                                                    std::max<std::size_t>(1, options.MaxQueued))) {
    for (int i = 0; i < io_threads; i++) lanes.push_back(std::make_unique<Lane>());
    for (auto& lane : lanes) {
      threads.emplace_back([l = lane.get()] { l->ctx.run(); });
      pthread_setname_np(threads.back().native_handle(), "httpd-io");
    }
  }

  ~Impl() {
    QV_CHECK(servers.load() == 0, "servers are destroyed before the runtime they run on");
    pool.reset();
    for (auto& lane : lanes) {
      asio::post(lane->ctx, [l = lane.get()] {
        l->tick.cancel();
        l->work.reset();
      });
    }
    for (auto& t : threads) t.join();
  }

  // The lane for the next connection, in turn.
  Lane& Next() { return *lanes[next.fetch_add(1, std::memory_order_relaxed) % lanes.size()]; }

  int io_threads;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unique_ptr<internal::WorkerPool> pool;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  std::atomic<int> servers{0};
};

Runtime::Runtime(const RuntimeOptions& options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

RuntimeStats Runtime::Stats() const {
  return RuntimeStats{.IOThreads = impl_->io_threads,
                      .Workers = impl_->pool->Threads(),
                      .BusyWorkers = impl_->pool->Busy(),
                      .QueuedRequests = impl_->pool->Queued()};
}

namespace {

// What a connection offers to the request it serves; every call may come
// from any thread.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // On the lane's thread: closes the connection when its deadline has passed.
  virtual void CheckDeadline(asio::steady_timer::time_point now) = 0;
  virtual void Wake() = 0;
  virtual void RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
};

// The name of the first header field that may not go on the wire, or nullopt.
std::optional<std::string> RefusedHeader(const Response& res) {
  for (const auto& [k, v] : res.Header()) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) return k;
  }
  return std::nullopt;
}

// The bytes of a buffered response, or nullopt when its status or a header
// field may not go on the wire (the caller then answers 500). keep says
// whether the connection stays open after it.
std::optional<std::string> SerializeBuffered(const Response& res, int version, bool head, bool keep) {
  int status = res.Status();
  if (status < 100 || status > 999 || RefusedHeader(res)) return std::nullopt;
  bool body_allowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  out.reserve(out.size() + 256 + res.Body().size());
  bool have_length = false;
  for (const auto& [k, v] : res.Header()) {
    if (base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Transfer-Encoding")) continue;
    if (base::EqualFoldASCII(k, "Content-Length")) {
      // The body written decides, except for HEAD, where the handler may
      // announce the length of the body it did not write.
      if (!body_allowed || !head || have_length) continue;
      have_length = true;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!res.Header().Has("Date")) {
    out += "Date: ";
    out += DateHeader();
    out += "\r\n";
  }
  if (body_allowed && !have_length && (!head || !res.Body().empty())) {
    out += fmt::format("Content-Length: {}\r\n", res.Body().size());
  }
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (body_allowed && !head) out += res.Body();
  return out;
}

// A response body written part by part; the connection drains it.
class ConnStream final : public Stream {
 public:
  ConnStream(std::weak_ptr<SessionBase> session, base::Context ctx, std::size_t max_pending, int status,
             Headers header)
      : session_(std::move(session)), ctx_(std::move(ctx)), max_pending_(std::max<std::size_t>(1, max_pending)),
        status_(status), header_(std::move(header)) {}

  bool Write(std::string data) override {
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

  void Close() override {
    {
      base::MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (auto s = session_.lock()) s->Wake();
  }

  const base::Context& Context() const override { return ctx_; }

  int StatusCode() const { return status_; }
  const Headers& Header() const { return header_; }

  // Takes what waits to be written; it counts as pending until Written.
  std::vector<std::string> Take() {
    base::MutexLock lock(mu_);
    std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    in_flight_ += out.size();
    return out;
  }
  void Written(std::size_t n) {
    base::MutexLock lock(mu_);
    in_flight_ -= n;
  }
  // Closed by the handler and nothing left to write.
  bool Drained() {
    base::MutexLock lock(mu_);
    return closed_ && queue_.empty();
  }
  void End() {
    base::MutexLock lock(mu_);
    ended_ = true;
    queue_.clear();
  }

 private:
  std::weak_ptr<SessionBase> session_;
  base::Context ctx_;
  std::size_t max_pending_;
  int status_;
  Headers header_;
  base::Mutex mu_;
  std::deque<std::string> queue_ QV_GUARDED_BY(mu_);
  std::size_t in_flight_ QV_GUARDED_BY(mu_) = 0;
  bool closed_ QV_GUARDED_BY(mu_) = false;
  bool ended_ QV_GUARDED_BY(mu_) = false;
};

// The state one request shares between its handler (on a worker) and its
// connection (on the connection's I/O thread).
class ConnExchange final : public internal::Exchange {
 public:
  struct BodyRead {
    char* Buf = nullptr;
    std::size_t Size = 0;
    std::promise<Result<std::size_t>>* Done = nullptr;
  };

  ConnExchange(std::weak_ptr<SessionBase> session, base::Context ctx)
      : session_(std::move(session)), ctx_(std::move(ctx)) {}

  Result<std::size_t> ReadBody(char* buf, std::size_t n) override {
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

  std::shared_ptr<Stream> StartStream(const Response& res, const StreamOptions& options) override {
    auto stream = std::make_shared<ConnStream>(session_, ctx_, options.MaxPending, res.Status(), res.Header());
    {
      base::MutexLock lock(mu_);
      stream_ = stream;
    }
    WakeSession();
    return stream;
  }

  void DeferredReady() override { WakeSession(); }
  const base::Context& Context() const override { return ctx_; }
  bool ExpectsContinue() const override { return expects_continue_; }
  void SetExpectsContinue(bool v) { expects_continue_ = v; }

  void RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    {
      base::MutexLock lock(mu_);
      if (finished_) return;
    }
    if (auto s = session_.lock()) s->RunAfter(delay, std::move(fn));
  }

  // Set before the handler runs when its answer may leave from the worker's
  // thread: plain TCP, the body read to its end, the connection kept alive.
  // That saves handing the response back to the connection's thread.
  struct DirectSend {
    // Writes without blocking; gives the bytes written, or -1.
    std::function<long(std::string_view)> write;
    int version = 11;
    bool head = false;
    const std::atomic<bool>* shutting_down = nullptr;
    std::atomic<std::int64_t>* deadline = nullptr;  // the connection's deadline, steady clock ticks
    std::chrono::nanoseconds idle_timeout{0};
    std::atomic<int>* requests = nullptr;
  };
  void AllowDirectSend(const DirectSend& d) { direct_ = d; }

  // On the worker after the handler: sends a buffered response straight to
  // the socket. True when all of it went out; what did not is left for the
  // connection (TakeUnsent).
  bool SendFromWorker(const Request& req, const Response& res) {
    if (!direct_ || direct_->shutting_down->load() || req.BodyTooLarge()) return false;
    if (HasToken(res.Header().Get("Connection"), "close")) return false;
    auto out = SerializeBuffered(res, direct_->version, direct_->head, true);
    if (!out) return false;
    // The connection's thread only reads while the handler runs, so a send
    // from here does not cross one of its own.
    long n = direct_->write(*out);
    if (n == static_cast<long>(out->size())) {
      auto idle = asio::steady_timer::clock_type::now() +
                  std::chrono::duration_cast<asio::steady_timer::duration>(direct_->idle_timeout);
      direct_->deadline->store(idle.time_since_epoch().count());
      direct_->requests->fetch_sub(1);
      return true;
    }
    base::MutexLock lock(mu_);
    unsent_ = out->substr(n > 0 ? static_cast<std::size_t>(n) : 0);
    return false;
  }

  // sent: the worker sent the response itself. The connection then goes on
  // when the client's next request (or its close, or a shutdown) arrives,
  // without being woken now.
  void HandlerDone(bool sent) {
    bool wake_when_done;
    {
      base::MutexLock lock(mu_);
      handler_done_ = true;
      sent_here_ = sent;
      wake_when_done = wake_when_done_;
    }
    if (!sent || direct_->shutting_down->load() || wake_when_done) WakeSession();
  }

  // Called by the connection before it waits. Returns false when the
  // handler is done already. Without a pending probe nothing but the worker
  // can wake the connection, so the worker then wakes it even after sending
  // the response itself.
  bool PrepareWait(bool probe_pending) {
    base::MutexLock lock(mu_);
    if (handler_done_) return false;
    if (!probe_pending) wake_when_done_ = true;
    return true;
  }

  bool SentFromWorker() {
    base::MutexLock lock(mu_);
    return sent_here_;
  }
  std::string TakeUnsent() {
    base::MutexLock lock(mu_);
    return std::move(unsent_);
  }

  // Connection side.
  std::optional<BodyRead> TakeBodyRead() {
    base::MutexLock lock(mu_);
    auto r = body_read_;
    body_read_.reset();
    return r;
  }
  std::shared_ptr<ConnStream> StreamStarted() {
    base::MutexLock lock(mu_);
    return stream_;
  }
  bool IsHandlerDone() {
    base::MutexLock lock(mu_);
    return handler_done_;
  }
  void Finish() {
    base::MutexLock lock(mu_);
    finished_ = true;
  }

 private:
  void WakeSession() {
    if (auto s = session_.lock()) s->Wake();
  }

  std::weak_ptr<SessionBase> session_;
  base::Context ctx_;
  base::Mutex mu_;
  std::optional<BodyRead> body_read_ QV_GUARDED_BY(mu_);
  std::shared_ptr<ConnStream> stream_ QV_GUARDED_BY(mu_);
  bool handler_done_ QV_GUARDED_BY(mu_) = false;
  bool finished_ QV_GUARDED_BY(mu_) = false;
  bool sent_here_ QV_GUARDED_BY(mu_) = false;
  bool wake_when_done_ QV_GUARDED_BY(mu_) = false;
  std::string unsent_ QV_GUARDED_BY(mu_);
  std::optional<DirectSend> direct_;
  bool expects_continue_ = false;  // set before the handler runs
};

// Resolves a body read exactly once, with an error if the connection never did.
class PendingBodyRead {
 public:
  explicit PendingBodyRead(ConnExchange::BodyRead r) : r_(r) {}
  PendingBodyRead(const PendingBodyRead&) = delete;
  PendingBodyRead& operator=(const PendingBodyRead&) = delete;
  ~PendingBodyRead() {
    if (!done_) Resolve(Error("read request body: connection closed"));
  }
  char* Buf() const { return r_.Buf; }
  std::size_t Size() const { return r_.Size; }
  void Resolve(Result<std::size_t> result) {
    done_ = true;
    r_.Done->set_value(std::move(result));
  }

 private:
  ConnExchange::BodyRead r_;
  bool done_ = false;
};

void Lane::Add(SessionBase* s) {
  sessions.insert(s);
  if (ticking) return;
  ticking = true;
  tick.expires_after(kTick);
  tick.async_wait([this](const error_code& ec) {
    ticking = false;
    if (!ec) Sweep();
  });
}

void Lane::Sweep() {
  auto now = asio::steady_timer::clock_type::now();
  std::vector<SessionBase*> all(sessions.begin(), sessions.end());
  for (SessionBase* s : all) {
    if (sessions.contains(s)) s->CheckDeadline(now);
  }
  if (sessions.empty() || ticking) return;
  ticking = true;
  tick.expires_after(kTick);
  tick.async_wait([this](const error_code& ec) {
    ticking = false;
    if (!ec) Sweep();
  });
}

}  // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  ~Core() { SSL_CTX_free(ssl_ctx); }
  Core(ServerOptions o, Runtime::Impl* runtime)
      : options(std::move(o)),
        rt(runtime),
        accept_strand(asio::make_strand(rt->lanes.front()->ctx)),
        acceptor(accept_strand),
        base_ctx(options.BaseContext ? *options.BaseContext : base::Context::Background()) {}

  void Log(logging::Level level, std::string_view msg, std::initializer_list<logging::Attr> attrs) const {
    if (options.Logger) options.Logger->Log(level, msg, attrs);
  }

  void Spawn(tcp::socket socket, Lane& lane);
  void Register(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard lock(mu);
    sessions.emplace(s, std::move(w));
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (sessions.empty()) cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> Live() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
  void StopAccepting() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    asio::post(accept_strand, [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
    });
  }

  ServerOptions options;
  Runtime::Impl* rt;
  SSL_CTX* ssl_ctx = nullptr;  // owned
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  tcp::endpoint bound;
  base::Context base_ctx;

  std::mutex mu;
  std::condition_variable cv;
  std::map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  bool stopping = false;
  std::atomic<int> requests{0};
  std::atomic<int> long_lived{0};
};

namespace {

using Core = Server::Core;

template <class S>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<S>> {
 public:
  static constexpr bool kTLS = std::is_same_v<S, internal::TLSStream>;

  Session(std::shared_ptr<Core> core, Lane& lane, S stream)
      : core_(std::move(core)), lane_(lane), stream_(std::move(stream)) {
    error_code ec;
    auto ep = Socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(ep);
  }

  ~Session() override { core_->Unregister(this); }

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
      self->CloseSocket();
    });
  }

  void Wake() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->wake_.cancel(); });
  }

  void CheckDeadline(asio::steady_timer::time_point now) override {
    if (now.time_since_epoch().count() < deadline_at_.load()) return;
    Disarm();
    timed_out_ = true;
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
        // Completion handlers are user code: they run on a worker like handlers.
        if (!core->rt->pool->TrySubmit(std::move(fn))) {
          core->Log(logging::Level::Error, "http timer dropped: every worker is busy", {});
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
  enum class Phase { Handshake, Idle, Header, Active, Closing };

  tcp::socket& Socket() {
    if constexpr (kTLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  const ServerOptions& Opts() const { return core_->options; }

  // The lane's sweep closes the connection once the deadline has passed.
  void Arm(std::chrono::nanoseconds d) {
    auto at = asio::steady_timer::clock_type::now() + std::chrono::duration_cast<asio::steady_timer::duration>(d);
    deadline_at_.store(at.time_since_epoch().count());
  }
  void Disarm() { deadline_at_.store(std::numeric_limits<std::int64_t>::max()); }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_both, ec);
    Socket().close(ec);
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
  void StartProbe() {
    if (probe_pending_ || peer_gone_ || closed_ || DataBuffered()) return;
    probe_pending_ = true;
    probe_saw_data_ = false;
    stream_.async_read_some(buffer_.prepare(kProbeBytes),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                              self->probe_pending_ = false;
                              if (ec) {
                                self->peer_gone_ = true;
                                self->CancelRequest();
                              } else {
                                self->probe_saw_data_ = n > 0;
                                self->buffer_.commit(n);
                              }
                              self->wake_.cancel();
                            });
  }

  asio::awaitable<bool> Write(std::string_view data) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) {
      peer_gone_ = true;
      CancelRequest();
    }
    co_return !ec;
  }

  asio::awaitable<void> Run() {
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
    if (!probe_saw_data_) StartProbe();
    while (probe_pending_) co_await WaitWake();
    Disarm();
    bool next = (probe_saw_data_ || DataBuffered()) && !peer_gone_ && !timed_out_ && !closed_;
    probe_saw_data_ = false;
    co_return next;
  }

  asio::awaitable<bool> RefuseRequest(int status, std::string_view text) {
    close_after_ = true;
    co_await Write(SimpleResponse(status, text));
    co_return false;
  }

  asio::awaitable<bool> ServeOne() {
    phase_ = Phase::Header;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(Opts().MaxHeaderBytes, 0xffffffffu)));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    Arm(Opts().HeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, kTuple);
    Disarm();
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
    auto& msg = parser_->get();
    int version = static_cast<int>(msg.version());
    if (version != 10 && version != 11) co_return co_await RefuseRequest(505, "HTTP Version Not Supported");

    internal::RequestBuilder b;
    b.Method = std::string(msg.method_string());
    b.Target = std::string(msg.target());
    b.Version = version;
    for (const auto& field : msg) b.Header.Add(field.name_string(), field.value());
    // A body length that rests on a coding other than chunked cannot be
    // trusted (request smuggling): refuse it.
    if (auto te = b.Header.Values("Transfer-Encoding"); !te.empty()) {
      if (te.size() != 1 || !base::EqualFoldASCII(base::TrimSpace(te[0]), "chunked")) {
        co_return co_await RefuseRequest(400, "Bad Request: unsupported transfer encoding");
      }
    }
    auto target = internal::ParseTarget(b.Target);
    if (!target) co_return co_await RefuseRequest(400, "Bad Request");
    auto hosts = b.Header.Values("Host");
    if (hosts.size() > 1) co_return co_await RefuseRequest(400, "Bad Request: too many Host headers");
    if (hosts.empty() && version == 11 && target->Authority.empty()) {
      co_return co_await RefuseRequest(400, "Bad Request: missing required Host header");
    }
    b.Host = target->Authority.empty() ? std::string(hosts.empty() ? "" : hosts[0]) : target->Authority;
    if (!ValidHost(b.Host)) co_return co_await RefuseRequest(400, "Bad Request: malformed Host header");
    b.Path = std::move(target->Path);
    b.RawPath = std::move(target->RawPath);
    b.RawQuery = std::move(target->RawQuery);
    b.RemoteAddr = remote_;
    b.TLS = kTLS;
    b.PeerCert = peer_cert_;
    if (auto cl = parser_->content_length()) b.ContentLength = *cl;

    head_ = b.Method == "HEAD";
    version_ = version;
    std::string_view connection = b.Header.Get("Connection");
    keep_alive_ = version == 11 ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");
    expect_continue_ = version == 11 && base::EqualFoldASCII(b.Header.Get("Expect"), "100-continue");
    continue_sent_ = false;
    body_failed_ = false;
    close_after_ = false;

    auto [ctx, cancel] = base::WithCancel(core_->base_ctx);
    cancel_ = cancel;
    ex_ = std::make_shared<ConnExchange>(this->weak_from_this(), ctx);
    b.Conn = ex_;
    b.Context = ctx;
    auto req = std::make_shared<Request>();
    b.Fill(*req);
    auto res = std::make_shared<Response>();
    internal::ResponseAccess::Attach(*res, ex_);

    phase_ = Phase::Active;
    core_->requests++;
    sent_by_worker_ = false;
    ex_->SetExpectsContinue(expect_continue_ && !parser_->is_done());
    if (parser_->is_done() && keep_alive_ && !DataBuffered()) {
      std::function<long(std::string_view)> write;
      if constexpr (kTLS) {
        write = [stream = &stream_](std::string_view data) { return stream->TryWrite(data); };
      } else {
        write = [fd = Socket().native_handle()](std::string_view data) {
          return static_cast<long>(::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
        };
      }
      {
        ex_->AllowDirectSend({.write = std::move(write),
                              .version = version_,
                              .head = head_,
                              .shutting_down = &shutting_down_,
                              .deadline = &deadline_at_,
                              .idle_timeout = Opts().IdleTimeout,
                              .requests = &core_->requests});
      }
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

  // Runs the handler on a worker and serves what it asks for until its
  // response is out. Returns whether the connection may carry another request.
  asio::awaitable<bool> Exchange(std::shared_ptr<Request> req, std::shared_ptr<Response> res) {
    std::shared_ptr<ConnExchange> ex = ex_;
    const Handler* handler = &Opts().Handler;
    std::shared_ptr<Core> core = core_;
    bool submitted = core_->rt->pool->TrySubmit([ex, req, res, handler, core] {
      try {
        (*handler)(*req, *res);
      } catch (const std::exception& e) {
        core->Log(logging::Level::Error, "http handler failed", {{"path", req->Path()}, {"error", e.what()}});
        if (!internal::ResponseAccess::Streaming(*res) && !internal::ResponseAccess::Deferring(*res)) {
          Response fresh;
          *res = std::move(fresh);
          internal::ResponseAccess::Attach(*res, ex);
          TextError(*res, "internal error", 500);
        }
      }
      bool buffered = !internal::ResponseAccess::Streaming(*res) && !internal::ResponseAccess::Deferring(*res);
      ex->HandlerDone(buffered && ex->SendFromWorker(*req, *res));
    });
    if (!submitted) {
      co_await RefuseRequest(503, "Service Unavailable: every worker is busy");
      co_return false;
    }
    if (parser_->is_done()) StartProbe();

    std::shared_ptr<ConnStream> stream;
    bool stream_header_sent = false;
    bool stream_finished = false;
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

      if (stream && !stream_finished) {
        if (!stream_header_sent) {
          stream_header_sent = true;
          if (!co_await Write(StreamHead(*stream))) stream->End();
          if (head_) {
            stream->End();
            stream_finished = true;
          }
        }
        if (!stream_finished) {
          auto parts = stream->Take();
          if (!parts.empty() && !peer_gone_) {
            std::string out;
            for (const auto& p : parts) {
              if (chunked_) {
                out += fmt::format("{:x}\r\n", p.size());
                out += p;
                out += "\r\n";
              } else {
                out += p;
              }
            }
            bool ok = co_await Write(out);
            stream->Written(parts.size());
            if (!ok) stream->End();
            continue;
          }
          stream->Written(parts.size());
          if (peer_gone_ || closed_) {
            stream->End();
            stream_finished = true;
            keep = false;
          } else if (stream->Drained() || shutting_down_ || stream->Context().Done()) {
            stream->End();
            if (chunked_) co_await Write("0\r\n\r\n");
            stream_finished = true;
            if (!chunked_ || shutting_down_ || !stream->Drained()) keep = false;
          }
        }
      }

      if (handler_done) {
        if (stream) {
          if (stream_finished) break;
        } else if (deferring) {
          auto state = internal::ResponseAccess::DeferredOf(*res);
          auto phase = state->Current();
          if (phase == internal::DeferredState::Phase::Ready) {
            keep = co_await SendBuffered(*req, state->response);
            break;
          }
          if ((peer_gone_ || closed_ || shutting_down_) && state->Drop()) {
            keep = false;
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
    // The handler's thread is done with the request once HandlerDone is set;
    // a body read it started has been served above.
    while (!ex->IsHandlerDone()) {
      if (auto read = ex->TakeBodyRead()) {
        PendingBodyRead pending(*read);
        co_await ServeBodyRead(pending);
        continue;
      }
      if (!ex->PrepareWait(probe_pending_)) continue;
      co_await WaitWake();
    }
    if (req->BodyTooLarge() || body_failed_) keep = false;
    co_return keep;
  }

  std::string StreamHead(const ConnStream& stream) {
    chunked_ = version_ == 11;
    int status = stream.StatusCode();
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    bool refused = false;
    for (const auto& [k, v] : stream.Header()) {
      if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
        refused = true;
        core_->Log(logging::Level::Error, "http: refused a response header with a control character", {{"header", k}});
        continue;
      }
      if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Transfer-Encoding")) continue;
      if (base::EqualFoldASCII(k, "Connection")) {
        // An event stream may announce keep-alive; a close is ours to say.
        if (HasToken(v, "close")) close_after_ = true;
        if (!chunked_ || close_after_) continue;
      }
      out += k + ": " + v + "\r\n";
    }
    if (refused) {
      chunked_ = false;
      close_after_ = true;
      return SimpleResponse(500, "internal error");
    }
    if (!stream.Header().Has("Date")) out += "Date: " + DateHeader() + "\r\n";
    out += chunked_ ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
    out += "\r\n";
    return out;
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
      Arm(Opts().BodyReadTimeout);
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
      Arm(Opts().BodyReadTimeout);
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
    bool keep = keep_alive_ && !shutting_down_ && !req.BodyTooLarge() && !body_failed_;
    if (HasToken(res.Header().Get("Connection"), "close")) keep = false;
    if (keep && !co_await DiscardBody()) keep = false;
    if (!keep) close_after_ = true;
    auto out = SerializeBuffered(res, version_, head_, keep);
    if (!out) {
      core_->Log(logging::Level::Error, "http: refused a response header with a control character",
                 {{"header", RefusedHeader(res).value_or("")}, {"path", req.Path()}});
      close_after_ = true;
      co_await Write(SimpleResponse(500, "internal error"));
      co_return false;
    }
    bool ok = co_await Write(*out);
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

  std::shared_ptr<Core> core_;
  Lane& lane_;
  S stream_;
  beast::flat_buffer buffer_;
  // Written by the worker that sent a response itself, hence atomic.
  std::atomic<std::int64_t> deadline_at_{std::numeric_limits<std::int64_t>::max()};
  asio::steady_timer wake_{stream_.get_executor()};
  std::optional<http::request_parser<http::buffer_body>> parser_;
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
  bool closed_ = false;
  std::atomic<bool> shutting_down_{false};
  bool forced_ = false;
  bool sent_by_worker_ = false;
};

asio::awaitable<void> AcceptLoop(std::shared_ptr<Core> core) {
  asio::steady_timer retry(core->accept_strand);
  while (true) {
    Lane& lane = core->rt->Next();
    asio::any_io_executor executor = lane.ctx.get_executor();
    auto [ec, socket] = co_await core->acceptor.async_accept(executor, kTuple);
    {
      std::lock_guard lock(core->mu);
      if (core->stopping) co_return;
    }
    if (ec == asio::error::operation_aborted || !core->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      core->Log(logging::Level::Error, "http accept", {{"addr", EndpointText(core->bound)}, {"error", ec.message()}});
      retry.expires_after(kAcceptRetry);
      co_await retry.async_wait(kTuple);
      continue;
    }
    core->Spawn(std::move(socket), lane);
  }
}

}  // namespace

void Server::Core::Spawn(tcp::socket socket, Lane& lane) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ssl_ctx) {
    auto s = std::make_shared<Session<internal::TLSStream>>(shared_from_this(), lane,
                                                           internal::TLSStream(std::move(socket), ssl_ctx));
    s->Start();
  } else {
    auto s = std::make_shared<Session<tcp::socket>>(shared_from_this(), lane, std::move(socket));
    s->Start();
  }
}

Server::Server(std::unique_ptr<Runtime> own_runtime, std::shared_ptr<Core> core)
    : own_runtime_(std::move(own_runtime)), core_(std::move(core)) {
  core_->rt->servers++;
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  if (!options.Handler) return Error("listen: no handler");
  std::string addr = options.Addr;
  QV_ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(addr));
  auto port = base::ParseInt(hp.Port.empty() ? "0" : hp.Port);
  if (!port || *port < 0 || *port > 65535) return Error(fmt::format("listen tcp {}: invalid port", addr));

  std::unique_ptr<Runtime> own_runtime;
  if (options.Runtime == nullptr) own_runtime = std::make_unique<Runtime>(RuntimeOptions{.IOThreads = 1, .Workers = 4});
  Runtime::Impl* rt = (options.Runtime ? options.Runtime : own_runtime.get())->impl_.get();
  auto core = std::make_shared<Core>(std::move(options), rt);
  if (core->options.TLS) {
    QV_ASSIGN_OR_RETURN(SSL_CTX * native, internal::NewServerContext(&*core->options.TLS));
    core->ssl_ctx = native;
  }

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (hp.Host.empty()) {
    endpoints.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(*port));
    endpoints.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(*port));
  } else {
    auto ip = asio::ip::make_address(hp.Host, ec);
    if (!ec) {
      endpoints.emplace_back(ip, static_cast<unsigned short>(*port));
    } else {
      tcp::resolver resolver(core->rt->lanes.front()->ctx);
      auto results = resolver.resolve(hp.Host, hp.Port.empty() ? "0" : hp.Port, ec);
      if (ec) return Error(fmt::format("listen tcp {}: {}", addr, ec.message()));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
  }
  error_code last;
  for (const auto& ep : endpoints) {
    error_code e;
    core->acceptor.open(ep.protocol(), e);
    if (!e) core->acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e && ep.address().is_v6() && ep.address().is_unspecified()) {
      core->acceptor.set_option(asio::ip::v6_only(false), e);
    }
    if (!e) core->acceptor.bind(ep, e);
    if (!e) core->acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      last = {};
      break;
    }
    last = e;
    error_code ignored;
    core->acceptor.close(ignored);
  }
  if (last) return Error(ListenError(addr, last));
  core->bound = core->acceptor.local_endpoint(ec);
  asio::co_spawn(core->accept_strand, AcceptLoop(core), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(own_runtime), std::move(core)));
}

Server::~Server() {
  Close();
  {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [this] { return core_->sessions.empty(); });
  }
  core_->rt->servers--;
}

std::string Server::Addr() const { return EndpointText(core_->bound); }
int Server::Port() const { return core_->bound.port(); }

Result<void> Server::Shutdown(const base::Context& ctx) {
  core_->StopAccepting();
  for (auto& s : core_->Live()) s->BeginShutdown();
  {
    auto reg = ctx.OnDone([core = core_.get()] {
      std::lock_guard lock(core->mu);
      core->cv.notify_all();
    });
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return core_->sessions.empty() || ctx.Done(); });
    if (core_->sessions.empty()) return Ok();
  }
  for (auto& s : core_->Live()) s->ForceClose();
  return ctx.Err().value_or(Error("shutdown: connections still open"));
}

void Server::Close() {
  core_->StopAccepting();
  for (auto& s : core_->Live()) s->ForceClose();
}

ServerStats Server::Stats() const {
  ServerStats out;
  {
    std::lock_guard lock(core_->mu);
    out.Connections = static_cast<int>(core_->sessions.size());
  }
  out.Requests = core_->requests.load();
  out.LongLived = core_->long_lived.load();
  return out;
}

}  // namespace quorvane::httpd
