#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct DovecotOptions {
  // Certificate (with chain) and key for IMAPS; copied to ssl/server.crt
  // and ssl/server.key in the peer's folder.
  std::filesystem::path CertFile;
  std::filesystem::path KeyFile;
};

// A private dovecot serving IMAPS on 127.0.0.1, in the foreground under the
// peer, with its own base and state folders.
class Dovecot final : public Peer {
 public:
  static Result<std::unique_ptr<Dovecot>> Start(const DovecotOptions& options);

  int IMAPSPort() const { return imaps_port_; }
  std::filesystem::path CertPath() const { return Dir() / "ssl" / "server.crt"; }
  std::filesystem::path KeyPath() const { return Dir() / "ssl" / "server.key"; }
  std::filesystem::path ConfPath() const { return Dir() / "dovecot.conf"; }
  // The SASL socket for postfix (users as in IMAPS: alice / alice-pw).
  std::filesystem::path AuthSocketPath() const { return Dir() / "run" / "auth-postfix"; }
  // "doveadm reload" for this instance; new connections get the new files.
  // A pair that does not match is accepted and then breaks every handshake.
  std::string ReloadCommand() const;

 private:
  Dovecot() : Peer("dovecot") {}
  int imaps_port_ = 0;
};

}  // namespace quorvane::peers
