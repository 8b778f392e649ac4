#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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
  // sshd's LogLevel.
  std::string LogLevel = "VERBOSE";
  // Programs put first on the sessions' PATH, name to script text (a fake
  // uname, a fake mktemp).
  std::map<std::string, std::string> FakeBin;
  // The machine's real sudo instead of the recording fake, with this text
  // bind-mounted over /etc/sudoers inside sshd's mount namespace (implies
  // PasswordLogin, whose users it can name).
  std::optional<std::string> Sudoers;
};

// A private OpenSSH sshd on a free loopback port: its own ed25519 and RSA
// host keys, a client key that logs in as any user (root included), verbose
// logging into the peer's log. Sessions get a PATH whose first folder holds a
// fake sudo that records its arguments in SudoLog() and runs them.
class Sshd final : public Peer {
 public:
  static constexpr const char* kTester = "tester";
  static constexpr const char* kTesterPassword = "tester-pw";
  // A second password user (uid 2001), for a sudo that asks for a password.
  static constexpr const char* kAsker = "asker";
  static constexpr const char* kAskerPassword = "asker-pw";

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
  // The sessions' TMPDIR, a folder of the peer's own (mode 1777).
  std::filesystem::path TmpDir() const { return Dir() / "tmp"; }
  // New ed25519 and RSA host keys, then a restart of sshd (SIGHUP) that
  // returns once it listens with them.
  Result<void> ReplaceHostKeys();

 private:
  Sshd() : Peer("sshd") {}
  Result<void> makeHostKeys();
  int port_ = 0;
  std::string known_hosts_;
};

// One sshd shared by every test of a suite: a static member of the fixture,
// started in SetUpTestSuite and stopped in TearDownTestSuite. Each test's
// SetUp asserts Get() and shows StartError() when it did not start.
class SuiteSshd {
 public:
  void Start(const SshdOptions& options = {});
  void Stop();
  // Null when Start failed.
  Sshd* Get() const { return sshd_.get(); }
  // Why Start failed; empty once it started.
  const std::string& StartError() const { return error_; }
  Sshd* operator->() const { return sshd_.get(); }
  Sshd& operator*() const { return *sshd_; }

 private:
  std::unique_ptr<Sshd> sshd_;
  std::string error_;
};

}  // namespace quorvane::peers
