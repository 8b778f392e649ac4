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
#include "web/admin/server_settings.h"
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
struct DeploymentTask;
struct DNSCredential;
struct NotificationChannel;
struct Imported;
}  // namespace store
namespace certimport {
struct Result;
}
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
namespace remoteinstall {
struct Spec;
class Job;
class Runner;
}  // namespace remoteinstall
namespace selfupdate {
class Updates;
struct SignedManifest;
}
namespace resolvers {
struct ProbeResult;
}
namespace web::views {
struct User;
struct AgentRow;
struct AgentOption;
struct CertRow;
struct CertDetail;
struct ProjectGroup;
struct DeployPickerData;
struct TaskRow;
struct DashboardDeployment;
struct HistoryRow;
struct HTTPAgentOption;
struct CredOption;
struct ProjectOption;
struct DeployPreset;
struct SettingsData;
struct LDAPPageData;
struct TargetForm;
struct AccountRow;
struct DNSSettings;
struct FoundCert;
struct FoundData;
struct EnrollInfo;
struct SetupDownload;
struct InstallJob;
struct HTTPSSettings;
}  // namespace web::views
namespace discover {
struct Suggestion;
struct App;
}
}  // namespace quorvane

namespace quorvane::web {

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
class Admin;
class AgentAPI;
struct agentPlatform;
struct signedProgram;
struct setupPackage;
class agentPrograms;
struct RouteTable;
struct ServerInternalsForTest;
struct certificateRequest;
struct credentialKeyList;
struct projectChoice;
struct CertificateChecksForTest;
struct appPlans;
struct appAction;
struct bulkResult;
struct AgentAppsForTest;
struct AgentPagesForTest;
struct NetScanInternalsForTest;
class AdminServices;
struct importRead;
struct CertDataForTest;
struct certTaskRows;
struct editAgents;
struct CertPagesForTest;
struct EnrollForTest;
struct InstallForTest;
class webNameVerifier;
class reportCache;
class managedCache;
class foundViewCache;
struct FoundCacheForTest;
struct dashboardRead;
template <class T>
class sharedRead;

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
  Admin& admin();
  AgentAPI& agentAPI();

  // Test hooks: the local CA and administration services in place of the
  // absent ones, and the clock of every area.
  void SetAdminServicesForTest(std::unique_ptr<AdminServices> admin);
  void SetClockForTest(const base::Clock& clock);
  // Test hook: the update feed of the agent pages and the agent programs.
  void SetUpdatesForTest(selfupdate::Updates* updates);

 private:
  friend std::unique_ptr<Server> NewServer(ServerOptions options);
  friend std::vector<Route> APIRoutes();
  friend struct RouteTable;
  friend struct ServerInternalsForTest;
  friend struct CertificateChecksForTest;
  friend struct AgentAppsForTest;
  friend struct CertDataForTest;
  friend struct NetScanInternalsForTest;
  friend struct CertPagesForTest;
  friend struct EnrollForTest;
  friend struct InstallForTest;
  friend struct AgentPagesForTest;
  friend struct FoundCacheForTest;
  Server();


  // The management API's guard: the bearer token.
  httpd::Handler requireToken(httpd::Handler next);

  // Certificates.
  Result<void> validateTLSALPN(const store::Certificate& cert) const;
  // The HTTP-01 settings: an agent that can place the files, or a folder of
  // the server's own.
  Result<void> validateHTTP01(const base::Context& ctx, const store::Certificate& cert) const;
  // A dns-01 certificate's provider, credential link and credential; may set
  // cert.DNSCredentialID.
  Result<void> validateDNS01(const base::Context& ctx, store::Certificate& cert) const;
  // Links the only credential of the certificate's provider, when it has none.
  Result<void> linkDNSCredential(const base::Context& ctx, store::Certificate& cert,
                                 std::string_view display_name) const;
  // A stored credential's secrets; empty for no ID, no repository or no cipher.
  Result<std::map<std::string, std::string>> credentialSecrets(const base::Context& ctx, std::string_view id) const;
  // The variable names of a stored credential and the required ones it
  // lacks, for the listing; an unreadable one lists nothing and is logged.
  credentialKeyList credentialKeys(const store::DNSCredential& cred) const;
  // Agent names and the agent choices of the forms; empty when unavailable.
  std::map<std::string, std::string> agentNames(const base::Context& ctx) const;
  std::vector<views::AgentOption> agentOptions(const base::Context& ctx) const;
  std::vector<views::HTTPAgentOption> httpAgentOptions(const base::Context& ctx) const;
  // The credential and project choices of the forms; empty when unavailable.
  std::vector<views::CredOption> credOptions(const base::Context& ctx) const;
  std::vector<views::ProjectOption> projectOptions(const base::Context& ctx) const;
  // Resolves the request's project and the credential choice "project".
  Result<projectChoice> formProject(const base::Context& ctx, std::string_view project_id,
                                    certificateRequest& req) const;

  // DNS credentials: the unsaved credential of a form's choice "new" (none
  // when the certificate needs none), and the ACME accounts with their
  // certificate counts; no rows when unavailable.
  Result<std::optional<store::DNSCredential>> wizardCredential(httpd::Request& r,
                                                               const store::Certificate& cert) const;
  std::vector<views::AccountRow> accountRows(const base::Context& ctx) const;
  // Certificate imports: the parsed upload and its record, the record of a
  // parse result (its key sealed), and the history entry of an import.
  Result<importRead> readImport(httpd::Request& r) const;
  Result<store::Imported> importedOf(const certimport::Result& parsed) const;
  void addImportHistory(httpd::Request& r, std::string_view cert_id, std::string_view event,
                        const store::Imported& rec) const;
  // The certificate pages. The create and edit forms (stored is null for a
  // new certificate); the lists degrade to empty, logging store failures.
  void saveCertificateForm(httpd::Request& r, httpd::Response& w, const store::Certificate* stored);
  // Every certificate by common name, EAB keys left sealed.
  Result<std::vector<store::Certificate>> listCertificates(const base::Context& ctx) const;
  // The page frame's user of the request's signed-in user.
  views::User requestUser(const httpd::Request& r);
  std::vector<views::HistoryRow> historyRows(const base::Context& ctx, std::string_view cert_id) const;
  // The task rows of one certificate, in ctx's UI language.
  std::vector<views::TaskRow> taskRows(const base::Context& ctx, std::string_view cert_id) const;
  // The task rows of every certificate, read without their configurations.
  certTaskRows tasksByCertificate(const base::Context& ctx) const;
  // Sets AgentCount and Tasks of each row, from a read of its own.
  void applyAgentCounts(const base::Context& ctx, std::vector<views::CertRow>& rows) const;
  // One entry per task row of each of certs (in their order, then the
  // task order), failed first, then pending, then ok; from read.
  std::vector<views::DashboardDeployment> dashboardDeployments(const base::Context& ctx,
                                                               const std::vector<store::Certificate>& certs,
                                                               const dashboardRead& read) const;
  // The dashboard's store rows, read on their own; failures logged as the
  // dashboard's answers need.
  dashboardRead readDashboard(const base::Context& ctx) const;
  // Its task rows, agents and, when counts, the agent counts, into out.
  void readDashboardTasks(const base::Context& ctx, dashboardRead& out, bool counts) const;
  // How an http-01 certificate is validated, in ctx's UI language; empty for other challenges.
  std::string httpValidationLabel(const base::Context& ctx, const store::Certificate& cert) const;
  // Every deployment type some agent reports; empty when none can be read.
  std::set<std::string> supportedDeployerTypes(const base::Context& ctx) const;
  // The agents offered when a task of type run by agent_id is edited.
  editAgents editAgentOptions(const base::Context& ctx, std::string_view type, std::string_view agent_id) const;
  // The view models of the detail page (operate: the reader may act on
  // failures), of the list's cards, and of the picker (nullopt for an
  // unknown certificate).
  views::CertDetail certDetail(const httpd::Request& r, const store::Certificate& cert, bool operate);
  Result<std::vector<views::ProjectGroup>> certificateGroups(const base::Context& ctx,
                                                            const std::vector<views::ProjectOption>& projects);
  std::optional<views::DeployPickerData> deployPickerData(const base::Context& ctx, std::string_view cert_id,
                                                          std::optional<views::DeployPreset> preset,
                                                          std::string_view edit_task_id) const;
  // The deploy picker of a certificate, for a new task or for edit_task_id.
  void renderDeployPicker(httpd::Response& w, httpd::Request& r, std::string_view cert_id,
                          std::optional<views::DeployPreset> preset, std::string_view edit_task_id);

  // Agent applications: the plan of the agent's stored report against the
  // managed certificates and the agent's tasks, and the deploy preset of one
  // application of it. Neither fails; see agentapps_internal.h.
  appPlans agentAppPlans(const base::Context& ctx, const store::Agent& agent,
                         const std::vector<store::DeploymentTask>& tasks) const;
  std::optional<views::DeployPreset> scanPreset(const base::Context& ctx, std::string_view agent_id,
                                                std::string_view app, std::string_view scan,
                                                const store::Certificate* cert) const;

  // For the agent pages, which still call them here: each hands the call to
  // the agent API's endpointAgent or to the agent programs' function of the
  // same name.
  std::optional<store::Agent> endpointAgent(httpd::Response& w, httpd::Request& r) const;
  std::filesystem::path agentBinDir() const;
  std::string localAgentProgram(const agentPlatform& p) const;
  Result<selfupdate::SignedManifest> signedRelease(const base::Context& ctx) const;
  signedProgram signedAgentProgram(const base::Context& ctx, const agentPlatform& p) const;
  Result<setupPackage> buildSetupPackage(const base::Context& ctx, std::string_view platform,
                                         const views::EnrollInfo& info) const;
  Result<std::string> newSetupLink(std::shared_ptr<const std::string> pkg, std::string file);
  // Sets the agent's restart, scan or update request from a page form.
  void agentCommand(httpd::Response& w, httpd::Request& r, std::string_view word);

  // The task {taskID} of the certificate {id}; nullopt after answering 404
  // when it cannot be read, does not exist or belongs to another certificate.
  std::optional<store::DeploymentTask> ownTask(httpd::Response& w, httpd::Request& r);
  // The network scan. The stored range lines (none without a settings
  // store or when the read fails), and whether a scan runs now.
  std::vector<std::string> scanRanges(const base::Context& ctx) const;
  bool scanBusy() const;
  // Starts a scan in the task group StartNetScan gave unless one runs (or
  // there is no scan store or no group yet); whether it started one.
  bool startScan(std::string_view actor);
  // One scan of the stored ranges with its storing, log and audit.
  void runScan(const base::Context& ctx, std::string_view actor);

  // Found certificates: the whole view from the store, with the reports'
  // digests and the managed certificates taken from caches that follow the
  // store's change signals (never fails; unreadable parts contribute nothing).
  views::FoundData foundCertificates(const base::Context& ctx) const;
  // Fills each row's deployment counts and service chips; a store read that
  // fails is logged and its part left out.
  void addAgentListData(const base::Context& ctx, std::vector<views::AgentRow>& rows) const;
  // The agent's row with its update state at the clock's now.
  views::AgentRow agentRowOf(const store::Agent& agent) const;
  // The agent runs on this server's host (see onServerHostOf).
  bool onServerHost(const store::Agent& agent) const;
  // Bulk setup: a new certificate for names from the template, checked as
  // the certificate form checks and audited ("no template" without one).
  Result<store::Certificate> createFromTemplate(const base::Context& ctx, const store::Certificate* tmpl,
                                                const std::vector<std::string>& names);
  // One bulk run over the chosen plan positions, storing as it goes.
  bulkResult bulkSetup(const base::Context& ctx, std::string_view agent_id, const std::vector<discover::App>& apps,
                       const store::Certificate* tmpl, const std::vector<appAction>& plans,
                       const std::vector<std::size_t>& chosen, std::vector<store::DeploymentTask> tasks);
  // The same view, shared: kept while its inputs stay equal.
  std::shared_ptr<const views::FoundData> foundView(const base::Context& ctx) const;
  // Fills the uses of cert that a deployment task serves; whether every
  // agent use (at least one) is served by a task whose last run did not fail.
  bool markDeployed(const base::Context& ctx, views::FoundCert& cert,
                    const std::vector<const discover::Suggestion*>& suggestions,
                    const std::map<std::string, std::vector<store::DeploymentTask>>& tasks,
                    const std::map<std::string, std::set<std::string>>& claimed) const;

  // Handlers of the agent API, in the order of its route table.
  void handleAgentRemoved(httpd::Request& r, httpd::Response& w);
  void handleAgentProgram(httpd::Request& r, httpd::Response& w);
  void handleAgentRelease(httpd::Request& r, httpd::Response& w);

  // Remote installation: the jobs for the agent list, newest first, and the
  // flash text of the install forms' redirect (empty when the query has
  // none) with whether it reports an error.
  std::vector<views::InstallJob> installJobs() const;
  std::pair<std::string, bool> agentsFlash(const httpd::Request& r) const;
  // Fills KnownHostKey from the stored key of the request's host and port and
  // sets RememberHostKey to store a changed one.
  void useKnownHostKey(const base::Context& ctx, remoteinstall::Spec& spec) const;

  // The enrolment facts for this request and signed-in user: the token and
  // the setup downloads only for the role "admin" exactly.
  views::EnrollInfo enrollInfo(const httpd::Request& r, const CurrentUser& user) const;
  // The seven download rows in platform order and the folder to name when
  // a program is missing (empty when none is).
  std::pair<std::vector<views::SetupDownload>, std::string> setupDownloadsIn(const base::Context& ctx) const;
  // The name under which agents reach the web interface with ordinary
  // certificate checks, for a request to host; nullopt when none.
  std::optional<std::string> publicWebName(const base::Context& ctx, std::string_view host) const;
  // Whether name resolves to host itself or to one of this host's addresses.
  bool pointsHere(const base::Context& ctx, std::string_view name, std::string_view host) const;
  const netscan::Resolver& resolver() const;

  // Agent maintenance: names, the signed release and automatic updates.
  void maintenancePass(const base::Context& ctx, base::Duration after, bool refreshRelease);
  void resolveAgentNames(const base::Context& ctx);
  // The reverse name of addr that begins with host and a dot, lower case
  // and without the trailing dot; empty when none.
  std::string ptrName(const base::Context& ctx, std::string_view addr, std::string_view host) const;
  void autoUpdateAgents(const base::Context& ctx, base::Duration after, std::string_view target, base::Time now);
  // Whether an update of agent is under way at now.
  bool updating(const store::Agent& agent, base::Time now) const;

  // Handlers of the public routes.
  void handleInfo(httpd::Request& r, httpd::Response& w);
  void handleAPINotFound(httpd::Request& r, httpd::Response& w);

  // Handlers of the web interface, in the order of the route table.
  void serveStatic(httpd::Request& r, httpd::Response& w);
  void handleLogo(httpd::Request& r, httpd::Response& w);
  void handleSetLang(httpd::Request& r, httpd::Response& w);
  void handleDashboard(httpd::Request& r, httpd::Response& w);
  void handleEvents(httpd::Request& r, httpd::Response& w);
  void handleCertificatesPage(httpd::Request& r, httpd::Response& w);
  void handleWizardPage(httpd::Request& r, httpd::Response& w);
  void handleFoundCertificates(httpd::Request& r, httpd::Response& w);
  void handleFoundBadge(httpd::Request& r, httpd::Response& w);
  void handleCertificateDetail(httpd::Request& r, httpd::Response& w);
  void handleCredentialsPage(httpd::Request& r, httpd::Response& w);
  void handleAgentsPage(httpd::Request& r, httpd::Response& w);
  void handleAgentDetail(httpd::Request& r, httpd::Response& w);
  void handleLocalCAPage(httpd::Request& r, httpd::Response& w);
  void handleLocalCADetail(httpd::Request& r, httpd::Response& w);
  void handleCADownload(httpd::Request& r, httpd::Response& w);
  void handleCreateCertificateForm(httpd::Request& r, httpd::Response& w);
  void handleImportPage(httpd::Request& r, httpd::Response& w);
  void handleReplacePage(httpd::Request& r, httpd::Response& w);
  void handleImportCACertsPage(httpd::Request& r, httpd::Response& w);
  void handleIssueForm(httpd::Request& r, httpd::Response& w);
  void handleIssue(httpd::Request& r, httpd::Response& w);
  void handleCheckNow(httpd::Request& r, httpd::Response& w);
  void handleScanRanges(httpd::Request& r, httpd::Response& w);
  void handleScanNow(httpd::Request& r, httpd::Response& w);
  void handleEditCertificatePage(httpd::Request& r, httpd::Response& w);
  void handleEditCertificateForm(httpd::Request& r, httpd::Response& w);
  void handleRenewForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteForm(httpd::Request& r, httpd::Response& w);
  void handleRevokeForm(httpd::Request& r, httpd::Response& w);
  void handleRevokeSupersededForm(httpd::Request& r, httpd::Response& w);
  void handleCRLSign(httpd::Request& r, httpd::Response& w);
  void handleDeployPickerPage(httpd::Request& r, httpd::Response& w);
  void handleAddTaskForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteTaskForm(httpd::Request& r, httpd::Response& w);
  void handleEditTaskPage(httpd::Request& r, httpd::Response& w);
  void handleUpdateTaskForm(httpd::Request& r, httpd::Response& w);
  void handleRedeployTask(httpd::Request& r, httpd::Response& w);
  void handleProblemReport(httpd::Request& r, httpd::Response& w);
  void handleScanAgentForm(httpd::Request& r, httpd::Response& w);
  void handleBulkSetup(httpd::Request& r, httpd::Response& w);
  void handleIgnoreApp(httpd::Request& r, httpd::Response& w);
  void handleProjectPage(httpd::Request& r, httpd::Response& w);
  void handleSaveProject(httpd::Request& r, httpd::Response& w);
  void handleDeleteProject(httpd::Request& r, httpd::Response& w);
  void handleAgentDeploy(httpd::Request& r, httpd::Response& w);
  void handleImportForm(httpd::Request& r, httpd::Response& w);
  void handleReplaceForm(httpd::Request& r, httpd::Response& w);
  void handleImportCACerts(httpd::Request& r, httpd::Response& w);
  void handleCreateCredentialForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteCredentialForm(httpd::Request& r, httpd::Response& w);
  void handleUpdateCredentialForm(httpd::Request& r, httpd::Response& w);
  void handleSaveCRL(httpd::Request& r, httpd::Response& w);
  void handleCheckCRL(httpd::Request& r, httpd::Response& w);
  void handleAgentInstall(httpd::Request& r, httpd::Response& w);
  void handleAgentInstallHostKey(httpd::Request& r, httpd::Response& w);
  void handleRenameAgentForm(httpd::Request& r, httpd::Response& w);
  void handleRestartAgentForm(httpd::Request& r, httpd::Response& w);
  void handleUpdateAgentForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteAgentForm(httpd::Request& r, httpd::Response& w);
  void handleRemoveAgentForm(httpd::Request& r, httpd::Response& w);
  void handleCancelRemoveForm(httpd::Request& r, httpd::Response& w);
  void handleAuditPage(httpd::Request& r, httpd::Response& w);
  void handleRootForm(httpd::Request& r, httpd::Response& w);
  void handleImportCAPage(httpd::Request& r, httpd::Response& w);
  void handleCreateRoot(httpd::Request& r, httpd::Response& w);
  void handleIntermediateForm(httpd::Request& r, httpd::Response& w);
  void handleCreateIntermediate(httpd::Request& r, httpd::Response& w);
  void handleDeleteCA(httpd::Request& r, httpd::Response& w);
  void handleConfigPage(httpd::Request& r, httpd::Response& w);
  void handleConfigSave(httpd::Request& r, httpd::Response& w);
  void handleConfigTestProxy(httpd::Request& r, httpd::Response& w);
  void handleConfigRestart(httpd::Request& r, httpd::Response& w);
  void handleConfigBack(httpd::Request& r, httpd::Response& w);
  void handleUpdateStatus(httpd::Request& r, httpd::Response& w);
  void handleUpdateCheck(httpd::Request& r, httpd::Response& w);
  void handleUpdateApply(httpd::Request& r, httpd::Response& w);
  void handleNextMajorDismiss(httpd::Request& r, httpd::Response& w);
  void handleImportCA(httpd::Request& r, httpd::Response& w);

  // Handlers of the management API.
  void handleCreateCertificate(httpd::Request& r, httpd::Response& w);
  void handleListCertificates(httpd::Request& r, httpd::Response& w);
  void handleGetCertificate(httpd::Request& r, httpd::Response& w);
  void handleDeleteCertificate(httpd::Request& r, httpd::Response& w);
  void handleRenewCertificate(httpd::Request& r, httpd::Response& w);
  void handleRevokeCertificate(httpd::Request& r, httpd::Response& w);
  void handleSetCertificateProject(httpd::Request& r, httpd::Response& w);
  void handleListProjects(httpd::Request& r, httpd::Response& w);
  void handleCreateProject(httpd::Request& r, httpd::Response& w);
  void handleGetProject(httpd::Request& r, httpd::Response& w);
  void handleUpdateProject(httpd::Request& r, httpd::Response& w);
  void handleDeleteProjectAPI(httpd::Request& r, httpd::Response& w);
  // Answers "unavailable" and returns false when there is no project store.
  bool projectsAvailable(httpd::Response& w) const;
  // Certificates per project ID from one aggregate read; all zero (empty)
  // when the read fails, which is logged.
  std::map<std::string, std::int64_t, std::less<>> projectCertCounts(const base::Context& ctx) const;

  // Shared by dashboard requests that overlap between two writes.
  std::unique_ptr<sharedRead<dashboardRead>> dashboardReads_;
  crypto::Cipher* cipher_ = nullptr;
  localca::Issuer* localCA_ = nullptr;
  crlserver::Service* crl_ = nullptr;
  base::Secret token_;
  base::Secret enrollToken_;
  std::string agentListenAddr_;
  std::string tlsCertFile_;
  std::string httpAddr_;
  agentchallenge::Broker* challenges_ = nullptr;
  agentca::CA* agentCA_ = nullptr;
  selfupdate::Updates* updates_ = nullptr;
  // The agent programs, setup packages and setup links.
  std::unique_ptr<agentPrograms> programs_;
  // Agents' report digests and the managed certificates with their
  // thumbprints, kept between requests of the found view.
  std::shared_ptr<reportCache> reports_;
  std::shared_ptr<managedCache> managedView_;
  std::shared_ptr<foundViewCache> foundViews_;
  std::string program_ = "quorvane-server";
  struct {
    std::string DataDir;
    std::string RenewInterval;
  } settingsInfo_;
  base::Time startedAt_;
  const netscan::Resolver* resolver_ = nullptr;
  std::unique_ptr<webNameVerifier> webNames_;
  mutable base::Mutex scanMu_;
  bool scanRunning_ QV_GUARDED_BY(scanMu_) = false;
  // The server's context and task group, from StartNetScan.
  base::Context scanCtx_ QV_GUARDED_BY(scanMu_) = base::Context::Background();
  base::TaskGroup* scanTasks_ QV_GUARDED_BY(scanMu_) = nullptr;
  // The scan itself; tests put one of their own in its place.
  std::function<netscan::ScanResult(const base::Context&, const std::vector<std::string>&)> scanner_;
  httpd::Handler static_;
  // The local CA and administration operations; absentAdminServices until a local CA provides them.
  std::unique_ptr<AdminServices> admin_;
  std::unique_ptr<SignIn> signIn_;
  std::unique_ptr<Deployments> deployments_;
  std::unique_ptr<Admin> adminPages_;
  std::unique_ptr<AgentAPI> agentAPI_;
  // Declared last so it is destroyed first: an unbound runner joins its
  // jobs, which use the members above.
  std::unique_ptr<remoteinstall::Runner> installs_;
};

// Builds the server from the options: the options' logger (else one to
// standard error), a fresh registry of the built-in deployment targets, the
// event hub. Starts nothing and touches no store; never fails.
std::unique_ptr<Server> NewServer(ServerOptions options);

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
