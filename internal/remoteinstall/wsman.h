#pragma once

// A WinRM client with exactly what the agent installation needs: NTLM
// logon on one kept-alive connection, WS-Management message encryption
// over HTTP, and the remote shell that runs one PowerShell command and
// returns its output. Never goes through a proxy.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace quorvane::remoteinstall::wsman {

// The server answered that the operation did not finish within the
// operation timeout; Receive is simply asked again.
inline constexpr Sentinel ErrOperationTimeout{"operation timeout"};

struct Endpoint {
  std::string Host;  // name or address; an IPv6 address without brackets
  int Port = 0;
  bool HTTPS = false;
  bool Insecure = false;  // HTTPS without verifying the server's certificate
  std::chrono::seconds Timeout{60};  // per HTTP exchange
};

// How messages travel: NTLM inside TLS, or NTLM with every message after the
// logon sealed under the NTLM session keys.
enum class Transport { NTLMOverTLS, NTLMMessageEncryption };

struct Parameters {
  std::string OperationTimeout = "PT60S";
  std::string Locale = "en-US";
  std::size_t MaxEnvelopeSize = 153600;
};

struct Output {
  std::string Stdout;
  std::string Stderr;  // CLIXML already turned into plain lines
  int ExitCode = 0;
};

// One client, one connection. Not thread-safe.
class Client {
 public:
  // Fails for an empty host or a transport that does not fit the endpoint.
  static Result<std::unique_ptr<Client>> New(Endpoint endpoint, std::string user, base::Secret password,
                                             Parameters parameters, Transport transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs powershell -EncodedCommand with script in a new shell and returns
  // what it printed and its exit code. Errors are those of the exchange
  // (logon refused, unreachable, a reply that is not what WinRM sends, the
  // end of ctx), never of the script.
  Result<Output> RunPowerShell(const base::Context& ctx, std::string_view script);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Base64 of the script in UTF-16LE, as -EncodedCommand takes it.
Result<std::string> EncodePowerShell(std::string_view script);

// PowerShell's serialised error stream ("#< CLIXML" and its XML) as the
// plain lines it holds; other text is returned as it is.
std::string CLIXMLToText(std::string_view text);

}  // namespace quorvane::remoteinstall::wsman
