#pragma once

// Shared by the .cpp files of httpd only: how a request and its response
// reach the connection they came on (or the test harness).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "httpd/request.h"
#include "httpd/response.h"

namespace quorvane::httpd::internal {

class Exchange {
 public:
  virtual ~Exchange() = default;
  // Reads up to n bytes of the body into buf; 0 at its end. Blocks; called
  // on the handler's thread.
  virtual Result<std::size_t> ReadBody(char* buf, std::size_t n) = 0;
  // The handler starts a stream with the status and headers of res.
  virtual std::shared_ptr<Stream> StartStream(const Response& res, const StreamOptions& options) = 0;
  // A deferred response has been filled and may go out.
  virtual void DeferredReady() = 0;
  // Whether the client waits for "100 Continue" before it sends the body.
  virtual bool ExpectsContinue() const { return false; }
  // The request's own context (ends with the client, the shutdown or the response).
  virtual const base::Context& Context() const = 0;
  // Runs fn on a worker thread after delay.
  virtual void RunAfter(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
};

struct DeferredState {
  enum class Phase { Pending, Filling, Ready, Dropped };

  // Pending -> Filling for the caller that completes it; false otherwise.
  bool Claim();
  // Pending -> Dropped; false when a completion got there first.
  bool Drop();
  void MarkReady();
  Phase Current();

  base::Mutex mu;
  Phase phase QV_GUARDED_BY(mu) = Phase::Pending;
  Response response;  // owned by whoever moved the phase out of Pending
  base::Context ctx = base::Context::Background();
  std::shared_ptr<Exchange> exchange;
};

struct RequestBuilder {
  std::string Method;
  std::string Target;
  std::string Path;
  std::string RawPath;
  std::string RawQuery;
  int Version = 11;
  Headers Header;
  std::string Host;
  std::string RemoteAddr;
  bool TLS = false;
  std::shared_ptr<X509> PeerCert;
  std::optional<std::uint64_t> ContentLength;
  std::shared_ptr<Exchange> Conn;
  base::Context Context = base::Context::Background();

  // Moves the parts into req: the builder is spent.
  void Fill(Request& req) &&;
};

struct ResponseAccess {
  static bool Streaming(const Response& res) { return res.mode_ == Response::Mode::Streaming; }
  static bool Deferring(const Response& res) { return res.mode_ == Response::Mode::Deferred; }
  static const std::shared_ptr<DeferredState>& DeferredOf(const Response& res) { return res.deferred_; }
  static const std::shared_ptr<const std::string>& SharedBody(const Response& res) { return res.shared_body_; }
  static void Attach(Response& res, std::shared_ptr<Exchange> exchange) { res.exchange_ = std::move(exchange); }
};

// Splits a request target's path and query, validates percent escapes, and
// decodes escapes of unreserved characters in the raw path. Fails on a
// target that is neither "/path" nor "http(s)://host/path".
struct Target {
  std::string Path;      // decoded
  std::string RawPath;   // escapes kept
  std::string RawQuery;  // without "?"
  std::string Authority; // of an absolute target
};
Result<Target> ParseTarget(std::string_view target);

}  // namespace quorvane::httpd::internal
