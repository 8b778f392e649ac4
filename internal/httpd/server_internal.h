#pragma once

// Shared by the .cpp files of httpd that use Asio only: the runtime's lanes
// and a listener's shared core.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <openssl/types.h>

#include <boost/asio.hpp>

#include "httpd/conn_internal.h"
#include "httpd/header_budget_internal.h"
#include "httpd/server.h"
#include "httpd/worker_pool.h"
#include "logging/logging.h"

namespace quorvane::httpd {

namespace internal {

// One io_context per I/O thread: a connection lives on one lane, so its
// handlers never hop between threads and need no strand of their own. Each
// lane checks its connections' deadlines on a coarse tick instead of arming
// a timer per read, which would reprogram the kernel timer on every request.
struct Lane {
  static constexpr std::chrono::milliseconds kTick{100};

  Lane();

  // Both run on the lane's thread only.
  void Add(SessionBase* s);
  void Remove(SessionBase* s) { sessions.erase(s); }
  void Sweep();

  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::steady_timer tick;
  bool ticking = false;
  std::unordered_set<SessionBase*> sessions;

 private:
  void ScheduleTick();
};

}  // namespace internal

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options);
  ~Impl();

  // The lane for the next connection, in turn.
  internal::Lane& Next() { return *lanes[next.fetch_add(1, std::memory_order_relaxed) % lanes.size()]; }

  int io_threads;
  std::vector<std::unique_ptr<internal::Lane>> lanes;
  std::unique_ptr<internal::WorkerPool> pool;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  std::atomic<int> servers{0};
};

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Core(ServerOptions o, Runtime::Impl* runtime);
  ~Core();

  void Log(logging::Level level, std::string_view msg, std::initializer_list<logging::Attr> attrs) const {
    if (options.Logger) options.Logger->Log(level, msg, attrs);
  }

  // Runs fn on a worker ahead of the requests waiting for one: fn completes
  // a request taken in already (a timer's, a stream writer's), user code
  // that must not run on a connection's thread. what names it in the log
  // when the pool is stopping and drops it.
  void RunFirst(std::function<void()> fn, std::string_view what) const {
    if (!rt->pool->SubmitFirst(std::move(fn))) {
      Log(logging::Level::Error, "http callback dropped: the server is stopping", {{"callback", std::string(what)}});
    }
  }

  // Starts a connection's session on lane; client is its address without the port.
  void Spawn(boost::asio::ip::tcp::socket socket, internal::Lane& lane, std::string client);
#if !defined(_WIN32)
  // On lane's thread: makes an accepted descriptor that Admit counted a
  // socket of the lane and starts its session, or closes it once the
  // listener stops.
  void Adopt(int fd, const boost::asio::ip::tcp& protocol, internal::Lane& lane, std::string client);
#endif
  // Why a connection just accepted from client must be refused, or empty
  // text; then it counts against the caps from now on, before its session
  // registers on its lane.
  std::string Admit(const std::string& client);
  void Register(internal::SessionBase* s, std::weak_ptr<internal::SessionBase> w);
  void Unregister(internal::SessionBase* s, const std::string& client);
  // Whether no session is open and none is on its way to its lane.
  bool Empty() const { return sessions.empty() && admitted == 0; }
  // Moves s from its address's count to that of its verified client
  // certificate; false (and s still counted by address) when that
  // certificate already holds the cap.
  bool Authenticated(internal::SessionBase* s, const std::string& client, X509& cert);
  // Whether an event of key is logged now: the first one, and then the first
  // one a minute or more after the last line. The count is the number of
  // events the line stands for, those left unlogged since included.
  std::optional<int> LogNow(const std::string& key);
  std::vector<std::shared_ptr<internal::SessionBase>> Live();
  void StopAccepting();

  ServerOptions options;
  Runtime::Impl* rt;
  SSL_CTX* ssl_ctx = nullptr;  // owned
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand;
  boost::asio::ip::tcp::acceptor acceptor;
  // Listeners of the other lanes on the same port, each accepting for its
  // own lane (lanes[1], lanes[2], ... in turn); empty when the first
  // listener deals every connection.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> lane_acceptors;
  boost::asio::ip::tcp::endpoint bound;
  base::Context base_ctx;

  std::mutex mu;
  std::condition_variable cv;
  std::map<internal::SessionBase*, std::weak_ptr<internal::SessionBase>> sessions;
  std::map<std::string, int> per_client;  // open connections by client address
  // Connections counted by Admit whose session has not registered yet.
  std::size_t admitted = 0;
  // Open connections by the fingerprint of their verified client
  // certificate, and the fingerprint of each such connection.
  std::map<std::string, int> per_identity;
  std::map<internal::SessionBase*, std::string> identities;
  struct quietLog {
    base::Time last;
    int unlogged = 0;
  };
  std::map<std::string, quietLog> quiet;
  bool stopping = false;
  // Listeners not closed yet: the server is gone only once they are, so a
  // server started next can bind the port at once.
  std::size_t listeners_open = 0;
  // Whether the shutdown has begun: answers decided from then on close their
  // connection, also those decided before the connection itself was told.
  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
  std::atomic<int> requests{0};
  std::atomic<int> long_lived{0};
  // Shared by the unfinished request headers of every connection.
  internal::HeaderBudget header_budget{options.MaxPendingHeaderBytes};
};

}  // namespace quorvane::httpd
