#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "httpd/cookie.h"
#include "httpd/headers.h"

namespace quorvane::httpd {

namespace internal {
class Exchange;
struct DeferredState;
struct ResponseAccess;
}  // namespace internal

// A response body sent part by part while the connection stays open
// (server-sent events and the like). Holds no thread: any thread may write,
// and the connection sends in the background.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues data for the client. Returns false, dropping data, once the
  // stream has ended or while MaxPending writes still wait to be sent.
  virtual bool Write(std::string data) = 0;
  // Ends the body; later writes fail. The connection may then carry the
  // next request.
  virtual void Close() = 0;
  // Ends the body as failed: what was written still goes out, then the
  // connection closes without the body's end, so the client sees an answer
  // cut off, never a complete one that lacks its rest.
  virtual void Abort() = 0;
  // Ends when the client goes away or the server shuts down; the stream has
  // ended then.
  virtual const base::Context& Context() const = 0;
  // Calls fn on a worker once Write has room again (soon when it has room
  // now), so a writer ahead of a slow client waits without holding a thread.
  // A stream that has ended or was closed drops fn instead. One fn is kept;
  // a later call replaces it.
  virtual void WhenRoom(std::function<void()> fn) = 0;
};

struct StreamOptions {
  // Writes that may wait to be sent before Write refuses more.
  std::size_t MaxPending = 64;
};

class Request;
class Response;

// A response finished later, from any thread or on a timer, without holding
// a worker while it waits (long polls). Copies share one response; the
// first completion wins.
class Deferred {
 public:
  Deferred() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // The request's context: it ends when the client goes away or the server
  // shuts down. A deferred response that is not completed by then is dropped
  // and the connection closed, unless a callback registered with OnDone on
  // this context completes it before returning.
  const base::Context& Context() const;
  // Fills the response with fill (on the calling thread) and sends it.
  // Returns false, without calling fill, when the response was completed or
  // dropped already.
  bool Complete(const std::function<void(Response&)>& fill) const;
  // Completes with fill, run on a worker thread, after delay unless it was
  // completed before.
  void CompleteAfter(std::chrono::nanoseconds delay, std::function<void(Response&)> fill) const;

 private:
  friend class Response;
  friend struct internal::ResponseAccess;
  explicit Deferred(std::shared_ptr<internal::DeferredState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::DeferredState> state_;
};

// The response a handler builds. By default it is buffered and sent when the
// handler returns, with Content-Length. Header values are checked before they
// are sent: a field holding CR, LF or another control character turns the
// response into a 500. Not thread-safe; a handler owns it while it runs.
class Response {
 public:
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }
  // Sets the status; only the first call (or the first Write) counts.
  void WriteHeader(int status);
  // Appends to the body (implying status 200 when none was set). After
  // StartStream it writes to the stream.
  void Write(std::string_view data);
  // The status so far (200 when none was set).
  int Status() const { return status_ == 0 ? 200 : status_; }
  // Whether WriteHeader or Write was called.
  bool Written() const { return status_ != 0; }
  const std::string& Body() const { return shared_body_ ? *shared_body_ : body_; }
  // Makes body the whole body of a buffered response, sent from the shared
  // bytes without a copy; replaces what Write added, and later writes are
  // dropped. The bytes must not change while any response holds them.
  void WriteShared(std::shared_ptr<const std::string> body);
  void SetCookie(const Cookie& cookie);

  // Sends the status and headers now and switches to a chunked body that
  // the returned stream writes. Call once, from the handler.
  std::shared_ptr<Stream> StartStream(const StreamOptions& options = {});
  // Hands the response over to a Deferred; the handler should return soon
  // after. Status, headers and body set so far carry over.
  Deferred Defer();

 private:
  friend struct internal::ResponseAccess;
  enum class Mode { Buffered, Streaming, Deferred };

  Headers header_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;
  Mode mode_ = Mode::Buffered;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<internal::DeferredState> deferred_;
  std::shared_ptr<internal::Exchange> exchange_;
};

// Answers status with text as plain text: Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", the text and a line feed.
void TextError(Response& res, std::string_view text, int status);
// "404 page not found".
void NotFound(Response& res);
// Redirects to url (a path or an absolute URL) with the status (301, 302,
// 303, 307 or 308), writing a short HTML note for GET and HEAD.
void Redirect(const Request& req, Response& res, std::string_view url, int status);

}  // namespace quorvane::httpd
