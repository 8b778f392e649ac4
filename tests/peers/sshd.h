#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

struct SshdOptions {
  // Also allow password logins, and add the user Tester with TesterPassword
  // (uid 2000, home under the peer's folder). The user exists only inside
  // sshd's own mount namespace: copies of /etc/passwd, group and shadow are
  // bind-mounted over the real ones there, the machine's files stay as they are.
  bool PasswordLogin = false;
  // Listen on [::1] as well as on 127.0.0.1.
  bool IPv6 = false;
};

// A private OpenSSH sshd on a free loopback port: its own ed25519 and RSA
// host keys, a client key that logs in as any user (root included), verbose
// logging into the peer's log. Sessions get a PATH whose first folder holds a
// fake sudo that records its arguments in SudoLog() and runs them.
class Sshd final : public Peer {
 public:
  static constexpr const char* kTester = "tester";
  static constexpr const char* kTesterPassword = "tester-pw";

  static Result<std::unique_ptr<Sshd>> Start(const SshdOptions& options = {});

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The client key (OpenSSH private key form) and its public line.
  std::string ClientKeyPEM() const;
  std::filesystem::path ClientKeyPath() const { return Dir() / "client_key"; }
  // A host key's line from ssh-keyscan, "[127.0.0.1]:PORT TYPE BASE64"; type is "ed25519" or "rsa".
  std::string KnownHostsLine(const std::string& type) const;
  // Both lines, for OpenSSH's UserKnownHostsFile.
  std::filesystem::path KnownHostsPath() const { return Dir() / "known_hosts"; }
  // A host key's public file, "TYPE BASE64 peer-host".
  std::string HostKeyPub(const std::string& type) const;
  std::filesystem::path SudoLog() const { return Dir() / "sudo.log"; }
  std::string SudoCalls() const;
  std::filesystem::path TesterHome() const { return Dir() / "home" / kTester; }

 private:
  Sshd() : Peer("sshd") {}
  int port_ = 0;
  std::string known_hosts_;
};

}  // namespace quorvane::peers
