#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct Apache2Options {
  // The certificate (leaf first, chain after) and key served on the HTTPS
  // port; copied to ssl/server.crt and ssl/server.key in the peer's folder.
  std::filesystem::path CertFile;
  std::filesystem::path KeyFile;
};

// A private apache2 with mod_ssl on 127.0.0.1 (its own configuration, no
// /etc/apache2), in the foreground under the peer. Answers HTTPS on one port.
class Apache2 final : public Peer {
 public:
  static Result<std::unique_ptr<Apache2>> Start(const Apache2Options& options);

  int HTTPSPort() const { return https_port_; }
  std::filesystem::path CertPath() const { return Dir() / "ssl" / "server.crt"; }
  std::filesystem::path KeyPath() const { return Dir() / "ssl" / "server.key"; }
  std::filesystem::path ConfPath() const { return Dir() / "httpd.conf"; }
  // The shell command of a graceful restart, which re-reads the certificate
  // files. A pair that does not match makes apache2 exit: check it first.
  std::string ReloadCommand() const;

 private:
  Apache2() : Peer("apache2") {}
  int https_port_ = 0;
};

}  // namespace quorvane::peers
