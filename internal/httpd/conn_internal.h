#pragma once

// Shared by the .cpp files of httpd only, and free of Asio: what a
// connection shares with the request it serves (the exchange with the
// handler's worker, event streams) and how responses go on the wire.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "httpd/exchange_internal.h"
#include "httpd/headers.h"
#include "httpd/response.h"

namespace quorvane::httpd::internal {

// Connection deadlines, in ticks of the steady clock (the clock of Asio's
// steady timers).
using Ticks = std::int64_t;
inline constexpr Ticks kNoDeadline = std::numeric_limits<Ticks>::max();
Ticks NowTicks();
Ticks TicksAfter(std::chrono::nanoseconds d);

// What a connection offers to the request it serves; every call may come
// from any thread.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // On the lane's thread: acts when the connection's deadline has passed.
  virtual void CheckDeadline(Ticks now) = 0;
  virtual void Wake() = 0;
  virtual void RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Hands fn to a worker at once, without a trip through the connection's thread.
  virtual void RunOnWorker(std::function<void()> fn) = 0;
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
};

// The "Date" value for now, recomputed once a second per thread.
std::string_view DateHeader();
// Whether the comma-separated list holds token (in any case).
bool HasToken(std::string_view list, std::string_view token);
// Whether host has only the characters a Host header may carry.
bool ValidHost(std::string_view host);
// A complete plain-text answer that closes the connection: "<status> <text>".
std::string SimpleResponse(int status, std::string_view text);
// The name of the first header field that may not go on the wire, or nullopt.
std::optional<std::string> RefusedHeader(const Response& res);
// The bytes of a buffered response, or nullopt when its status or a header
// field may not go on the wire (the caller then answers 500). keep says
// whether the connection stays open after it.
std::optional<std::string> SerializeBuffered(const Response& res, int version, bool head, bool keep);

// The head of a streamed response. keep says whether the connection may
// carry another request after it.
struct StreamHeadBytes {
  std::string Bytes;
  bool Chunked = false;  // the parts go out as chunks
  bool Close = false;    // the connection closes after the stream
  // A header field that may not go on the wire; Bytes is then a 500 answer.
  std::optional<std::string> Refused;
};
StreamHeadBytes StreamHead(int status, const Headers& header, int version, bool keep);

// A response body written part by part; the connection drains it.
class ConnStream final : public Stream {
 public:
  ConnStream(std::weak_ptr<SessionBase> session, base::Context ctx, std::size_t max_pending, int status,
             Headers header);

  bool Write(std::string data) override;
  void Close() override;
  void Abort() override;
  const base::Context& Context() const override { return ctx_; }
  void WhenRoom(std::function<void()> fn) override;

  int StatusCode() const { return status_; }
  const Headers& Header() const { return header_; }

  // Takes what waits to be written; it counts as pending until Written.
  std::vector<std::string> Take();
  void Written(std::size_t n);
  // Closed by the handler and nothing left to write.
  bool Drained();
  // Ended by the handler as failed.
  bool Aborted();
  void End();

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
  bool aborted_ QV_GUARDED_BY(mu_) = false;
  std::function<void()> room_ QV_GUARDED_BY(mu_);

  bool hasRoom() const QV_REQUIRES(mu_) { return queue_.size() + in_flight_ < max_pending_; }
  void runOnWorker(std::function<void()> fn);
};

// The state one request shares between its handler (on a worker) and its
// connection (on the connection's I/O thread).
class ConnExchange final : public Exchange {
 public:
  struct BodyRead {
    char* Buf = nullptr;
    std::size_t Size = 0;
    std::promise<Result<std::size_t>>* Done = nullptr;
  };

  ConnExchange(std::weak_ptr<SessionBase> session, base::Context ctx)
      : session_(std::move(session)), ctx_(std::move(ctx)) {}

  Result<std::size_t> ReadBody(char* buf, std::size_t n) override;
  std::shared_ptr<Stream> StartStream(const Response& res, const StreamOptions& options) override;
  void DeferredReady() override { WakeSession(); }
  const base::Context& Context() const override { return ctx_; }
  bool ExpectsContinue() const override { return expects_continue_; }
  void RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) override;

  // Before the handler runs.
  void SetExpectsContinue(bool v) { expects_continue_ = v; }
  // Before the handler runs: the start of the body, read by the connection
  // already; complete says that it is all of it.
  void SetBodyStart(std::string start, bool complete);

  // Set before the handler runs when its answer may leave from the worker's
  // thread: the body read to its end, the connection kept alive. That saves
  // handing the response back to the connection's thread. The pointers stay
  // valid until HandlerDone: the connection waits for it (or is kept by
  // HoldSession).
  struct DirectSend {
    // Writes without blocking under the connection's send lock (never to a
    // closed descriptor); gives the bytes written, or -1.
    std::function<long(std::string_view)> write;
    int version = 11;
    bool head = false;
    const std::atomic<bool>* shutting_down = nullptr;
    std::atomic<Ticks>* deadline = nullptr;  // the connection's
    std::chrono::nanoseconds idle_timeout{0};
    std::atomic<int>* requests = nullptr;
  };
  void AllowDirectSend(const DirectSend& d) { direct_ = d; }

  // On the worker after the handler: sends a buffered response straight to
  // the socket. True when all of it went out; what did not is left for the
  // connection (TakeUnsent).
  bool SendFromWorker(const Request& req, const Response& res);
  // sent: the worker sent the response itself. The connection then goes on
  // when the client's next request (or its close, or a shutdown) arrives,
  // without being woken now.
  void HandlerDone(bool sent);
  // Keeps session alive until the handler is done, for a connection that
  // ends without waiting for it.
  void HoldSession(std::shared_ptr<SessionBase> session);

  // Called by the connection before it waits. Returns false when the
  // handler is done already. Without a pending probe nothing but the worker
  // can wake the connection, so the worker then wakes it even after sending
  // the response itself.
  bool PrepareWait(bool probe_pending);
  bool SentFromWorker();
  std::string TakeUnsent();

  // Connection side.
  std::optional<BodyRead> TakeBodyRead();
  std::shared_ptr<ConnStream> StreamStarted();
  bool IsHandlerDone();
  void Finish();

 private:
  void WakeSession();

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
  std::shared_ptr<SessionBase> held_ QV_GUARDED_BY(mu_);
  // Read by the worker only after the connection set them, before the
  // handler was submitted.
  std::optional<DirectSend> direct_;
  bool expects_continue_ = false;
  std::string body_start_;
  std::size_t body_start_taken_ = 0;
  bool body_start_complete_ = false;
};

// Resolves a body read exactly once, with an error if the connection never did.
class PendingBodyRead {
 public:
  explicit PendingBodyRead(ConnExchange::BodyRead r) : r_(r) {}
  PendingBodyRead(const PendingBodyRead&) = delete;
  PendingBodyRead& operator=(const PendingBodyRead&) = delete;
  ~PendingBodyRead();
  char* Buf() const { return r_.Buf; }
  std::size_t Size() const { return r_.Size; }
  void Resolve(Result<std::size_t> result);

 private:
  ConnExchange::BodyRead r_;
  bool done_ = false;
};

}  // namespace quorvane::httpd::internal
