#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct NginxOptions {
  // The certificate (leaf first, chain after) and key served on the HTTPS
  // port; copied to ssl/server.crt and ssl/server.key in the peer's folder.
  std::filesystem::path CertFile;
  std::filesystem::path KeyFile;
  // Serve every file under www/ on both ports. Without it the HTTPS port
  // answers "hello over https\n" and the HTTP port serves only
  // /.well-known/acme-challenge/ from www/.
  bool ServeFiles = false;
  // 0: one per core.
  int WorkerProcesses = 1;
  int WorkerConnections = 64;
  bool AccessLog = true;
  // More directives for the http block (keepalive_requests and the like).
  std::string ExtraHTTPConfig;
  // Another IPv4 address both ports listen on beside 127.0.0.1, for clients
  // in another network namespace.
  std::string AlsoListen;
};

// A private nginx on 127.0.0.1 (and AlsoListen) with HTTPS and plain HTTP ports, its own
// configuration, logs and temporary folders in the peer's folder. Runs in
// the foreground under the peer, so it stops with the peer.
class Nginx final : public Peer {
 public:
  static Result<std::unique_ptr<Nginx>> Start(const NginxOptions& options);

  int HTTPSPort() const { return https_port_; }
  int HTTPPort() const { return http_port_; }
  std::filesystem::path WebRoot() const { return Dir() / "www"; }
  std::filesystem::path ChallengeDir() const { return WebRoot() / ".well-known" / "acme-challenge"; }
  std::filesystem::path CertPath() const { return Dir() / "ssl" / "server.crt"; }
  std::filesystem::path KeyPath() const { return Dir() / "ssl" / "server.key"; }
  std::filesystem::path ConfPath() const { return Dir() / "nginx.conf"; }

  // Writes a file under www/ (mode 0644, folders 0755), readable by the workers.
  Result<std::filesystem::path> WriteWebFile(const std::string& relative, std::string_view content);
  // Re-reads the configuration and certificate files (nginx -s reload). A
  // pair that does not match leaves the old certificate in service and fails.
  Result<void> Reload();

 private:
  Nginx() : Peer("nginx") {}
  int https_port_ = 0;
  int http_port_ = 0;
};

}  // namespace quorvane::peers
