#pragma once

// The agent pages: the list and detail, found applications and their
// caches, bulk setup, removal, upkeep, enrolment facts, remote installation
// and the network scan.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "httpd/handler.h"
#include "netscan/netscan.h"
#include "web/core/wing.h"

namespace quorvane {
namespace agentca {
class CA;
}
namespace base {
class TaskGroup;
}
namespace deploy {
class Registry;
}
namespace discover {
struct App;
struct Report;
struct Suggestion;
}  // namespace discover
namespace remoteinstall {
struct Spec;
class Runner;
}  // namespace remoteinstall
namespace selfupdate {
class Updates;
}
namespace store {
struct Agent;
struct Certificate;
struct DeploymentTask;
}  // namespace store
namespace web::views {
struct AgentRow;
struct DeployPreset;
struct EnrollInfo;
struct FoundCert;
struct FoundData;
struct InstallJob;
struct SetupDownload;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

class CertPages;
class webNameVerifier;
class reportCache;
class managedCache;
class foundViewCache;
class planCache;
class planCertCache;
class planReportCache;
struct agentPlatform;
struct appAction;
struct appPlans;
struct bulkResult;

// A setup package: the agent program with its configuration appended.
struct setupFile {
  std::shared_ptr<const std::string> Bytes;
  std::string File;  // "quorvane-agent-setup-<platform>", ".exe" on Windows
};

// What the agent pages take from the agent programs and setup links that
// the agent API keeps; each is set.
struct agentProgramHooks {
  // Keeps the signed release beside the programs in step with the server's.
  std::function<void(const base::Context& ctx)> refreshRelease;
  // Whether the platform's program is cached or beside the server program.
  std::function<bool(const agentPlatform& p)> hasLocalProgram;
  // The folder the agent programs are kept in.
  std::function<std::filesystem::path()> programFolder;
  // The setup package of platform for info, with the setup package's errors.
  std::function<Result<setupFile>(const base::Context& ctx, std::string_view platform,
                                  const views::EnrollInfo& info)>
      buildSetupPackage;
  // A one-time setup link's token for pkg served as file.
  std::function<Result<std::string>(std::shared_ptr<const std::string> pkg, std::string file)> newSetupLink;
};

// What the agent pages are built with besides the shared dependencies; the
// pointers are borrowed and may be null for an absent service.
struct agentPagesOptions {
  CertPages* certs = nullptr;
  // The deployment targets, which check the tasks bulk setup makes.
  deploy::Registry* deployers = nullptr;
  base::Secret enrollToken;
  agentca::CA* agentCA = nullptr;
  selfupdate::Updates* updates = nullptr;
  // Answers the name lookups; absent: the system's, each bounded in time.
  const netscan::Resolver* resolver = nullptr;
  std::string agentListenAddr;
  std::string tlsCertFile;
  std::string httpAddr;
  // This server's version is in a release; a development build never marks
  // or updates agents.
  bool release = false;
  agentProgramHooks programs;
};

// Its state is the found caches, the network scan and the remote
// installations. Thread-safe.
class AgentPages final : public core::Wing {
 public:
  // options.certs and options.deployers must be set and outlive this object.
  AgentPages(core::Deps& deps, agentPagesOptions options);
  ~AgentPages();

  // The agents' upkeep loop, the network scan's task group and the remote
  // installations' task group; each ends with ctx.
  void StartAgentMaintenance(const base::Context& ctx, base::TaskGroup& tasks, base::Duration autoUpdateDelay);
  void StartNetScan(const base::Context& ctx, base::TaskGroup& tasks);
  void StartRemoteInstalls(const base::Context& ctx, base::TaskGroup& tasks);

  // Handlers of the web interface, in the order of the route table.
  void handleFoundCertificates(httpd::Request& r, httpd::Response& w);
  void handleFoundBadge(httpd::Request& r, httpd::Response& w);
  void handleAgentsPage(httpd::Request& r, httpd::Response& w);
  void handleAgentDetail(httpd::Request& r, httpd::Response& w);
  void handleScanRanges(httpd::Request& r, httpd::Response& w);
  void handleScanNow(httpd::Request& r, httpd::Response& w);
  void handleScanAgentForm(httpd::Request& r, httpd::Response& w);
  void handleBulkSetup(httpd::Request& r, httpd::Response& w);
  void handleIgnoreApp(httpd::Request& r, httpd::Response& w);
  void handleAgentDeploy(httpd::Request& r, httpd::Response& w);
  void handleAgentCertOptions(httpd::Request& r, httpd::Response& w);
  void handleAgentInstall(httpd::Request& r, httpd::Response& w);
  void handleAgentInstallHostKey(httpd::Request& r, httpd::Response& w);
  void handleRenameAgentForm(httpd::Request& r, httpd::Response& w);
  void handleRestartAgentForm(httpd::Request& r, httpd::Response& w);
  void handleUpdateAgentForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteAgentForm(httpd::Request& r, httpd::Response& w);
  void handleRemoveAgentForm(httpd::Request& r, httpd::Response& w);
  void handleCancelRemoveForm(httpd::Request& r, httpd::Response& w);

  // Agent applications: the plan of the agent's stored report against the
  // managed certificates and the agent's tasks, and the deploy preset of one
  // application of it. Neither fails; see agentapps_internal.h. The decoded
  // report and the certificates' names come from caches that follow the
  // store's change signals; the hidden keys are read on every call, and a
  // plan made from equal inputs before is handed out again, shared: a plan
  // never changes once built, so a caller copies what it would change.
  // Never null.
  std::shared_ptr<const appPlans> agentAppPlans(const base::Context& ctx, const store::Agent& agent,
                                                const std::vector<store::DeploymentTask>& tasks) const;
  // Hands the report an upload stored, as the upload decoded it, to the
  // plans' kept reports, so that the next view of a recently viewed agent
  // decodes nothing; at and rev as SetInventory answered them, bytes the
  // length of the stored text.
  void reportStored(std::string_view agent_id, base::Time at, std::int64_t rev, std::size_t bytes,
                    discover::Report report);
  std::optional<views::DeployPreset> scanPreset(const base::Context& ctx, std::string_view agent_id,
                                                std::string_view app, std::string_view scan,
                                                const store::Certificate* cert) const;

  // Found certificates: the whole view from the store, with the reports'
  // digests and the managed certificates taken from caches that follow the
  // store's change signals (never fails; unreadable parts contribute nothing),
  // and the same view shared, kept while its inputs stay equal.
  views::FoundData foundCertificates(const base::Context& ctx) const;
  std::shared_ptr<const views::FoundData> foundView(const base::Context& ctx) const;

  // Whether a network scan runs now.
  bool scanBusy() const;
  // Starts a scan in the task group StartNetScan gave unless one runs (or
  // there is no scan store or no group yet); whether it started one.
  bool startScan(std::string_view actor);
  // One scan of the stored ranges with its storing, log and audit.
  void runScan(const base::Context& ctx, std::string_view actor);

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

  // One pass of the agents' upkeep: the signed release when refreshRelease,
  // names, and automatic updates after after.
  void maintenancePass(const base::Context& ctx, base::Duration after, bool refreshRelease);
  // Whether an update of agent is under way at now.
  bool updating(const store::Agent& agent, base::Time now) const;

  // Test hooks: the check of the web certificate's names, and the scan
  // itself.
  void SetWebNameVerifierForTest(std::unique_ptr<webNameVerifier> verifier);
  void SetScannerForTest(
      std::function<netscan::ScanResult(const base::Context&, const std::vector<std::string>&)> scanner);

 private:
  // Sets the agent's restart, scan or update request from a page form.
  void agentCommand(httpd::Response& w, httpd::Request& r, std::string_view word);
  // The agent the request's path value "id" names; nullopt once it has
  // answered: 500 when the store fails, the not-found page for none.
  std::optional<store::Agent> pathAgent(httpd::Response& w, httpd::Request& r);
  // The certificate a picker names: its ID when the certificate exists and
  // the typed text is empty or its common name, else the first certificate
  // whose common name is the typed text (letter case aside); "" for none.
  std::string pickedCert(const base::Context& ctx, std::string_view id, std::string_view typed) const;

  // The stored range lines of the network scan (none without a settings
  // store or when the read fails).
  std::vector<std::string> scanRanges(const base::Context& ctx) const;

  // Fills each row's deployment counts and service chips; a store read that
  // fails is logged and its part left out.
  void addAgentListData(const base::Context& ctx, std::vector<views::AgentRow>& rows) const;
  // The agent's row with its update state at the clock's now.
  views::AgentRow agentRowOf(const store::Agent& agent) const;
  // The agent runs on this server's host (see onServerHostOf).
  bool onServerHost(const store::Agent& agent) const;
  // Bulk setup: a new certificate for names from the template, prepared
  // and stored with its audit entry as every way in stores one
  // (CertPages::prepareCertificate; "no template" without one).
  Result<store::Certificate> createFromTemplate(const base::Context& ctx, const store::Certificate* tmpl,
                                                const std::vector<std::string>& names);
  // One bulk run over the chosen plan positions, storing as it goes.
  bulkResult bulkSetup(const base::Context& ctx, std::string_view agent_id, const std::vector<discover::App>& apps,
                       const store::Certificate* tmpl, const std::vector<appAction>& plans,
                       const std::vector<std::size_t>& chosen, std::vector<store::DeploymentTask> tasks);
  // Fills the uses of cert that a deployment task serves; whether every
  // agent use (at least one) is served by a task whose last run did not fail.
  bool markDeployed(const base::Context& ctx, views::FoundCert& cert,
                    const std::vector<const discover::Suggestion*>& suggestions,
                    const std::map<std::string, std::vector<store::DeploymentTask>>& tasks,
                    const std::map<std::string, std::set<std::string>>& claimed) const;

  // The seven download rows in platform order and the folder to name when
  // a program is missing (empty when none is).
  std::pair<std::vector<views::SetupDownload>, std::string> setupDownloadsIn(const base::Context& ctx) const;
  // The name under which agents reach the web interface with ordinary
  // certificate checks, for a request to host; nullopt when none.
  std::optional<std::string> publicWebName(const base::Context& ctx, std::string_view host) const;
  // Whether name resolves to host itself or to one of this host's addresses.
  bool pointsHere(const base::Context& ctx, std::string_view name, std::string_view host) const;
  const netscan::Resolver& resolver() const;

  void resolveAgentNames(const base::Context& ctx);
  // The reverse name of addr that begins with host and a dot, lower case
  // and without the trailing dot; empty when none.
  std::string ptrName(const base::Context& ctx, std::string_view addr, std::string_view host) const;
  void autoUpdateAgents(const base::Context& ctx, base::Duration after, std::string_view target, base::Time now);

  CertPages& certs_;
  deploy::Registry& deployers_;
  base::Secret enrollToken_;
  agentca::CA* agentCA_ = nullptr;
  selfupdate::Updates* updates_ = nullptr;
  const netscan::Resolver* resolver_ = nullptr;
  std::string agentListenAddr_;
  std::string tlsCertFile_;
  std::string httpAddr_;
  bool release_ = false;
  agentProgramHooks programs_;
  std::unique_ptr<webNameVerifier> webNames_;
  // Agents' report digests and the managed certificates with their
  // thumbprints, kept between requests of the found view.
  std::shared_ptr<reportCache> reports_;
  std::shared_ptr<managedCache> managedView_;
  std::shared_ptr<foundViewCache> foundViews_;
  // The certificates and agents' decoded reports the application plans
  // match, and the plans themselves, kept between page views.
  std::shared_ptr<planCertCache> planCerts_;
  std::shared_ptr<planReportCache> planReports_;
  std::shared_ptr<planCache> plans_;
  mutable base::Mutex scanMu_;
  bool scanRunning_ QV_GUARDED_BY(scanMu_) = false;
  // The server's context and task group, from StartNetScan.
  base::Context scanCtx_ QV_GUARDED_BY(scanMu_) = base::Context::Background();
  base::TaskGroup* scanTasks_ QV_GUARDED_BY(scanMu_) = nullptr;
  // The scan itself; tests put one of their own in its place.
  std::function<netscan::ScanResult(const base::Context&, const std::vector<std::string>&)> scanner_;
  // Declared last so it is destroyed first: an unbound runner joins its
  // jobs, which use the members above.
  std::unique_ptr<remoteinstall::Runner> installs_;
};

}  // namespace quorvane::web
