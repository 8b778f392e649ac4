#pragma once

// The web server of quorvane-server: its inputs, its route table and the
// handlers that answer the web interface and the JSON interfaces.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "base/wake.h"
#include "httpd/handler.h"
#include "netscan/netscan.h"
#include "web/core/account.h"
#include "web/core/deps.h"
#include "web/core/wing.h"
#include "web/signin/totp.h"

namespace quorvane {
namespace base {
class TaskGroup;
}
namespace logging {
class Logger;
}
namespace httpd {
class Router;
}
namespace store {
// The repositories are declared in web/core/deps.h.
class DB;
struct Repos;
struct Certificate;
struct Agent;
struct NotificationChannel;
}  // namespace store
namespace crypto {
class Cipher;
}
namespace localca {
class Issuer;
}
namespace crlserver {
class Service;
}
namespace auth {
class LDAP;
}
namespace config {
struct LDAP;
}
namespace notify {
class Dispatcher;
}
namespace deploy {
class Registry;
}
namespace scheduler {
class Waker;
class RenewalWatcher;
}
namespace agentchallenge {
class Broker;
}
namespace agentca {
class CA;
}
namespace selfupdate {
class Updates;
struct SignedManifest;
}
namespace resolvers {
struct ProbeResult;
}
namespace web::views {
struct User;
struct SettingsData;
struct LDAPPageData;
struct TargetForm;
struct DNSSettings;
struct EnrollInfo;
struct HTTPSSettings;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

// The outcome of a test request through a proxy.
struct ProxyCheck {
  bool OK = false;
  std::string Problem;
  std::string Detail;
  base::Duration Took{};
  std::string Via;
  std::optional<Error> Err;
};

// The configuration file as the server program lets the web layer edit it.
struct ConfigDeps {
  std::string Path;
  // Key to the value running since start.
  std::map<std::string, std::string, std::less<>> Running;
  // Restarts the service; absent in a console.
  std::function<Result<void>()> Restart;
  std::function<Result<base::Secret>(const base::Context&)> ProxyPassword;
  std::function<Result<void>(const base::Context&, const base::Secret&)> SaveProxyPassword;
  std::function<ProxyCheck(const base::Context&, std::string_view proxy, const std::vector<std::string>& exceptions)>
      TestProxy;
  // The environment the configuration is loaded with; absent: the process's own.
  std::optional<std::map<std::string, std::string>> Env;
};

// The DNS resolver settings of the server program.
class DNSConfig {
 public:
  virtual ~DNSConfig() = default;
  // One result per entry, in order.
  virtual std::vector<resolvers::ProbeResult> Probe(const base::Context& ctx,
                                                    const std::vector<std::string>& entries) = 0;
  virtual Result<void> Save(const std::vector<std::string>& entries) = 0;
  virtual std::vector<std::string> Selected() = 0;
};

// What the server program hands NewServer. Pointers are borrowed and must
// outlive the server; a null one means the service is absent.
struct ServerOptions {
  store::CertificateRepo* certs = nullptr;
  store::SessionRepo* sessions = nullptr;
  store::HistoryRepo* history = nullptr;
  store::AuditRepo* audit = nullptr;
  store::DNSCredentialRepo* dnsCreds = nullptr;
  store::ProjectRepo* projects = nullptr;
  store::ChannelRepo* channels = nullptr;
  store::RuleRepo* rules = nullptr;
  store::AccountRepo* accounts = nullptr;
  store::DeploymentTaskRepo* tasks = nullptr;
  store::AgentRepo* agents = nullptr;
  store::ScanRepo* scans = nullptr;
  store::SettingsRepo* settings = nullptr;
  // The database of the repositories; when set, dashboard requests that
  // overlap between two of its writes share one read of the store.
  store::DB* db = nullptr;
  crypto::Cipher* cipher = nullptr;
  localca::Issuer* localCA = nullptr;
  crlserver::Service* crl = nullptr;
  std::shared_ptr<auth::LDAP> ldap;
  notify::Dispatcher* notifier = nullptr;
  std::shared_ptr<const logging::Logger> logger;
  base::Secret token;
  base::Secret enrollToken;
  scheduler::Waker* scheduler = nullptr;
  // Holds agents' tasks back while their certificates renew; absent: no hold.
  scheduler::RenewalWatcher* renewals = nullptr;
  DNSConfig* dns = nullptr;
  agentchallenge::Broker* challenges = nullptr;
  agentca::CA* agentCA = nullptr;
  selfupdate::Updates* updates = nullptr;
  // Answers the name lookups of the enrolment facts and the agent names;
  // absent: the system's, each bounded in time.
  const netscan::Resolver* resolver = nullptr;
  std::string program = "quorvane-server";
  std::string version;
  std::string DataDir;
  std::string RenewInterval;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string agentListenAddr;
  std::string httpAddr;
  AuthConfig auth;
  std::optional<ConfigDeps> config;

  // Points every repository field and db at the bundle's; the bundle must
  // outlive the server.
  void UseRepos(store::Repos& repos);
};

// One API route for the reference document.
struct Route {
  std::string Pattern;  // JSON "route"
  std::string Access;   // JSON "access": "public", "token", "enroll", "setup-link" or "agent"
  bool operator==(const Route&) const = default;
};

// Takes a route pattern, an access kind and a handler.
using RegisterFunc = std::function<void(std::string_view pattern, std::string_view access, httpd::Handler handler)>;

class eventHub;
class SignIn;
class Deployments;
class CertPages;
class AgentPages;
struct agentPlatform;
struct signedProgram;
class programCopies;
struct RouteTable;
struct ServerInternalsForTest;
struct settingsRequest;
struct ldapForm;
struct agentIssue;
struct storedChannel;
struct targetRead;
class AdminServices;
struct CertDataForTest;
struct AgentTasksForTest;
struct EnrollForTest;
struct HTTPSSettingsForTest;

// Owns the dependencies the areas share; a base of Server, so they exist
// before its areas are built and outlive them.
struct ServerDeps {
  core::Deps deps;
};

// The whole HTTP layer. Built once by NewServer, then shared by every
// request: fields set at construction are only read afterwards, and each
// changing part has its own lock. Owns one object per area and hands each
// route to its area's handler.
class Server : private ServerDeps, private core::Wing {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The public routes: GET /api/info, GET /prtg/{key} and the JSON 404 for
  // every other path under /api/.
  void PublicRoutes(httpd::Router& router);
  // The web interface's routes with their middleware.
  void UIRoutes(httpd::Router& router);
  // The 12 management API routes, each behind the bearer token ("token").
  void managementRoutes(const RegisterFunc& reg);
  // The 12 agent API routes with their own wrappers.
  void agentRoutes(const RegisterFunc& reg);

  // The web layer's background loops, started by the server run once the
  // routes are registered. Each runs in tasks and ends with ctx, so the run
  // joins it before the database closes.
  void StartServerTasks(const base::Context& ctx, base::TaskGroup& tasks, base::Duration interval);
  void StartAgentMaintenance(const base::Context& ctx, base::TaskGroup& tasks, base::Duration autoUpdateDelay);
  void StartNetScan(const base::Context& ctx, base::TaskGroup& tasks);
  // Remote installations from now on run in tasks of this group whose
  // contexts end with ctx, so a stop ends them and waits for them.
  void StartRemoteInstalls(const base::Context& ctx, base::TaskGroup& tasks);
  // One pass over the due server-run deployment tasks, one task after
  // another, stopping before the next task once ctx ends. Returns at once
  // while another pass runs.
  void RunServerTasks(const base::Context& ctx);

  // First-run setup is due.
  bool SetupPending() const;
  // The administrator still has the former default password.
  bool LegacyDefaultPassword() const;

  // The deployment targets; the server program adds its own during start-up.
  deploy::Registry& Deployers();

  // Test hooks: publishes an event to every open stream, and waits until n
  // streams are subscribed (false when timeout passes first).
  void PublishForTest(std::string_view event);
  bool WaitEventClientsForTest(std::size_t n, std::chrono::milliseconds timeout) const;
  // The page frame's user for these values, as every full page builds it.
  views::User ViewUserForTest(std::string_view username, std::string_view role, std::string_view csrf);

  // The areas: the route table's rows call their handlers, and each area's
  // tests reach it here.
  SignIn& signIn();
  Deployments& deployments();
  CertPages& certPages();
  AgentPages& agentPages();

  // Test hooks: the local CA and administration services in place of the
  // absent ones, and the clock of every area.
  void SetAdminServicesForTest(std::unique_ptr<AdminServices> admin);
  void SetClockForTest(const base::Clock& clock);

 private:
  friend std::unique_ptr<Server> NewServer(ServerOptions options);
  friend std::vector<Route> APIRoutes();
  friend struct RouteTable;
  friend struct ServerInternalsForTest;
  friend struct CertDataForTest;
  friend struct AgentTasksForTest;
  friend struct EnrollForTest;
  friend struct HTTPSSettingsForTest;
  Server();


  // The management API's guard: the bearer token.
  httpd::Handler requireToken(httpd::Handler next);

  // The settings side of the second factor. confirmAdmin with the form's
  // fields; answers a refusal or wait itself and runs confirmed only when
  // the change may go ahead.
  void confirmTwoFactorChange(httpd::Response& w, httpd::Request& r, const settingsRequest& q,
                              std::function<void(httpd::Response&)> confirmed);

  // The settings dialog's frame and its directory section.
  settingsRequest settingsRequestOf(httpd::Response& w, httpd::Request& r);
  views::SettingsData settingsData(const settingsRequest& q, std::string_view section);
  // The dialog's body for HX-Target "set-body", else the stand-alone page; status 200.
  void renderSettings(httpd::Response& w, const settingsRequest& q, const views::SettingsData& data);
  void writeSettingsError(httpd::Response& w, const settingsRequest& q, int status);
  void showSettings(httpd::Response& w, const settingsRequest& q, std::string_view section);
  std::map<std::string, std::string> configEnv() const;
  views::LDAPPageData ldapPageData(const base::Context& ctx, const std::map<std::string, std::string>* form);
  Result<ldapForm> ldapFromRequest(httpd::Request& r);
  void renderLDAP(httpd::Response& w, const settingsRequest& q, views::LDAPPageData page);
  void renderLDAPError(httpd::Response& w, const settingsRequest& q, const std::map<std::string, std::string>* form,
                       const Error& err);

  // The settings section of the web interface's own certificate; never
  // fails: what cannot be read is left out.
  views::HTTPSSettings httpsSettings(const base::Context& ctx) const;
  // The resolver section; null selection: the saved one; null results: none.
  views::DNSSettings dnsSettings(const std::vector<std::string>* selection,
                                 const std::vector<resolvers::ProbeResult>* results) const;
  // Every certificate by common name, EAB keys left sealed.
  Result<std::vector<store::Certificate>> listCertificates(const base::Context& ctx) const;

  // The agent API's guards, each wrapping next: HTTPS (direct or through a
  // proxy), the enrolment token, and the agent's certificate or secret.
  httpd::Handler secureAgentTransport(httpd::Handler next);
  httpd::Handler requireEnrollToken(httpd::Handler next);
  httpd::Handler agentAuth(bool secretFallback, httpd::Handler next);
  // Whether the request carries the configured enrolment token.
  bool validEnrollToken(const httpd::Request& r) const;
  // The agent id when the request's bearer token is its secret; a failed
  // read is logged and counts as no match.
  std::optional<store::Agent> agentBySecret(httpd::Request& r, std::string_view id) const;
  // The common name of the client certificate when it verifies against the
  // agent CA alone, for client use, now; else empty.
  std::string verifiedAgentCN(const httpd::Request& r) const;
  // Signs the request for the agent and records the certificate's expiry.
  agentIssue issueAgentCertificate(httpd::Request& r, std::string_view id, std::string_view csr) const;
  // The agent {id} of an agent endpoint; nullopt after answering 503
  // without a store, 500 when it cannot be read and 404 when it is unknown.
  std::optional<store::Agent> endpointAgent(httpd::Response& w, httpd::Request& r) const;

  // Handlers of the agent API, in the order of its route table.
  void handleAgentEnroll(httpd::Request& r, httpd::Response& w);
  void handleSetupLink(httpd::Request& r, httpd::Response& w);
  void handleAgentHeartbeat(httpd::Request& r, httpd::Response& w);
  void handleAgentInventory(httpd::Request& r, httpd::Response& w);
  void handleAgentRemoved(httpd::Request& r, httpd::Response& w);
  void handleAgentProgram(httpd::Request& r, httpd::Response& w);
  void handleAgentRelease(httpd::Request& r, httpd::Response& w);
  void handleAgentTasks(httpd::Request& r, httpd::Response& w);
  void handleAgentTaskResult(httpd::Request& r, httpd::Response& w);
  void handleAgentChallenges(httpd::Request& r, httpd::Response& w);
  void handleAgentChallengeResult(httpd::Request& r, httpd::Response& w);
  void handleAgentCertRenew(httpd::Request& r, httpd::Response& w);
  // Whether the agent's tasks wait because a certificate of one of them
  // began renewing less than ten minutes before now; a failed listing
  // holds nothing back.
  bool renewalPending(const base::Context& ctx, std::string_view agent_id, base::Time now) const;

  // Agent programs and the signed release of the server's own version.
  std::filesystem::path agentBinDir() const;
  std::filesystem::path cachedProgramPath(const agentPlatform& p) const;
  // The cached program, or for Windows x64 the one beside the server
  // program, when it has bytes; else "".
  std::string localAgentProgram(const agentPlatform& p) const;
  Result<selfupdate::SignedManifest> signedRelease(const base::Context& ctx) const;
  // Keeps the manifest and its signature bundle at path (and path.casig);
  // failures are logged only.
  void keepRelease(const std::filesystem::path& path, const selfupdate::SignedManifest& m) const;
  // Writes a program from the feed to the platform's cached path with its
  // ".version"; failures are ignored.
  void cacheProgram(const agentPlatform& p, const std::shared_ptr<const std::string>& bytes,
                    std::string_view version, std::string_view sha256) const;
  // The program exactly as signed in the server's release.
  signedProgram signedAgentProgram(const base::Context& ctx, const agentPlatform& p) const;
  // The program for setup packages: the signed one, else on the fallbacks
  // a cached, local or fetched one.
  Result<std::shared_ptr<const std::string>> agentProgram(const base::Context& ctx, const agentPlatform& p) const;

  // Setup packages and one-time setup links.
  struct setupPackage {
    std::shared_ptr<const std::string> Bytes;
    std::string File;  // "quorvane-agent-setup-<platform>", ".exe" on Windows
  };
  struct setupLink {
    std::shared_ptr<const std::string> pkg;
    std::string file;
    base::Time expires;
  };
  // The agent program of platform with info's configuration appended.
  // Errors: err.setup.platform (checked first), err.setup.no_token, the
  // program lookup's errors and Append's, all returned unchanged.
  Result<setupPackage> buildSetupPackage(const base::Context& ctx, std::string_view platform,
                                         const views::EnrollInfo& info) const;
  // Writes pkg as a download named file, status 200.
  static void serveSetup(httpd::Response& w, std::string_view file, std::shared_ptr<const std::string> pkg);
  // A fresh token (64 lower-case hexadecimal characters) for pkg, served
  // once within 10 minutes by GET /api/v1/agent-setup/{token}. Links live in
  // memory only; expired ones are dropped here. Thread-safe.
  Result<std::string> newSetupLink(std::shared_ptr<const std::string> pkg, std::string file);

  // The enrolment facts for this request and signed-in user: the token and
  // the setup downloads only for the role "admin" exactly.
  views::EnrollInfo enrollInfo(const httpd::Request& r, const CurrentUser& user) const;
  // Notification channels: each needs the channel and rule repositories,
  // the cipher and the dispatcher.
  bool notificationsReady() const;
  // The page around form, with the channel list; answers 500 itself when the
  // list cannot be read.
  void renderNotifications(httpd::Response& w, httpd::Request& r, const views::TargetForm& form, int status);
  // The form of stored channel id (the blank form for an empty or unknown
  // ID); nullopt when an error answer has been written.
  std::optional<views::TargetForm> loadTargetForm(httpd::Response& w, httpd::Request& r, std::string_view id);
  // Fails when id names no channel, on a store error or an undecodable
  // configuration; an empty id gives neither channel nor error.
  Result<storedChannel> storedTarget(const base::Context& ctx, std::string_view id) const;
  // Creates or updates the channel (stored, or a new one when null) and
  // replaces its rules; sets read.Form.ID.
  Result<void> saveTarget(const base::Context& ctx, const store::NotificationChannel* stored, targetRead& read);

  // Handlers of the public routes.
  void handleInfo(httpd::Request& r, httpd::Response& w);
  void handlePRTGPull(httpd::Request& r, httpd::Response& w);
  void handleAPINotFound(httpd::Request& r, httpd::Response& w);

  // Handlers of the web interface, in the order of the route table.
  void serveStatic(httpd::Request& r, httpd::Response& w);
  void handleSetLang(httpd::Request& r, httpd::Response& w);
  void handleEvents(httpd::Request& r, httpd::Response& w);
  void handleLocalCAPage(httpd::Request& r, httpd::Response& w);
  void handleLocalCADetail(httpd::Request& r, httpd::Response& w);
  void handleCADownload(httpd::Request& r, httpd::Response& w);
  void handleImportCACertsPage(httpd::Request& r, httpd::Response& w);
  void handleIssueForm(httpd::Request& r, httpd::Response& w);
  void handleIssue(httpd::Request& r, httpd::Response& w);
  void handleCheckNow(httpd::Request& r, httpd::Response& w);
  void handleRevokeForm(httpd::Request& r, httpd::Response& w);
  void handleRevokeSupersededForm(httpd::Request& r, httpd::Response& w);
  void handleCRLSign(httpd::Request& r, httpd::Response& w);
  void handleProblemReport(httpd::Request& r, httpd::Response& w);
  void handleImportCACerts(httpd::Request& r, httpd::Response& w);
  void handleHTTPSUse(httpd::Request& r, httpd::Response& w);
  void handleSaveDNS(httpd::Request& r, httpd::Response& w);
  void handleTestDNS(httpd::Request& r, httpd::Response& w);
  void handleSaveCRL(httpd::Request& r, httpd::Response& w);
  void handleCheckCRL(httpd::Request& r, httpd::Response& w);
  void handleSetupDownload(httpd::Request& r, httpd::Response& w);
  void handleNotificationsPage(httpd::Request& r, httpd::Response& w);
  void handleSaveChannelForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteChannelForm(httpd::Request& r, httpd::Response& w);
  void handleTestTarget(httpd::Request& r, httpd::Response& w);
  void handleTelegramChats(httpd::Request& r, httpd::Response& w);
  void handleAuditPage(httpd::Request& r, httpd::Response& w);
  void handleRootForm(httpd::Request& r, httpd::Response& w);
  void handleImportCAPage(httpd::Request& r, httpd::Response& w);
  void handleCreateRoot(httpd::Request& r, httpd::Response& w);
  void handleIntermediateForm(httpd::Request& r, httpd::Response& w);
  void handleCreateIntermediate(httpd::Request& r, httpd::Response& w);
  void handleDeleteCA(httpd::Request& r, httpd::Response& w);
  void handleSettingsPage(httpd::Request& r, httpd::Response& w);
  void handleLDAPSettingsPage(httpd::Request& r, httpd::Response& w);
  void handleConfigPage(httpd::Request& r, httpd::Response& w);
  void handleConfigSave(httpd::Request& r, httpd::Response& w);
  void handleConfigTestProxy(httpd::Request& r, httpd::Response& w);
  void handleConfigRestart(httpd::Request& r, httpd::Response& w);
  void handleConfigBack(httpd::Request& r, httpd::Response& w);
  void handleLDAPTest(httpd::Request& r, httpd::Response& w);
  void handleLDAPSave(httpd::Request& r, httpd::Response& w);
  void handleLDAPGroups(httpd::Request& r, httpd::Response& w);
  void handleLDAPCheck(httpd::Request& r, httpd::Response& w);
  void handleUpdateStatus(httpd::Request& r, httpd::Response& w);
  void handleUpdateCheck(httpd::Request& r, httpd::Response& w);
  void handleUpdateApply(httpd::Request& r, httpd::Response& w);
  void handleNextMajorDismiss(httpd::Request& r, httpd::Response& w);
  void handleTwoFactorSetup(httpd::Request& r, httpd::Response& w);
  void handleTwoFactorEnable(httpd::Request& r, httpd::Response& w);
  void handleTwoFactorDisable(httpd::Request& r, httpd::Response& w);
  void handleImportCA(httpd::Request& r, httpd::Response& w);

  // Handlers of the management API.
  void handleRevokeCertificate(httpd::Request& r, httpd::Response& w);
  crypto::Cipher* cipher_ = nullptr;
  localca::Issuer* localCA_ = nullptr;
  crlserver::Service* crl_ = nullptr;
  notify::Dispatcher* notifier_ = nullptr;
  base::Secret token_;
  base::Secret enrollToken_;
  scheduler::RenewalWatcher* renewals_ = nullptr;
  DNSConfig* dns_ = nullptr;
  std::string tlsCertFile_, tlsKeyFile_;
  std::string httpAddr_;
  agentchallenge::Broker* challenges_ = nullptr;
  // How long a challenge long poll waits; tests shorten it.
  std::chrono::nanoseconds challengePollWait_ = std::chrono::seconds(25);
  agentca::CA* agentCA_ = nullptr;
  selfupdate::Updates* updates_ = nullptr;
  // Verified program files, shared by the answers that hand them out.
  std::shared_ptr<programCopies> programs_;
  std::string program_ = "quorvane-server";
  // Serialises directory saves across the file, the live client and Running.
  base::Mutex ldapSaveMu_;
  // Serialises the set-up of a pending second factor with its count of
  // wrong codes since the set-up began.
  base::Mutex totpPendingMu_;
  int totpPendingFails_ QV_GUARDED_BY(totpPendingMu_) = 0;
  // Serialises choices of the web interface's certificate.
  base::Mutex httpsUseMu_;
  struct {
    std::string DataDir;
    std::string RenewInterval;
  } settingsInfo_;
  std::optional<ConfigDeps> config_;
  base::Time startedAt_;
  base::Mutex configMu_;
  std::set<std::string> configSecrets_;
  mutable base::Mutex setupMu_;
  std::map<std::string, setupLink, std::less<>> setupLinks_ QV_GUARDED_BY(setupMu_);
  httpd::Handler static_;
  // The local CA and administration operations; absentAdminServices until a local CA provides them.
  std::unique_ptr<AdminServices> admin_;
  std::unique_ptr<SignIn> signIn_;
  std::unique_ptr<Deployments> deployments_;
  std::unique_ptr<CertPages> certPages_;
  // Declared last so it is destroyed first: its remote installations are
  // joined then, and they use the members above.
  std::unique_ptr<AgentPages> agentPages_;
};

// Builds the server from the options: the options' logger (else one to
// standard error), a fresh registry of the built-in deployment targets, the
// event hub. Starts nothing and touches no store; never fails.
std::unique_ptr<Server> NewServer(ServerOptions options);

// A directory client for the configured settings; errNoDirectoryAddress for
// an empty address, else NewLDAP's errors.
Result<std::shared_ptr<auth::LDAP>> ldapFor(const config::LDAP& record);

// Registers a handler on the router under the pattern, whatever the access kind.
RegisterFunc onMux(httpd::Router& router);

// For a listener that serves HTTPS only: every answer carries
// Strict-Transport-Security, so a browser that once reached the pages over
// TLS does not go back to plain HTTP.
httpd::Handler StrictTransport(httpd::Handler next);

// Every API route, in the order of the reference document: the public ones,
// the management API, then the agent API.
std::vector<Route> APIRoutes();

}  // namespace quorvane::web
