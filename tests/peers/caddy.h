#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "peers/host_root.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct CaddyOptions {
  // The site blocks of the Caddyfile, after the global options the launcher
  // writes; certificate files they name are host paths.
  std::string Sites;
  // The HTTPS port the sites listen on; Start returns once it answers.
  int Port = 0;
};

// Caddy 2.6 in the discovery test host with Debian's layout: the Caddyfile
// at /etc/caddy/Caddyfile, run chrooted as Debian's unit runs it, with HOME
// and its data in /var/lib/caddy. The global options keep it private: the
// admin endpoint on a free loopback port, no root added to a trust store,
// no HTTP redirect server on port 80 and no public ACME CA. Its log is in the peer's folder;
// stopped with the peer, which must go before the host root.
class Caddy final : public Peer {
 public:
  static Result<std::unique_ptr<Caddy>> Start(HostRoot& host, const CaddyOptions& options);

  // Debian's reload (caddy reload --config /etc/caddy/Caddyfile --force)
  // in the host: the admin endpoint takes the Caddyfile again and re-reads
  // the certificate files, and the command returns once they serve.
  std::string ReloadCommand() const;

 private:
  Caddy() : Peer("caddy") {}
  std::string root_;
};

}  // namespace quorvane::peers
