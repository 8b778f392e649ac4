#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpd/handler.h"
#include "httpd/tls.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::httpd {

struct RuntimeOptions {
  // Threads that run the connections' I/O; 0: up to 4, one per core.
  int IOThreads = 0;
  // Threads that run handlers; 0: 4 per core, at least 16.
  int Workers = 0;
  // Requests that may wait for a free worker; beyond that a request gets 503.
  std::size_t MaxQueued = 4096;
};

struct RuntimeStats {
  int IOThreads = 0;
  int Workers = 0;
  int BusyWorkers = 0;
  std::size_t QueuedRequests = 0;
};

// The threads the servers of a process share: I/O threads for every
// connection and a bounded pool of workers for the handlers. Destroy it only
// after the servers that use it.
class Runtime {
 public:
  explicit Runtime(const RuntimeOptions& options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeStats Stats() const;

 private:
  friend class Server;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  // "host:port"; an empty host listens on every interface, port 0 on a free port.
  std::string Addr;
  httpd::Handler Handler;
  // Which requests the connection's I/O thread answers itself instead of
  // handing them to a worker, which saves a thread switch per request. Only
  // for answers that never block (no store, no outbound call, no wait; a
  // Deferred or a Stream is fine): other connections of that thread wait
  // meanwhile. Asked only of a request whose body has been read whole, so
  // the handler's reads never wait for the client. Null: every request runs
  // on a worker.
  std::function<bool(const Request&)> RunInline;
  // HTTPS when set.
  std::optional<TLSOptions> TLS;
  // From the connection (or the end of the previous response's idle wait)
  // to the complete request header, TLS handshake included.
  std::chrono::nanoseconds HeaderTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(120);
  // How long one read of the request body may wait for the client.
  std::chrono::nanoseconds BodyReadTimeout = std::chrono::seconds(60);
  // From the end of the request header to the end of its body, however the
  // client paces it. The connection reads the start of a body before a
  // worker runs the handler; past this deadline there it answers 408, later
  // the handler's read fails.
  std::chrono::nanoseconds BodyTimeout = std::chrono::minutes(5);
  // Request line and header fields together; beyond it the answer is 431.
  // A chunk-size line or the trailers of a chunked body must fit in the
  // connection's read buffer of some tens of KiB (else 400).
  std::size_t MaxHeaderBytes = 1u << 20;
  // What the unfinished request headers of all connections together may
  // hold beyond a small start each (a header of a few KiB never touches it):
  // a header that needs more while the rest is taken is answered 431, so
  // clients sending long headers slowly cannot pile up memory.
  std::size_t MaxPendingHeaderBytes = 32u << 20;
  // Open connections of the listener, and from one client address (0: no
  // cap). A connection past either is refused at once: a plain one with
  // "503 Service Unavailable: too many connections" (or "... from one
  // address"), a TLS one by closing it before the handshake. A connection
  // whose client certificate was verified counts, from its handshake on,
  // against that certificate instead of its address, with the same cap: many
  // clients behind one address (one NAT) each get their own; past the cap
  // the handshaken connection is closed.
  std::size_t MaxConnections = 16384;
  std::size_t MaxConnectionsPerClient = 1024;
  // Request contexts are children of this one (none: a background context).
  std::optional<base::Context> BaseContext;
  // Connection errors and refused responses are logged here (none: silent).
  // Refusals are logged once per client address and minute, failures to
  // accept once per minute, each line with the count it stands for.
  std::shared_ptr<const logging::Logger> Logger;
  // The clock of those once-a-minute logs (none: the system's).
  const base::Clock* Clock = nullptr;
  // The threads to run on; null: a small runtime of the server's own.
  httpd::Runtime* Runtime = nullptr;
};

struct ServerStats {
  int Connections = 0;     // open connections
  int Requests = 0;        // requests being handled (long-lived ones included)
  int LongLived = 0;       // streams and deferred responses among them
  std::size_t HeaderBytes = 0;  // read for request headers not complete yet
};

// One listening socket serving HTTP/1.1, or HTTPS with TLS 1.2 or later.
// Handlers run on the runtime's workers; a request's context ends when its
// client goes away. Thread-safe.
class Server {
 public:
  // Binds the address and starts serving. Fails like "listen tcp
  // 127.0.0.1:8080: address already in use".
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options);
  // Closes the server at once (see Close) and waits until every handler has
  // returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:43121".
  std::string Addr() const;
  int Port() const;

  // Stops accepting, closes idle connections, ends streams and deferred
  // responses (their contexts end), and waits for the other requests until
  // ctx ends. Then every connection still open is closed and their contexts
  // cancelled; the error is ctx's. Safe to call more than once.
  Result<void> Shutdown(const base::Context& ctx);
  // Stops accepting and closes every connection now, cancelling their contexts.
  void Close();

  ServerStats Stats() const;

  struct Core;

 private:
  Server(std::unique_ptr<Runtime> own_runtime, std::shared_ptr<Core> core);
  // Destroyed last: its threads may still be finishing the last connections.
  std::unique_ptr<Runtime> own_runtime_;
  std::shared_ptr<Core> core_;
};

}  // namespace quorvane::httpd
