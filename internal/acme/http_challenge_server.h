#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "acme/http_solver.h"
#include "base/mutex.h"
#include "httpd/handler.h"

namespace quorvane::httpd {
class Server;
}

namespace quorvane::acme {

// The shared HTTP-01 listener: answers the challenges of every order that
// the server answers itself from one table, and holds its port only while
// at least one challenge is open. When another listener of the program
// already serves the port (the sharing test says so), it binds nothing and
// that listener routes "/.well-known/acme-challenge/" to Handler.
// Thread-safe.
class HTTPChallengeServer final : public HTTPSolver {
 public:
  // iface empty: every interface; port empty: "80".
  HTTPChallengeServer(std::string iface, std::string port);
  ~HTTPChallengeServer() override;
  HTTPChallengeServer(const HTTPChallengeServer&) = delete;
  HTTPChallengeServer& operator=(const HTTPChallengeServer&) = delete;

  // Registers the token (a second Present overwrites it) and makes sure it
  // can be answered; fails with "bind http-01 challenge server on ADDR: ..."
  // when the port cannot be bound. The token stays registered then.
  Result<void> Present(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override;
  // Forgets the token; the last one closes the own listener. Never fails.
  Result<void> CleanUp(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view key_auth) override;

  // Installs the sharing test. It is called with the listener's lock held
  // and must not call back into this object.
  void ShareWith(std::function<bool()> shared);

  const std::string& Port() const { return port_; }

  // Answers GET /.well-known/acme-challenge/<token> from the table, 404
  // otherwise. Stays valid as long as this object.
  httpd::Handler Handler() const;

  // The address the own listener binds: "[iface]:port" for IPv6, ":port"
  // for every interface.
  std::string ListenAddr() const;

 private:
  Result<void> startLocked() QV_REQUIRES(mu_);
  void stopLocked() QV_REQUIRES(mu_);
  void Serve(httpd::Request& req, httpd::Response& resp) const;

  const std::string iface_;
  const std::string port_;

  // Serialises opening and closing the listener. Requests never take it, so
  // a closing listener does not hold up the answers it still gives.
  base::Mutex mu_;
  std::function<bool()> shared_ QV_GUARDED_BY(mu_);
  std::unique_ptr<httpd::Server> srv_ QV_GUARDED_BY(mu_);

  // Changed with mu_ held as well, so the table is empty exactly when the
  // last CleanUp closes the listener.
  mutable base::Mutex tokens_mu_;
  std::map<std::string, std::string, std::less<>> tokens_ QV_GUARDED_BY(tokens_mu_);
};

}  // namespace quorvane::acme
