#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::hostname {

// What the host name rules ask of the operating system.
class System {
 public:
  virtual ~System() = default;
  // The operating system's host name; empty when it cannot be read.
  virtual std::string HostName() const = 0;
  // The resolver's canonical name for name (may end in "."); nullopt on failure.
  virtual std::optional<std::string> CanonicalName(std::string_view name) const = 0;
  // Windows only: the computer's fully qualified DNS name; nullopt elsewhere or on failure.
  virtual std::optional<std::string> ComputerDNSName() const = 0;
};

// The real system: POSIX host name and getaddrinfo; no Windows query here.
std::unique_ptr<System> NewSystem();

// Rules for a Windows host: the computer's DNS name, else the host name.
std::string FQDNWindows(const System& sys);
// Rules for a Unix host: the host name when it holds a dot, else the
// canonical name when it extends the host name, else the host name.
std::string FQDNUnix(const System& sys);

// The host's fully qualified name; never fails (falls back to the host
// name, or empty text).
std::string FQDN();

// A simulated system for tests.
class SimSystem final : public System {
 public:
  std::string Host;
  std::optional<std::string> Canonical;
  std::optional<std::string> ComputerName;
  mutable int CanonicalLookups = 0;

  std::string HostName() const override { return Host; }
  std::optional<std::string> CanonicalName(std::string_view) const override {
    CanonicalLookups++;
    return Canonical;
  }
  std::optional<std::string> ComputerDNSName() const override { return ComputerName; }
};

}  // namespace quorvane::hostname
