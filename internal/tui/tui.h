#pragma once

// What the terminal console sees of the server: six small interfaces, the
// records that cross them, the console's key-binding table and Run, which
// runs the console. The server program implements the interfaces; the
// console only reads the records.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "resolvers/resolvers.h"

namespace quorvane::tui {

// One managed certificate as a list row.
struct Certificate {
  std::string ID;            // "id"
  std::string CommonName;    // "common_name"
  std::vector<std::string> SANs;  // "sans"
  std::string Status;        // "status"
  std::string KeyType;       // "key_type"
  std::string Challenge;     // "challenge"
  std::string AccountEmail;  // "account_email"
  std::optional<base::Time> NotAfter;       // "not_after", left out when absent
  std::string LastError;                    // "last_error", left out when empty
  std::optional<base::Time> LastRenewedAt;  // "last_renewed_at", left out when absent
  bool operator==(const Certificate&) const = default;
};

struct Agent {
  std::string ID;
  std::string Name;
  std::string Hostname;
  std::string Status;  // "online" and "offline" are coloured
  std::optional<base::Time> LastSeen;  // absent when never seen
  // Name, else Hostname, else ID: the first that is not empty.
  std::string Display() const;
  bool operator==(const Agent&) const = default;
};

struct Overview {
  std::int64_t Domains = 0;  // every certificate
  std::int64_t DomainsActive = 0;
  std::int64_t DomainsPending = 0;
  std::int64_t DomainsError = 0;
  std::int64_t Agents = 0;  // every agent
  std::int64_t AgentsOnline = 0;
  std::int64_t AgentsOffline = 0;
  bool operator==(const Overview&) const = default;
};

// Figures of the server process.
struct SysStats {
  std::string IP;  // the machine's primary address; may be empty
  std::string ListenAddr;
  double CPUPercent = 0;  // of the whole machine
  double MemMB = 0;       // resident memory in MiB
  std::int64_t Tasks = 0;  // concurrent tasks of the process
  base::Duration Uptime{};
};

struct SettingsValues {
  std::string HTTPAddr;
  std::string RunningAddr;
  std::string ProxyURL;  // may carry its password: mask it for display
  std::vector<std::string> NoProxy;
  // The environment variable that sets the value; empty when none does.
  std::string HTTPAddrEnv;
  std::string ProxyURLEnv;
  std::string NoProxyEnv;
  std::string ActiveProxy;
  std::string ActiveSource;
  bool operator==(const SettingsValues&) const = default;
};

struct SettingsUpdate {
  int Port = 0;
  std::string ProxyURL;
  std::vector<std::string> NoProxy;
};

struct ProxyTestResult {
  bool OK = false;
  std::string Detail;
  std::string Problem;  // the kind of failure; empty on success
  std::string Hint;
  bool operator==(const ProxyTestResult&) const = default;
};

// Certificates and agents of the store. Always present.
class API {
 public:
  virtual ~API() = default;
  virtual Result<std::vector<Agent>> Agents(const base::Context& ctx) = 0;
  // Ordered by common name.
  virtual Result<std::vector<Certificate>> List(const base::Context& ctx) = 0;
  virtual Result<tui::Overview> Overview(const base::Context& ctx) = 0;
  // Success means a renewal was requested; the error text is shown as it is.
  virtual Result<void> Renew(const base::Context& ctx, std::string_view id) = 0;
};

// The server's operating-system service.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<void> Install() = 0;
  virtual Result<void> Uninstall() = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
  virtual Result<void> Restart() = 0;
  // "running", "stopped", "not installed" or "unknown".
  virtual Result<std::string> Status() = 0;
  // A short name of the service system; may be empty.
  virtual std::string Platform() = 0;
};

class SystemProvider {
 public:
  virtual ~SystemProvider() = default;
  virtual Result<SysStats> System(const base::Context& ctx) = 0;
};

// The configured listen address of the web interface.
class ListenConfig {
 public:
  virtual ~ListenConfig() = default;
  virtual std::string Addr() = 0;
  // Switches between a loopback host and all interfaces, keeps the port and
  // persists the result; the running listener changes at the next start.
  virtual Result<std::string> Toggle() = 0;
};

// The DNS resolvers of DNS-01 checks.
class DNSConfig {
 public:
  virtual ~DNSConfig() = default;
  virtual std::vector<resolvers::Preset> Presets() = 0;
  // One result per entry, in order.
  virtual std::vector<resolvers::ProbeResult> Probe(const base::Context& ctx,
                                                    const std::vector<std::string>& entries) = 0;
  virtual Result<void> Save(const std::vector<std::string>& entries) = 0;
  virtual std::vector<std::string> Selected() = 0;
};

// Listen port, outbound proxy and its exceptions.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual SettingsValues Current() = 0;
  virtual bool PortInUse(int port) = 0;
  virtual Result<void> Save(const SettingsUpdate& update) = 0;
  // The console gives it 15 s.
  virtual ProxyTestResult TestProxy(const base::Context& ctx, std::string_view proxy_url,
                                    const std::vector<std::string>& exceptions) = 0;
  // The host name of the page TestProxy fetches, for the operator to see
  // where the test goes.
  virtual std::string ProxyTestHost() = 0;
};

class LogBuffer;

// What the console runs with. api is required; every other interface may be
// null, and the console then leaves out what depends on it.
struct RunArgs {
  API* api = nullptr;
  ServiceManager* svc = nullptr;
  SystemProvider* system = nullptr;
  std::shared_ptr<LogBuffer> logs;
  DNSConfig* dns = nullptr;
  Settings* settings = nullptr;
  std::string webURL;  // may be empty
  ListenConfig* listen = nullptr;
  std::string notice;  // a fixed notice for the dashboard; may be empty
  // When set, gives the current notice in place of notice.
  std::function<std::string()> noticeFunc;
};

// Runs the console on the process's terminal (standard input and output)
// until the operator closes it or ctx ends, and gives the terminal back
// before it returns, on every way out. Fails when there is no terminal or
// the terminal went away. The interfaces are called from several threads
// at once, never after Run has returned.
Result<void> Run(const base::Context& ctx, RunArgs args);

// One key binding as the help line and the reference document show it.
struct KeyBinding {
  std::string_view ID;                  // "id"
  std::vector<std::string_view> Keys;   // "keys": key names of the key events
  std::string_view Label;               // "label"
};

// The console's fixed table of 15 bindings, in display order.
const std::vector<KeyBinding>& KeyBindings();

}  // namespace quorvane::tui
