#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::config {

// The process environment, captured once at program start and passed in,
// so loading never reads or changes the live environment.
using Environment = std::map<std::string, std::string>;

// Section "logging".
struct Logging {
  std::string Level;
  std::string Format;
};

// Section "database".
struct Database {
  std::string Driver;
  std::string DSN;
};

// The deployment retry policy the store applies to failed tasks.
struct DeployRetry {
  std::chrono::nanoseconds Interval{0};     // 0: no automatic retries
  std::chrono::nanoseconds MaxInterval{0};  // upper limit of the doubling wait
  std::int64_t Retries = 0;                 // 0: until it succeeds
};

// Section "server".
struct Server {
  std::string HTTPAddr;
  bool HTTPAddrSet = false;  // the file or the environment gave a non-empty http_addr
  std::string DataDir;
  std::string RenewInterval;
  std::string DeployRetryInterval;
  std::string DeployRetryMaxInterval;
  std::int64_t DeployRetries = 0;
  std::string MasterKey;
  std::string APIToken;
  std::string TLSCert;
  std::string TLSKey;
  std::string ChallengeHTTPIface;
  std::string ChallengeHTTPPort;
  std::vector<std::string> DNSResolvers;
  std::string UpdateFeedURL;  // obsolete; only warned about

  // The retry policy of the three deploy_retry keys. Fails with
  // err.cfg.deploy_retry_interval, err.cfg.deploy_retry_max_interval or
  // err.cfg.deploy_retries.
  Result<config::DeployRetry> DeployRetry() const;
  // The port of the shared HTTP-01 listener: decimal digits, 1 to 65535,
  // blanks around them dropped; nothing when the key is empty (the
  // listener's own default applies).
  // Fails with err.cfg.challenge_port.
  Result<std::optional<int>> ChallengePort() const;
  // Whether the main listener serves HTTPS: only with both a certificate
  // and a key configured, else it serves plain HTTP.
  bool ServesHTTPS() const { return !TLSCert.empty() && !TLSKey.empty(); }
};

// Sub-section "auth.ldap".
struct LDAP {
  std::string URL;
  bool StartTLS = false;
  bool InsecureSkipVerify = false;
  std::string BindDN;
  std::string BindPassword;
  std::string BaseDN;
  std::string UserFilter;
  std::string AdminGroup;
  std::string ViewerGroup;
  std::string OperatorGroup;  // obsolete; cleared by Load
  std::string DefaultRole;

  // Directory sign-in is on when the URL is set.
  bool Enabled() const { return !URL.empty(); }
};

// Section "auth".
struct Auth {
  std::string LocalAdminUser;
  std::string LocalAdminPasswordHash;
  std::string LocalAdminPassword;
  bool LocalAdminMustChange = false;
  std::string SessionTTL;
  config::LDAP LDAP;

  // How long a sign-in lasts without activity: 12 h when the key is empty.
  // Fails with err.cfg.session_ttl_parse for a text that is no duration and
  // err.cfg.session_ttl for zero or less: a lifetime of nothing would sign
  // every user out at once.
  Result<std::chrono::nanoseconds> SessionLifetime() const;
};

// Section "agent".
struct Agent {
  std::string ServerURL;
  std::string EnrollToken;
  std::string Name;
  std::string DataDir;
  std::int64_t MaxParallel = 0;
  std::string PollInterval;
  bool InsecureSkipVerify = false;
  std::string ListenAddr;
  std::string ServerCAFingerprint;
  std::string ScanInterval;
  std::string AutoUpdateAfter;

  // How long an agent may run an older version before the server updates
  // it; 0 (updates by hand only) for empty text, "0", text that is no
  // duration and negative durations.
  std::chrono::nanoseconds AutoUpdateDelay() const;
};

// Section "update".
struct Update {
  std::string Mode;
  std::string FeedURL;  // obsolete; only warned about
  std::string Interval;
  std::string Window;
};

// Section "proxy".
struct Proxy {
  std::string URL;
  std::vector<std::string> NoProxy;
};

// The configuration of all three programs. A plain value: use Default() for
// the built-in defaults (a value-initialised Config has none).
struct Config {
  config::Logging Logging;
  config::Database Database;
  config::Server Server;
  config::Auth Auth;
  config::Agent Agent;
  config::Update Update;
  config::Proxy Proxy;
  std::vector<std::string> Warnings;  // never read from or written to the file
};

// server.http_addr as the web interface can listen on it: host:port (the
// host may be empty, an IPv6 host in brackets) with a port from 1 to 65535.
// Fails with err.cfg.http_addr.
Result<void> CheckHTTPAddr(std::string_view addr);
// agent.listen_addr by the same rule, failing with err.cfg.listen_addr;
// empty text (the agent port off) passes.
Result<void> CheckAgentListenAddr(std::string_view addr);

// The built-in defaults.
Config Default();

// Loads the configuration: defaults, then the YAML file at path (none when
// path is empty), then the environment overrides, then the obsolete keys,
// then validation. Warnings are collected in Warnings. Fails with
// `read config "path": ...`, `parse config "path": ...` (a wrong value type
// names its key) or the first failed check; a failure returns no record.
Result<Config> Load(std::string_view path, const Environment& env);

// Resolves the relative database file, data folder and web certificate and
// key of cfg against the folder of config_path; a value that exists only
// under the working folder stays there, with a warning in cfg.Warnings.
// An empty config_path changes nothing.
void ResolveServerPaths(std::string_view config_path, Config& cfg);

// The DSN when it names a plain file (not "file:", no "?", no ":memory:"),
// else empty text.
std::string DatabaseFile(std::string_view dsn);

// One row of the key reference.
struct KeyInfo {
  std::string Key;      // "server.http_addr"
  std::string Type;     // "bool", "int", "list" or "string"
  std::string Default;  // built-in default as text; lists joined by ","
  std::string Env;      // "QUORVANE_SERVER_HTTP_ADDR"
  bool operator==(const KeyInfo&) const = default;
};

// Every key that the environment can set, in the model's order.
std::vector<KeyInfo> Reference();

// The variable that sets key in env now: its QUORVANE_ name, else that name
// with _FILE (readable or not), else its former short name; empty text for
// none and for keys the environment cannot set.
std::string EnvSource(std::string_view key, const Environment& env);

// proxy.url as written in the file, trimmed; the environment is not read.
// An empty path or a missing file gives empty text.
Result<std::string> FileProxyURL(std::string_view path);

// Whether env sets the administrator's password or hash (the _FILE
// variants do not count).
bool AdminPasswordFromEnv(const Environment& env);

}  // namespace quorvane::config
