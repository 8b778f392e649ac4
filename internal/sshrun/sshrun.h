#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

// SSH client sessions with time limits and cancellation: a handshake over a
// connection the caller dialled, and remote commands on the resulting client.
// Each client has one owner thread that makes every library call for it, so
// several Run calls may use one client from any threads at once.
namespace quorvane::sshrun {

// A public key (a server's host key or a configured one).
class PublicKey {
 public:
  // Reads "TYPE BASE64", the key part of an authorized_keys line (no
  // options, no comment). Fails with a plain error: "ssh: no key found" when
  // the text is not of that form or names no known key type.
  static Result<PublicKey> ParseAuthorizedKey(std::string_view text);

  // The key type name, such as "ssh-ed25519" or "ssh-rsa".
  std::string Type() const;
  // The SSH wire form of the public key.
  std::string Marshal() const;
  // Whether both are the same public key (compared in wire form).
  bool Equal(const PublicKey& other) const;
  // The host-key algorithms a server signs with when this is its key,
  // comma-separated, for ClientConfig::HostKeyAlgorithms.
  std::string HostKeyAlgorithms() const;

  struct Impl;

 private:
  friend struct KeyAccess;
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A private key for public-key authentication.
class PrivateKey {
 public:
  // Decodes a PEM or OpenSSH private key, with the passphrase when one is
  // given. Fails for garbage, truncated text, and an encrypted key without
  // (or with a wrong) passphrase.
  static Result<PrivateKey> Parse(const base::Secret& pem, const base::Secret* passphrase);

  struct Impl;

 private:
  friend struct KeyAccess;
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

struct PasswordAuth {
  base::Secret Password;
};
struct PublicKeyAuth {
  PrivateKey Key;
};
using AuthMethod = std::variant<PasswordAuth, PublicKeyAuth>;

// Checks a server's host key; address is the one given to Handshake. An
// error rejects the key and ends the handshake before any authentication.
// Called once, on the client's own thread, while Handshake waits.
using HostKeyCallback = std::function<Result<void>(std::string_view address, const PublicKey& key)>;

// Client settings. Nothing is read from the user's SSH configuration, known
// hosts files, agent or default identities: only what is given here.
struct ClientConfig {
  std::string User;
  // Tried in this order until one is accepted.
  std::vector<AuthMethod> Auth;
  // Required: a handshake without a check fails.
  HostKeyCallback HostKeyCheck;
  // The host-key algorithms offered, comma-separated; empty means the
  // library's defaults. Offering only the expected key's algorithms makes a
  // server with several host keys present that one.
  std::string HostKeyAlgorithms;
};

// An open TCP connection, closed on destruction unless handed on.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens a TCP connection to "host:port" ("[v6]:port" for IPv6) within the
// time limit and the context's life. Errors read like
// "dial tcp 127.0.0.1:22: connect: connection refused".
Result<Conn> Dial(const base::Context& ctx, std::string_view address, std::chrono::nanoseconds timeout);

// The outcome of a remote command: its standard output and standard error
// merged in the order they arrived, and its failure (a non-zero exit status,
// a signal, a lost connection), if any.
struct RunResult {
  std::string Out;
  std::optional<Error> Err;
};

// A connected, authenticated SSH client. Destroying it closes the
// connection; commands still running are abandoned. Thread-safe.
class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  struct Impl;

 private:
  friend Result<Client> Handshake(const base::Context&, Conn, std::string_view, ClientConfig,
                                  std::chrono::nanoseconds);
  friend RunResult Run(const base::Context&, Client&, std::string_view, std::optional<std::string_view>,
                       std::chrono::nanoseconds);
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Performs the SSH handshake (key exchange, host-key check, authentication)
// on conn within the time limit. The connection is closed on failure. When
// ctx ends first its error is returned (even past the limit); when the limit
// passes, "err.ssh.handshake_timeout" with the limit in whole seconds;
// otherwise the handshake's own error (the host-key check's rejection
// unchanged, an authentication refusal, a protocol error).
Result<Client> Handshake(const base::Context& ctx, Conn conn, std::string_view address, ClientConfig config,
                         std::chrono::nanoseconds timeout);

// Runs command in a new session of client, with stdin as its standard input
// (or an input that ends at once), within the time limit. When ctx ends or
// the limit passes first, the session is closed without waiting and the
// result holds no output and the context's error or
// "err.ssh.command_timeout" with the limit in whole seconds. Output beyond
// kMaxOutput bytes is dropped.
RunResult Run(const base::Context& ctx, Client& client, std::string_view command,
              std::optional<std::string_view> stdin_data, std::chrono::nanoseconds timeout);

inline constexpr std::size_t kMaxOutput = 1 << 20;

// The limit in whole seconds, rounded to the nearest (29.6 s gives 30).
std::int64_t RoundedSeconds(std::chrono::nanoseconds limit);

}  // namespace quorvane::sshrun
