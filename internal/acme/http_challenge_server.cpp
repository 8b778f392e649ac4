#include "acme/http_challenge_server.h"

#include <chrono>

#include "base/hostport.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/server.h"

namespace quorvane::acme {
namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
constexpr auto kShutdownLimit = std::chrono::seconds(3);

}  // namespace

HTTPChallengeServer::HTTPChallengeServer(std::string iface, std::string port)
    : iface_(std::move(iface)), port_(port.empty() ? std::string("80") : std::move(port)) {}

HTTPChallengeServer::~HTTPChallengeServer() {
  base::MutexLock lock(mu_);
  stopLocked();
}

std::string HTTPChallengeServer::ListenAddr() const {
  if (iface_.find(':') != std::string::npos) return "[" + iface_ + "]:" + port_;
  return iface_ + ":" + port_;
}

Result<void> HTTPChallengeServer::Present(const base::Context&, std::string_view, std::string_view token,
                                          std::string_view key_auth) {
  base::MutexLock lock(mu_);
  {
    base::MutexLock tokens(tokens_mu_);
    tokens_.insert_or_assign(std::string(token), std::string(key_auth));
  }
  return startLocked();
}

Result<void> HTTPChallengeServer::CleanUp(const base::Context&, std::string_view, std::string_view token,
                                          std::string_view) {
  base::MutexLock lock(mu_);
  bool empty = false;
  {
    base::MutexLock tokens(tokens_mu_);
    if (auto it = tokens_.find(token); it != tokens_.end()) tokens_.erase(it);
    empty = tokens_.empty();
  }
  if (empty) stopLocked();
  return Ok();
}

void HTTPChallengeServer::ShareWith(std::function<bool()> shared) {
  base::MutexLock lock(mu_);
  shared_ = std::move(shared);
}

Result<void> HTTPChallengeServer::startLocked() {
  if (srv_) return Ok();
  if (shared_ && shared_()) return Ok();
  std::string addr = ListenAddr();
  httpd::ServerOptions options;
  options.Addr = addr;
  options.Handler = Handler();
  options.HeaderTimeout = kReadHeaderTimeout;
  auto srv = httpd::Server::Listen(std::move(options));
  if (!srv) return Wrap("bind http-01 challenge server on " + addr, std::move(srv).error());
  srv_ = std::move(*srv);
  return Ok();
}

void HTTPChallengeServer::stopLocked() {
  if (!srv_) return;
  std::unique_ptr<httpd::Server> srv = std::move(srv_);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
  (void)srv->Shutdown(ctx);
  cancel();
  srv.reset();  // waits for the serving threads
}

httpd::Handler HTTPChallengeServer::Handler() const {
  return [this](httpd::Request& req, httpd::Response& resp) { Serve(req, resp); };
}

void HTTPChallengeServer::Serve(httpd::Request& req, httpd::Response& resp) const {
  if (req.Method() == "GET" && req.Path().starts_with(kChallengePrefix)) {
    std::string_view path = req.Path();
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string_view token = path.substr(path.rfind('/') + 1);
    std::optional<std::string> key_auth;
    {
      base::MutexLock lock(tokens_mu_);
      if (auto it = tokens_.find(token); it != tokens_.end()) key_auth = it->second;
    }
    if (key_auth) {
      resp.Header().Set("Content-Type", "text/plain");
      resp.WriteHeader(200);
      resp.Write(*key_auth);
      return;
    }
  }
  resp.Header().Set("Content-Type", "text/plain; charset=utf-8");
  resp.Header().Set("X-Content-Type-Options", "nosniff");
  resp.WriteHeader(404);
  resp.Write("404 page not found\n");
}

}  // namespace quorvane::acme
