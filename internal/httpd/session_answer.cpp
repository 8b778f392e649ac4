#include <fmt/format.h>

#include "httpd/session_internal.h"

namespace quorvane::httpd::internal {

template <class S>
asio::awaitable<bool> Session<S>::Write(std::string_view data) {
  co_return co_await WriteAll(asio::buffer(data.data(), data.size()));
}

template <class S>
template <class Buffers>
asio::awaitable<bool> Session<S>::WriteAll(const Buffers& buffers) {
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
  if (ec) {
    peer_gone_ = true;
    CancelRequest();
  }
  co_return !ec;
}

template <class S>
asio::awaitable<bool> Session<S>::WriteParts(const std::vector<std::string>& parts) {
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

template <class S>
asio::awaitable<bool> Session<S>::RefuseRequest(int status, std::string_view text) {
  close_after_ = true;
  co_await Write(SimpleResponse(status, text));
  co_return false;
}

template <class S>
void Session<S>::RunHandler(const Server::Core& core, const std::shared_ptr<ConnExchange>& ex, Request& req, Response& res) {
  try {
    core.options.Handler(req, res);
  } catch (const std::exception& e) {
    core.Log(logging::Level::Error, "http handler failed", {{"path", req.Path()}, {"error", e.what()}});
    if (!ResponseAccess::Streaming(res) && !ResponseAccess::Deferring(res)) {
      Response fresh;
      res = std::move(fresh);
      ResponseAccess::Attach(res, ex);
      TextError(res, "internal error", 500);
    }
  }
  bool buffered = !ResponseAccess::Streaming(res) && !ResponseAccess::Deferring(res);
  ex->HandlerDone(buffered && ex->SendFromWorker(req, res));
}

template <class S>
asio::awaitable<bool> Session<S>::StartHandler(const std::shared_ptr<Request>& req, const std::shared_ptr<Response>& res) {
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

template <class S>
asio::awaitable<bool> Session<S>::PumpStream(ConnStream& stream, streamProgress& at, bool& keep) {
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
  } else if (stream.Aborted()) {
    // No last chunk: the connection's end tells the client the body is cut.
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

template <class S>
asio::awaitable<std::optional<bool>> Session<S>::SendDeferred(const Request& req, Response& res) {
  auto state = ResponseAccess::DeferredOf(res);
  if (state->Current() == DeferredState::Phase::Ready) co_return co_await SendBuffered(req, state->response);
  if ((peer_gone_ || closed_ || shutting_down_) && state->Drop()) co_return false;
  co_return std::nullopt;
}

template <class S>
asio::awaitable<void> Session<S>::AwaitHandlerEnd(ConnExchange& ex) {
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

template <class S>
asio::awaitable<bool> Session<S>::Exchange(const std::shared_ptr<Request>& req, const std::shared_ptr<Response>& res) {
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
    bool deferring = handler_done && ResponseAccess::Deferring(*res);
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
    // A handler that is done wakes no one: wait only for a stream that may
    // still be written to, or a deferred answer.
    if (!ex->PrepareWait(probe_pending_) && (!stream || streamed.finished) && !deferring) continue;
    co_await WaitWake();
  }
  if (long_lived_counted) core_->long_lived--;
  co_await AwaitHandlerEnd(*ex);
  if (req->BodyTooLarge() || body_failed_) keep = false;
  co_return keep;
}

template <class S>
std::string Session<S>::StartStreamHead(const ConnStream& stream) {
  StreamHeadBytes head = StreamHead(stream.StatusCode(), stream.Header(), version_, MayKeepAlive());
  chunked_ = head.Chunked;
  if (head.Close) close_after_ = true;
  if (head.Refused) {
    core_->Log(logging::Level::Error, "http: refused a response header with a control character",
               {{"header", *head.Refused}});
  }
  return std::move(head.Bytes);
}

template <class S>
asio::awaitable<bool> Session<S>::SendBuffered(const Request& req, const Response& res) {
  bool keep = MayKeepAlive() && !req.BodyTooLarge() && !body_failed_;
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
  const int status = res.Status();
  const auto& shared = ResponseAccess::SharedBody(res);
  // Held by this response until written, however many others share it.
  std::shared_ptr<const std::string> body;
  if (shared && !head_ && status != 204 && status != 304 && status >= 200) body = shared;
  // The head and a shared body leave together, from their own bytes.
  const std::array<asio::const_buffer, 2> parts{asio::buffer(*out),
                                                body ? asio::buffer(*body) : asio::const_buffer()};
  bool ok = co_await WriteAll(parts);
  co_return ok && keep;
}

#define QV_SESSION_ANSWER_MEMBERS(S) \
  template auto Session<S>::Write(std::string_view data) -> asio::awaitable<bool>; \
  template auto Session<S>::WriteParts(const std::vector<std::string>& parts) -> asio::awaitable<bool>; \
  template auto Session<S>::RefuseRequest(int status, std::string_view text) -> asio::awaitable<bool>; \
  template auto Session<S>::RunHandler(const Server::Core& core, const std::shared_ptr<ConnExchange>& ex, Request& req, Response& res) -> void; \
  template auto Session<S>::StartHandler(const std::shared_ptr<Request>& req, const std::shared_ptr<Response>& res) -> asio::awaitable<bool>; \
  template auto Session<S>::PumpStream(ConnStream& stream, streamProgress& at, bool& keep) -> asio::awaitable<bool>; \
  template auto Session<S>::SendDeferred(const Request& req, Response& res) -> asio::awaitable<std::optional<bool>>; \
  template auto Session<S>::AwaitHandlerEnd(ConnExchange& ex) -> asio::awaitable<void>; \
  template auto Session<S>::Exchange(const std::shared_ptr<Request>& req, const std::shared_ptr<Response>& res) -> asio::awaitable<bool>; \
  template auto Session<S>::StartStreamHead(const ConnStream& stream) -> std::string; \
  template auto Session<S>::SendBuffered(const Request& req, const Response& res) -> asio::awaitable<bool>;
QV_SESSION_INSTANTIATE(QV_SESSION_ANSWER_MEMBERS)
#undef QV_SESSION_ANSWER_MEMBERS

}  // namespace quorvane::httpd::internal
