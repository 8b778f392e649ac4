#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "peers/host_root.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct LighttpdOptions {
  // Files of /etc/lighttpd/conf-enabled by name (mod_openssl and the TLS
  // sockets go there, as in Debian's 10-ssl.conf); paths in them are host paths.
  std::map<std::string, std::string> Enabled;
  // The TLS ports the enabled files open; Start returns once each answers.
  std::vector<int> Ports;
};

// lighttpd 1.4.69 in the discovery test host with Debian's layout: the
// main file /etc/lighttpd/lighttpd.conf (plain HTTP on a free loopback
// port, the conf-enabled files included), run chrooted in the foreground
// as Debian's unit runs it, after its own configuration test. Its log is
// in the peer's folder; stopped with the peer, which must go before the
// host root.
class Lighttpd final : public Peer {
 public:
  static Result<std::unique_ptr<Lighttpd>> Start(HostRoot& host, const LighttpdOptions& options);

  // Debian's reload (SIGUSR1): a graceful restart that reads the
  // configuration and the certificate files again. It returns at once;
  // the new certificate serves once the restart is done.
  std::string ReloadCommand() const;

 private:
  Lighttpd() : Peer("lighttpd") {}
};

}  // namespace quorvane::peers
