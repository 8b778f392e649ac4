#pragma once

// The one-shot obtain command: one certificate through ACME, written as
// PEM files into a folder, without configuration, database or state.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "cli/flags.h"
#include "server_process.h"

namespace quorvane::servercmd {

// A repeatable list flag (cli::FlagSet::ListVar): split at commas, trimmed,
// empty pieces dropped.
using stringList = std::vector<std::string>;

struct obtainOptions {
  stringList domains;
  stringList dnsResolvers;
  std::string email, ca, challenge, dnsProvider, keyType, out, httpIface, httpPort, httpWebroot, tlsIface, tlsPort,
      eabKID;
  base::Secret eabHMAC;  // never shown, not even as a default
  std::chrono::nanoseconds timeout{};
};

// Defines the command's flags on fs in their order, bound to the returned
// values.
std::unique_ptr<obtainOptions> defineObtainFlags(cli::FlagSet& fs);

// Runs the command over the words after "obtain" or "renew". Help is no
// error; every other failure is returned.
Result<void> runObtain(const Process& proc, std::span<const std::string> args);

// The challenge type a -challenge value names, or the refusal.
Result<std::string> parseChallenge(std::string_view value);
// The directory a -ca value names, and the name printed for it.
std::string resolveCADir(std::string_view value);
std::string describeCA(std::string_view value);

}  // namespace quorvane::servercmd
