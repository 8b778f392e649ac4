#include "httpd/server.h"

#include <algorithm>
#include <tuple>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>

#include <fmt/format.h>

#include "base/file.h"
#include "base/hostport.h"
#include "base/sock.h"
#include "base/strings.h"
#include "httpd/server_internal.h"
#include "httpd/socket_send.h"
#include "httpd/tls_internal.h"

namespace quorvane::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Failing accepts (out of descriptors, mostly) wait from the first to the
// last delay, doubled each time, as Go's server does.
constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
constexpr std::chrono::milliseconds kAcceptRetryLast{1000};
// Repeated log lines of one kind: at most one per this interval.
constexpr base::Duration kQuietLogInterval = std::chrono::minutes(1);
// Beyond this many keys of quiet logs, keys idle for an interval are dropped.
constexpr std::size_t kQuietLogKeys = 4096;

std::string ListenError(std::string_view addr, const error_code& ec) {
  const bool system = ec.category() == boost::system::system_category();
  std::string why = system ? base::SocketErrorText(ec.value()) : ec.message();
  return fmt::format("listen tcp {}: {}", addr, why);
}

std::string ListenerText(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// Answers a connection past the caps and closes it. A plain one hears why
// in a 503 (it has sent nothing yet, so the answer is not lost to a reset);
// a TLS one is closed before the handshake, which would cost more than the
// refusal is worth.
void RefuseConnection(tcp::socket& socket, bool tls, std::string_view why) {
  if (!tls) {
    std::string answer = internal::SimpleResponse(503, fmt::format("Service Unavailable: {}", why));
    (void)internal::SendWithoutWaiting(static_cast<std::intptr_t>(socket.native_handle()), answer.data(),
                                       answer.size());
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

#if !defined(_WIN32)
struct bareAccept {
  int fd = -1;
  tcp::endpoint peer;
};

// Takes the next connection off the listener as a bare descriptor, waiting
// for the listener only once none is left: the lane that serves it then
// registers it with its own reactor when it takes it, so the client's first
// bytes do not wake that lane before the session is there to read them.
asio::awaitable<std::tuple<error_code, bareAccept>> AcceptBare(tcp::acceptor& acceptor) {
  constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    bareAccept out;
    auto len = static_cast<socklen_t>(out.peer.capacity());
    int fd = ::accept4(acceptor.native_handle(), out.peer.data(), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      out.peer.resize(len);
      out.fd = fd;
      co_return std::tuple{error_code(), out};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return std::tuple{error_code(errno, boost::system::system_category()), out};
    }
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAsTuple);
    if (ec) co_return std::tuple{ec, out};
  }
}

// Gives an admitted connection to its lane: own, the lane whose listener
// took it, serves it at once on this thread; without one, the next lane in
// turn gets it posted.
void HandOver(const std::shared_ptr<Server::Core>& core, const bareAccept& accepted, internal::Lane* own,
              std::string client) {
  if (own != nullptr) {
    core->Adopt(accepted.fd, accepted.peer.protocol(), *own, std::move(client));
    return;
  }
  internal::Lane& lane = core->rt->Next();
  asio::post(lane.ctx, [core, fd = accepted.fd, protocol = accepted.peer.protocol(), &lane,
                        client = std::move(client)]() mutable { core->Adopt(fd, protocol, lane, std::move(client)); });
}
#endif

// Accepts on acceptor until the listener stops. own: the lane that runs
// this loop and serves what it accepts (a listener of its own), or null for
// the one loop that deals the connections to the lanes in turn.
asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::Core> core, tcp::acceptor& acceptor,
                                 [[maybe_unused]] internal::Lane* own) {
  constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer retry(acceptor.get_executor());
  std::chrono::milliseconds delay{0};
  while (true) {
#if defined(_WIN32)
    internal::Lane& lane = core->rt->Next();
    asio::any_io_executor executor = lane.ctx.get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(executor, kAsTuple);
#else
    auto [ec, accepted] = co_await AcceptBare(acceptor);
#endif
    {
      std::lock_guard lock(core->mu);
      if (core->stopping) {
#if !defined(_WIN32)
        if (accepted.fd >= 0) ::close(accepted.fd);
#endif
        co_return;
      }
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off rather than spin, and
      // write it once a minute, not at every try.
      if (auto count = core->LogNow("accept")) {
        core->Log(logging::Level::Error, "http accept",
                  {{"addr", ListenerText(core->bound)}, {"error", ec.message()}, {"count", *count}});
      }
      delay = delay.count() == 0 ? kAcceptRetryFirst : std::min(delay * 2, kAcceptRetryLast);
      retry.expires_after(delay);
      co_await retry.async_wait(kAsTuple);
      continue;
    }
    delay = std::chrono::milliseconds(0);
#if defined(_WIN32)
    error_code rec;
    auto peer = socket.remote_endpoint(rec);
    std::string client = rec ? std::string() : peer.address().to_string();
#else
    std::string client = accepted.peer.address().to_string();
#endif
    if (std::string why = core->Admit(client); !why.empty()) {
      if (auto count = core->LogNow("refused " + client)) {
        core->Log(logging::Level::Warn, "http: refused a connection",
                  {{"addr", ListenerText(core->bound)}, {"client", client}, {"reason", why}, {"count", *count}});
      }
#if !defined(_WIN32)
      tcp::socket socket(acceptor.get_executor());
      error_code aec;
      socket.assign(accepted.peer.protocol(), accepted.fd, aec);
      if (aec) {
        ::close(accepted.fd);
        continue;
      }
#endif
      RefuseConnection(socket, core->ssl_ctx != nullptr, why);
      continue;
    }
#if defined(_WIN32)
    core->Spawn(std::move(socket), lane, std::move(client));
#else
    HandOver(core, accepted, own, std::move(client));
#endif
  }
}

#if defined(__linux__)
// Gives every lane but the first a listener of its own on the port the
// first one holds, so that the kernel spreads new connections over the lanes
// and each lane accepts and serves its own, without a hand-over from thread
// to thread. The first listener was bound without port sharing, so a port
// that another socket held was refused before, and a second listener on the
// port fails as before. Should a lane fail to join, it and the lanes after
// it take no new connections of this listener; the others take them all.
void ListenOnEveryLane(Server::Core& core) {
  using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  error_code e;
  core.acceptor.set_option(reuse_port(true), e);
  for (std::size_t i = 1; !e && i < core.rt->lanes.size(); i++) {
    auto acceptor = std::make_unique<tcp::acceptor>(core.rt->lanes[i]->ctx);
    acceptor->open(core.bound.protocol(), e);
    // As the first listener: the connections a lane accepted and closed
    // first wait out their close on the port, and without it they would
    // keep the next server from binding it until they are gone.
    if (!e) acceptor->set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor->set_option(reuse_port(true), e);
    if (!e && core.bound.address().is_v6() && core.bound.address().is_unspecified()) {
      acceptor->set_option(asio::ip::v6_only(false), e);
    }
    if (!e) acceptor->bind(core.bound, e);
    if (!e) acceptor->listen(asio::socket_base::max_listen_connections, e);
    if (!e) acceptor->non_blocking(true, e);
    if (!e) core.lane_acceptors.push_back(std::move(acceptor));
  }
}
#endif

}  // namespace

Server::Core::Core(ServerOptions o, Runtime::Impl* runtime)
    : options(std::move(o)),
      rt(runtime),
      accept_strand(asio::make_strand(rt->lanes.front()->ctx)),
      acceptor(accept_strand),
      base_ctx(options.BaseContext ? *options.BaseContext : base::Context::Background()) {}

Server::Core::~Core() { SSL_CTX_free(ssl_ctx); }

void Server::Core::Register(internal::SessionBase* s, std::weak_ptr<internal::SessionBase> w) {
  std::lock_guard lock(mu);
  sessions.emplace(s, std::move(w));
  admitted--;
}

void Server::Core::Unregister(internal::SessionBase* s, const std::string& client) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) == 0) return;
  if (auto id = identities.find(s); id != identities.end()) {
    if (auto it = per_identity.find(id->second); it != per_identity.end() && --it->second <= 0) per_identity.erase(it);
    identities.erase(id);
  } else if (auto it = per_client.find(client); it != per_client.end() && --it->second <= 0) {
    per_client.erase(it);
  }
  if (Empty()) cv.notify_all();
}

bool Server::Core::Authenticated(internal::SessionBase* s, const std::string& client, X509& cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(&cert, EVP_sha256(), md, &len) != 1) return true;  // stays counted by address
  std::string identity(reinterpret_cast<const char*>(md), len);
  std::lock_guard lock(mu);
  if (!sessions.contains(s) || identities.contains(s)) return true;
  int& held = per_identity[identity];
  if (options.MaxConnectionsPerClient > 0 && static_cast<std::size_t>(held) >= options.MaxConnectionsPerClient) {
    if (held == 0) per_identity.erase(identity);
    return false;
  }
  held++;
  identities.emplace(s, std::move(identity));
  if (auto it = per_client.find(client); it != per_client.end() && --it->second <= 0) per_client.erase(it);
  return true;
}

std::optional<int> Server::Core::LogNow(const std::string& key) {
  const base::Time now = (options.Clock != nullptr ? *options.Clock : base::RealClock::Get()).Now();
  std::lock_guard lock(mu);
  if (quiet.size() >= kQuietLogKeys) {
    std::erase_if(quiet, [&](const auto& entry) { return now - entry.second.last >= kQuietLogInterval; });
  }
  auto [it, fresh] = quiet.try_emplace(key, quietLog{.last = now, .unlogged = 0});
  if (!fresh && now - it->second.last < kQuietLogInterval) {
    it->second.unlogged++;
    return std::nullopt;
  }
  const int count = it->second.unlogged + 1;
  it->second = quietLog{.last = now, .unlogged = 0};
  return count;
}

// A connection counts from its accept, before its session registers on its
// lane, so the next accept's check cannot overtake it.
std::string Server::Core::Admit(const std::string& client) {
  std::lock_guard lock(mu);
  if (options.MaxConnections > 0 && sessions.size() + admitted >= options.MaxConnections) {
    return "too many connections";
  }
  int& held = per_client[client];
  if (options.MaxConnectionsPerClient > 0 && static_cast<std::size_t>(held) >= options.MaxConnectionsPerClient) {
    return "too many connections from one address";
  }
  held++;
  admitted++;
  return "";
}

#if !defined(_WIN32)
void Server::Core::Adopt(int fd, const tcp& protocol, internal::Lane& lane, std::string client) {
  tcp::socket socket(lane.ctx);
  error_code ec;
  bool stop;
  {
    std::lock_guard lock(mu);
    stop = stopping;
  }
  if (!stop) socket.assign(protocol, fd, ec);
  if (stop || ec) {
    if (!socket.is_open()) ::close(fd);
    std::lock_guard lock(mu);
    admitted--;
    if (auto it = per_client.find(client); it != per_client.end() && --it->second <= 0) per_client.erase(it);
    if (Empty()) cv.notify_all();
    return;
  }
  Spawn(std::move(socket), lane, std::move(client));
}
#endif

std::vector<std::shared_ptr<internal::SessionBase>> Server::Core::Live() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<internal::SessionBase>> out;
  for (auto& [p, w] : sessions) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

void Server::Core::StopAccepting() {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
  }
  // Each listener is closed on the thread that accepts on it.
  auto closed = [self = shared_from_this()](tcp::acceptor& a) {
    error_code ec;
    a.close(ec);
    std::lock_guard lock(self->mu);
    self->listeners_open--;
    self->cv.notify_all();
  };
  asio::dispatch(accept_strand, [closed, self = shared_from_this()] { closed(self->acceptor); });
  for (auto& a : lane_acceptors) {
    asio::dispatch(a->get_executor(), [closed, a = a.get()] { closed(*a); });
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
  // An empty port, like 0, asks the system for any free one.
  auto port = base::ParsePort(hp.Port.empty() ? "0" : hp.Port, base::PortZero::AnyPort);
  if (!port) return Error(fmt::format("listen tcp {}: invalid port", addr));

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
    // Free again at once after a restart, yet never shared with another
    // program's listener: on Windows a plain SO_REUSEADDR would let this
    // server bind a port another program holds, or that one take it over.
    if (!e) base::ListenExclusively(static_cast<base::SocketFD>(core->acceptor.native_handle()));
    if (!e && ep.address().is_v6() && ep.address().is_unspecified()) {
      core->acceptor.set_option(asio::ip::v6_only(false), e);
    }
    if (!e) core->acceptor.bind(ep, e);
    if (!e) core->acceptor.listen(asio::socket_base::max_listen_connections, e);
#if !defined(_WIN32)
    // The accept loop takes connections off it until none is left.
    if (!e) core->acceptor.non_blocking(true, e);
#endif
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
#if defined(__linux__)
  if (core->rt->lanes.size() > 1) ListenOnEveryLane(*core);
#endif
  // With a listener on every lane the first one's loop serves its own lane;
  // alone, it deals the connections to all of them.
  core->listeners_open = 1 + core->lane_acceptors.size();
  internal::Lane* first = core->lane_acceptors.empty() ? nullptr : core->rt->lanes.front().get();
  asio::co_spawn(core->accept_strand, AcceptLoop(core, core->acceptor, first), asio::detached);
  for (std::size_t i = 0; i < core->lane_acceptors.size(); i++) {
    asio::co_spawn(core->rt->lanes[i + 1]->ctx, AcceptLoop(core, *core->lane_acceptors[i], core->rt->lanes[i + 1].get()),
                   asio::detached);
  }
  return std::unique_ptr<Server>(new Server(std::move(own_runtime), std::move(core)));
}

Server::~Server() {
  Close();
  {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [this] { return core_->Empty() && core_->listeners_open == 0; });
  }
  core_->rt->servers--;
}

std::string Server::Addr() const { return ListenerText(core_->bound); }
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
    core_->cv.wait(lock, [&] { return core_->Empty() || ctx.Done(); });
    if (core_->Empty()) return Ok();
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
  out.HeaderBytes = core_->header_budget.Held();
  return out;
}

}  // namespace quorvane::httpd
