#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct PostfixOptions {
  // Certificate (with chain) and key offered after STARTTLS; copied to
  // ssl/server.crt and ssl/server.key in the peer's folder.
  std::filesystem::path CertFile;
  std::filesystem::path KeyFile;
  // When set, the dovecot SASL socket that signs senders in: AUTH is then
  // offered after STARTTLS only, and only signed-in senders may send.
  std::filesystem::path SASLSocket;
};

// A private postfix instance (its own main.cf, master.cf and queue) with an
// SMTP listener on 127.0.0.1 that offers STARTTLS and relays nothing; in the
// foreground under the peer.
class Postfix final : public Peer {
 public:
  static Result<std::unique_ptr<Postfix>> Start(const PostfixOptions& options);

  int SMTPPort() const { return smtp_port_; }
  std::filesystem::path CertPath() const { return Dir() / "ssl" / "server.crt"; }
  std::filesystem::path KeyPath() const { return Dir() / "ssl" / "server.key"; }
  std::filesystem::path ConfDir() const { return Dir() / "conf"; }
  // "postfix reload" for this instance; new smtpd processes read the files.
  std::string ReloadCommand() const;

 private:
  Postfix() : Peer("postfix") {}
  int smtp_port_ = 0;
};

}  // namespace quorvane::peers
