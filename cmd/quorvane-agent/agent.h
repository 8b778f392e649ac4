#pragma once

// The agent's state and the steps of its life: requests to the server,
// identity and enrolment, server trust, heartbeat and the run loop.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agentca/verify.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/hostport.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "base/wake.h"
#include "config/config.h"
#include "httpc/client.h"
#include "logging/logging.h"
#include "netio.h"
#include "selfupdate/manifest.h"
#include "updatesig/updatesig.h"

namespace quorvane::deploy {
class Registry;
}  // namespace quorvane::deploy

namespace quorvane::i18n {
class Text;
}  // namespace quorvane::i18n

namespace quorvane::agentcmd {

inline constexpr auto kRequestTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxAnswerBytes = 1u << 20;
// The task list alone may be larger: each due task carries its certificate,
// chain and key, and a list cut short would fail on every tick.
inline constexpr std::size_t kMaxTaskListBytes = 32u << 20;
// A task result with translatable texts above this is sent as text only.
inline constexpr std::size_t kMaxResultBytes = 1u << 20;
inline constexpr auto kChallengeBackoffStart = std::chrono::seconds(2);
inline constexpr auto kChallengeBackoffMax = std::chrono::minutes(5);
inline constexpr auto kDefaultScanInterval = std::chrono::hours(24);
inline constexpr auto kMinScanInterval = std::chrono::minutes(10);
inline constexpr auto kDefaultPollInterval = std::chrono::seconds(30);
inline constexpr auto kAddressCacheFor = std::chrono::minutes(10);

// The status of an answer the server refused, on the error a request
// returns for it: callers tell a status apart by it, never by the text.
struct refusedAnswer final : ErrorDetail {
  explicit refusedAnswer(int status) : Status(status) {}
  int Status;
};
// The error of a refused answer: "server returned <status>: <body>".
Error refusedError(int status, std::string_view body);
// The status of the refused answer behind err; 0 for any other failure.
int refusedStatus(const Error& err);
inline constexpr std::size_t kMaxAddresses = 8;

// The identity files in the data folder.
inline constexpr std::string_view kIDFile = "agent-id";
inline constexpr std::string_view kCertFile = "agent-cert.pem";
inline constexpr std::string_view kKeyFile = "agent-key.pem";
inline constexpr std::string_view kCAFile = "agent-ca.pem";
inline constexpr std::string_view kSecretFile = "agent-secret";
inline constexpr std::string_view kTrustFile = "server-trust";
inline constexpr std::string_view kReenrollMarker = "reenroll-if-unknown";
inline constexpr std::string_view kUpdateFloorFile = "update-crl";

// Client certificates are renewed from this much time before their expiry.
inline constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

// The self-update's bounds: the program download and the new program's test run.
inline constexpr std::size_t kMaxProgramBytes = 200u << 20;
inline constexpr auto kDownloadTimeout = std::chrono::minutes(10);
inline constexpr auto kTestRunTimeout = std::chrono::seconds(30);

// The server has no signed release of the agent to hand out.
inline constexpr Sentinel errNoSignedRelease{"the server offers no signed release of the agent"};

// The identity as stored in the data folder; any part may be empty.
struct agentIdentity {
  std::string ID;
  std::string CertPEM;
  base::Secret KeyPEM;
  std::string CAPEM;
  base::Secret Secret;
};

// A new P-256 key (PEM "EC PRIVATE KEY") and a certificate request for it
// naming only the common name.
struct keyAndCSR {
  base::Secret KeyPEM;
  std::string CSRPEM;
};
Result<keyAndCSR> generateCSR(std::string_view common_name);

// Whether the certificate and key form a pair, as a TLS client would load them.
Result<void> CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

using peerCheck = std::function<Result<void>(const httpc::PeerChain&)>;

// How the server's certificate is checked on a connection.
struct tlsSettings {
  // Nothing is checked (the operator's insecure_skip_verify).
  bool InsecureSkipVerify = false;
  // Decides alone when set; absent only with InsecureSkipVerify.
  peerCheck VerifyPeer;
};

// A client for the server: TLS settings, the client certificate it
// presents and the connections it keeps. Immutable once built, so requests
// on any thread share it; a request keeps the client it began with.
struct serverHTTPClient {
  tlsSettings TLS;
  std::string ClientCertPEM;
  base::Secret ClientKeyPEM;
  std::chrono::nanoseconds Timeout = kRequestTimeout;
  // New connections resume no TLS session: the pin decides every handshake.
  std::shared_ptr<httpc::ConnectionPool> Pool =
      std::make_shared<httpc::ConnectionPool>(httpc::ConnectionPool::TLSSessions::Fresh);
};
using clientPtr = std::shared_ptr<const serverHTTPClient>;

// How the server was verified and pinned; guarded by its own mutex, held
// for the whole peer check of each handshake.
struct serverTrust {
  base::Mutex mu;
  bool loaded QV_GUARDED_BY(mu) = false;
  std::string mode QV_GUARDED_BY(mu);
  agentca::Way seen QV_GUARDED_BY(mu) = agentca::Way::None;
  bool warned QV_GUARDED_BY(mu) = false;
};

// What the agent reads of its host; replaceable for tests.
struct hostFacts {
  std::function<std::string()> FQDN;
  std::function<std::string()> OSName;
  // The local address the system would use towards host:port, if any.
  std::function<std::optional<std::string>(std::string_view host_port)> Probe;
  std::function<std::vector<interfaceAddr>()> Interfaces;
};
hostFacts realHostFacts();

// One deployment task as the server hands it out.
struct agentTask {
  std::string ID;
  std::string Type;
  std::string Config;  // the target's settings as a JSON object text; may be empty
  std::string Domain;
  std::string CertificatePEM;
  std::string ChainPEM;
  base::Secret PrivateKeyPEM;
};

// The list of tasks of the server's answer; fails on anything that is not
// a list of objects with text values.
Result<std::vector<agentTask>> decodeTasks(const nlohmann::json& doc);

// The task's target: type, "|" and the first non-empty text of the settings
// "site", "cert_path", "path", "host" and "store", else the domain.
std::string lockKey(const agentTask& task);

// One lock per key, made on first use and kept for the process's life.
class keyedMutex {
 public:
  // Waits for and takes key's lock; the returned call releases it.
  std::function<void()> lock(const std::string& key);

 private:
  base::Mutex mu;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks QV_GUARDED_BY(mu);
};

// One HTTP-01 job of the server's long poll.
struct challengeJob {
  std::string ID;
  std::string Action;
  std::string Webroot;
  std::string Token;
  std::string KeyAuth;
};

// The heartbeat answer's commands.
struct agentCommands {
  bool Restart = false;
  bool Scan = false;
  bool Update = false;
  bool Remove = false;
};

struct removalPlan;
struct removalLists;

class agent {
 public:
  agent(config::Agent cfg, std::shared_ptr<logging::Logger> logger, const base::Clock& clock, hostFacts facts);
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;
  ~agent();

  // Requests.
  clientPtr httpClient() const;
  void setClient(clientPtr c);
  // The agent's ID and secret; the challenge poller reads them while a
  // re-enrolment on the run loop replaces them. Empty before enrolment.
  std::string agentID() const;
  base::Secret agentSecret() const;
  void setIdentity(std::string agent_id, base::Secret agent_secret);
  // One request with the current client; out (may be null) receives the
  // decoded 2xx answer, read up to max_answer bytes.
  Result<void> doRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                         std::optional<std::string> body, nlohmann::json* out,
                         std::size_t max_answer = kMaxAnswerBytes) const;
  Result<void> doWith(const base::Context& ctx, const serverHTTPClient& c, std::string_view method,
                      std::string_view path, std::optional<std::string> body, nlohmann::json* out,
                      std::size_t max_answer = kMaxAnswerBytes) const;

  // Identity and enrolment.
  std::filesystem::path dataDir() const;
  Result<agentIdentity> loadIdentity() const;
  Result<void> saveIdentity(const agentIdentity& ident) const;
  tlsSettings tlsConfig(std::string_view ca_pem) const;
  Result<clientPtr> mtlsClient(const agentIdentity& ident) const;
  Result<void> ensureEnrolled(const base::Context& ctx);

  // Server trust.
  std::filesystem::path trustPath() const;
  std::string serverAddress() const;
  std::string recordedTrust() QV_REQUIRES(trust.mu);
  bool hasIdentity() const;
  peerCheck verifyServer(std::string_view ca_pem);
  void recordTrust(agentca::Way way) QV_REQUIRES(trust.mu);
  void recordEnrollment();
  tlsSettings serverTLS(std::string_view ca_pem);
  Result<clientPtr> serverClient(const agentIdentity& ident);

  // Heartbeat and host facts.
  Result<agentCommands> heartbeat(const base::Context& ctx);
  std::vector<std::string> addresses();

  // The loop.
  void tick(const base::Context& ctx);
  void restartNow();
  void noteCertExpiry(const agentIdentity& ident);

  // Client certificate renewal: due from kRenewBefore before the expiry;
  // an expired certificate is renewed over the agent secret alone.
  Result<void> ensureCertificate(const base::Context& ctx);
  Result<void> renewCertificate(const base::Context& ctx, bool expired);

  // Re-enrolment of a freshly reinstalled agent the server no longer knows.
  std::filesystem::path markerPath() const;
  // True when the agent enrolled again (the tick then ends).
  bool reenrollIfReinstalled(const base::Context& ctx, const Error& err);
  // ensureEnrolled after the identity was thrown away; logs the outcome.
  bool enrollAgain(const base::Context& ctx);

  // Self-update on the server's request; only in service mode.
  void updateNow(const base::Context& ctx);
  // Everything up to the swap; no error means the new program is in place.
  Result<void> update(const base::Context& ctx);
  // The relayed release, verified against the update trust and the floor;
  // errors wrapping errNoSignedRelease when the server has none.
  Result<selfupdate::Manifest> signedRelease(const base::Context& ctx);
  std::filesystem::path updateFloorPath() const;
  // The body of a GET on path with the current client's TLS settings,
  // bounded by kDownloadTimeout and kMaxProgramBytes.
  Result<std::string> download(const base::Context& ctx, std::string_view path) const;

  // Removal from the host: on the server's request, and the building
  // blocks the uninstall command shares.
  void removeNow(const base::Context& ctx);
  // An empty program path means the running program.
  removalPlan planRemoval(const std::filesystem::path& program) const;
  Result<void> reportRemoved(const base::Context& ctx, bool ok, bool local, const removalLists& lists);
  void scan(const base::Context& ctx);
  Result<void> processTasks(const base::Context& ctx);
  void serveChallenges(const base::Context& ctx);

  // Deployment tasks.
  Result<void> execute(const base::Context& ctx, const agentTask& task) const;
  void report(const base::Context& ctx, const agentTask& task, const std::optional<Error>& err);
  Result<void> reportResult(const base::Context& ctx, std::string_view task_id, std::string_view message,
                            std::string_view error_text, const i18n::Text& message_list,
                            const i18n::Text& error_list);

  // HTTP-01 jobs.
  void handleChallenge(const base::Context& ctx, const challengeJob& job);

  // Fields, in the agent's order.
  const config::Agent cfg;
  std::shared_ptr<logging::Logger> logger;
  mutable std::shared_mutex clientMu;
  clientPtr client;  // guarded by clientMu
  std::string id;    // guarded by clientMu
  std::string hostname;
  std::vector<std::string> caps;
  base::Secret secret;  // guarded by clientMu
  base::Time certExpiry{};
  std::function<Result<void>()> restart;
  // The own version text that releases are compared with.
  std::string version;
  // Replaces the built-in update trust (tests and test builds only).
  std::optional<updatesig::Trust> updateTrust;
  serverTrust trust;
  std::string configPath;
  bool inService = false;
  std::atomic<bool> removing{false};
  base::Duration scanInterval{0};
  base::Time lastScan{};
  std::atomic<bool> scanning{false};
  std::atomic<bool> textOnlyResults{false};
  bool basicHeartbeat = false;
  std::vector<std::string> addrs;
  base::Time addrsAt{};
  // The deployment targets, taken once at start.
  std::shared_ptr<const deploy::Registry> registry;
  keyedMutex keys;
  // The target folders swept of what an earlier run left in them, each once,
  // before this process first deploys there.
  base::Mutex sweptMu;
  std::set<std::filesystem::path> swept QV_GUARDED_BY(sweptMu);
  void sweepTargets(const std::vector<agentTask>& list);
  // Runs the deferred reloads of a tick when set (tests); unset, they run
  // through the standard reload step.
  std::function<Result<void>(const base::Context&, std::string_view shell, std::string_view command)> reloadRunner;

  const base::Clock& clock;
  hostFacts facts;
  // The system's certificate store; null: OpenSSL's default locations.
  agentca::SystemRoots systemRoots;
  // Concurrent work started by ticks (discovery runs), joined by runAgent.
  base::TaskGroup tasks;
};

// The deployer types that run on this system, sorted.
std::vector<std::string> localTypes();

// Builds the agent: capabilities, host name and the first client (no
// client certificate, pinned to the stored agent CA).
std::unique_ptr<agent> newAgent(const config::Agent& cfg, std::shared_ptr<logging::Logger> logger,
                                const base::Clock& clock, hostFacts facts);

// Why the agent cannot work, or empty text.
std::string idleReason(const config::Agent& cfg, bool has_identity);

// scan_interval as the interval of automatic discovery runs; zero: only on
// the server's request.
base::Duration scanInterval(std::string_view text);

// poll_interval as a duration; 30 s when it is no positive duration.
base::Duration pollInterval(std::string_view text);

// Calls fn every interval on clock until ctx ends, after a first call at
// once: calls never overlap, and intervals missed while fn ran count as one
// pending call, made at once.
void runTicker(const base::Context& ctx, const base::Clock& clock, base::Duration interval,
               const std::function<void(const base::Context&)>& fn);

// What the plain run and the service hand to runAgent.
struct runOptions {
  std::string ConfigPath;
  std::function<Result<void>()> Restart;  // service mode only
  config::Environment Env;
  const base::Clock* Clock = nullptr;  // null: the real clock
  std::shared_ptr<logging::Writer> LogWriter;  // null: standard error
  std::optional<hostFacts> Facts;
  // Log into service.log in the configuration's data folder instead.
  bool ServiceLog = false;
};

// Removes what an earlier self-update left beside the program.
void cleanupUpdate();

// The expiry of the certificate in the first PEM block.
Result<base::Time> certExpiryOf(std::string_view pem);

// Test-runs a new program with -version: it must start, end well within
// kTestRunTimeout and name itself quorvane-agent.
Result<void> checkProgram(const base::Context& ctx, const std::filesystem::path& path);

// Restarts the agent's service: systemctl under systemd, else a detached
// "service restart" of this program that outlives the stop of this process.
Result<void> restartService();

// Whether err is the server's answer for an agent it has deleted.
bool unknownToServer(const Error* err);

// The path of the running program, links not resolved; replaceable (tests).
extern std::function<Result<std::filesystem::path>()> runningProgram;
// The built-in update trust of the agent; test builds replace it.
extern std::function<Result<updatesig::Trust>()> builtinUpdateTrust;

// Loads the configuration, enrols or takes up the identity and runs ticks
// until ctx ends; no error on a normal stop.
Result<void> runAgent(const base::Context& ctx, const runOptions& opts);

// The request helpers of the other steps.
// The agent ID as one path segment.
std::string pathSegment(std::string_view s);
// The host of an address without port and brackets; empty when it does not parse.
std::string urlHost(std::string_view url);
// Host (without brackets) and port (may be empty) of an address.
std::optional<base::HostPort> urlHostPort(std::string_view url);

// The host's addresses for reaching server_url: the probe's first, then
// IPv4, then IPv6, at most eight.
std::vector<std::string> localAddresses(const hostFacts& facts, std::string_view server_url);
// The address list from a probe result and the interfaces (for tests).
std::vector<std::string> collectAddresses(const std::optional<std::string>& probe,
                                          std::span<const interfaceAddr> interfaces);
bool isVirtual(std::string_view name);

}  // namespace quorvane::agentcmd
