#include "web/server.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "deploy/deployer.h"
#include "discover/report.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "logging/logging.h"
#include "scheduler/scheduler.h"
#include "store/repos.h"
#include "store/session_repo.h"
#include "web/admin/admin.h"
#include "web/admin/audit_log.h"
#include "web/admin/notification_pages.h"
#include "web/admin/update_panel.h"
#include "web/core/admin_services.h"
#include "web/agentapi/agentapi.h"
#include "web/agentapi/programs.h"
#include "web/agents/agentapps.h"
#include "web/agents/agentinstall.h"
#include "web/agents/agentpages.h"
#include "web/agents/foundpages.h"
#include "web/ca/ca.h"
#include "web/certs/certpages.h"
#include "web/certs/credentials.h"
#include "web/certs/dashboard.h"
#include "web/certs/deploy_tasks.h"
#include "web/certs/projects.h"
#include "web/core/core.h"
#include "web/deployments/deployments.h"
#include "web/signin/signin.h"
#include "web/views/credentials.h"
#include "web/views/frame.h"
#include "web/views/layout.h"
#include "web/views/localca.h"

namespace quorvane::web {

Server::Server()
    : core::Wing(ServerDeps::deps), admin_(absentAdminServices()) {
  deps_.events = std::make_shared<eventHub>();
  deps_.account = std::make_shared<core::Account>();
}

Server::~Server() = default;

void ServerOptions::UseRepos(store::Repos& repos) {
  certs = &repos.certs;
  sessions = &repos.sessions;
  history = &repos.history;
  audit = &repos.audit;
  dnsCreds = &repos.dnsCreds;
  projects = &repos.projects;
  channels = &repos.channels;
  rules = &repos.rules;
  accounts = &repos.accounts;
  tasks = &repos.tasks;
  agents = &repos.agents;
  scans = &repos.scans;
  settings = &repos.settings;
  db = &repos.db;
}

// NewServer's parts, in the order it calls them: the shared dependencies,
// then the wings, each built on those before it.
struct serverAssembly {
  static void takeOptions(Server& s, ServerOptions& options);
  static void buildSignInAndAdmin(Server& s, ServerOptions& options);
  static void buildAgentAPI(Server& s, ServerOptions& options);
  static void buildCertAndCAPages(Server& s, ServerOptions& options);
  static void buildAgentPages(Server& s, ServerOptions& options);
};

void serverAssembly::takeOptions(Server& s, ServerOptions& options) {
  s.deps_.logger = options.logger ? std::move(options.logger) : logging::New("info", "text");
  static_cast<core::Stores&>(s.deps_) = options;
  s.cipher_ = options.cipher;
  s.localCA_ = options.localCA;
  if (options.localCA != nullptr && options.localCAs != nullptr) {
    s.admin_ = localCAServices(s.deps_, options.db, *options.localCAs, options.localCA, options.crl);
  }
  s.problems_ = std::make_unique<problemReports>(
      s.deps_, problemSettings{.Endpoint = std::move(options.problemEndpoint), .Deadline = options.problemDeadline});
  s.admin_ = withProblemDialogs(std::move(s.admin_), *s.problems_);
  s.crl_ = options.crl;
  s.token_ = std::move(options.token);
  s.enrollToken_ = std::move(options.enrollToken);
  s.deps_.scheduler = options.scheduler;
  s.challenges_ = options.challenges;
  s.agentCA_ = options.agentCA;
  s.updates_ = options.updates;
  s.deps_.updates = options.updates;
  s.program_ = std::move(options.program);
  s.deps_.version = std::move(options.version);
  s.settingsInfo_.DataDir = std::move(options.DataDir);
  s.settingsInfo_.RenewInterval = std::move(options.RenewInterval);
  s.tlsCertFile_ = std::move(options.tlsCertFile);
  s.httpAddr_ = std::move(options.httpAddr);
  s.deps_.account->auth = std::move(options.auth);
  s.deps_.clock = &base::RealClock::Get();
  s.startedAt_ = s.deps_.clock->Now();
}

void serverAssembly::buildSignInAndAdmin(Server& s, ServerOptions& options) {
  s.static_ = staticHandler();
  s.notFound_ = pageHeaders(PageCache::NoStore, [server = &s](httpd::Request& r, httpd::Response& w) {
    server->handleNotFound(r, w);
  });
  s.signIn_ = std::make_unique<SignIn>(s.deps_, s.cipher_, s.httpAddr_, std::move(options.ldap));
  s.deployments_ = std::make_unique<Deployments>(s.deps_, s.cipher_, options.notifier, s.admin_.get());
  s.adminPages_ = std::make_unique<Admin>(
      s.deps_, *s.signIn_, *s.deployments_,
      Admin::Inputs{.Cipher = s.cipher_,
                    .DNS = options.dns,
                    .Config = std::move(options.config),
                    .TLSCertFile = s.tlsCertFile_,
                    .TLSKeyFile = std::move(options.tlsKeyFile),
                    .ListCertificates = [server = &s](const base::Context& ctx) {
                      return server->listCertificates(ctx);
                    },
                    .CRLSettings = [server = &s](const base::Context& ctx) {
                      return server->caPages_->crlSettings(ctx, "");
                    },
                    .Problems = s.problems_.get()});
  s.notifications_ = std::make_unique<NotificationPages>(
      s.deps_, s.cipher_, options.notifier,
      [server = &s](httpd::Request& r, httpd::Response& w) { server->notFound_(r, w); });
  s.auditLog_ = std::make_unique<AuditLog>(s.deps_);
  s.updatePanel_ = std::make_unique<UpdatePanel>(s.deps_);
}

void serverAssembly::buildAgentAPI(Server& s, ServerOptions& options) {
  s.programs_ = std::make_unique<agentPrograms>(s.deps_, s.updates_, s.settingsInfo_.DataDir);
  s.agentAPI_ = std::make_unique<AgentAPI>(
      s.deps_, *s.deployments_, *s.programs_,
      AgentAPI::Inputs{.EnrollToken = &s.enrollToken_,
                       .AgentCA = s.agentCA_,
                       .Challenges = s.challenges_,
                       .Renewals = options.renewals,
                       .EnrollInfo = [server = &s](const httpd::Request& r, const CurrentUser& user) {
                         return server->enrollInfo(r, user);
                       },
                       .ReportStored = [server = &s](std::string_view agent_id, base::Time at, std::int64_t rev,
                                                          std::size_t bytes, discover::Report report) {
                         server->agentApps_->reportStored(agent_id, at, rev, bytes, std::move(report));
                       }});
}

void serverAssembly::buildCertAndCAPages(Server& s, ServerOptions& options) {
  s.dashboard_ = std::make_unique<Dashboard>(s.deps_, options.db);
  s.credentials_ = std::make_unique<Credentials>(s.deps_, s.cipher_);
  s.projects_ = std::make_unique<Projects>(s.deps_, *s.credentials_);
  s.certPages_ = std::make_unique<CertPages>(
      s.deps_, *s.credentials_, s.cipher_, s.challenges_, s.admin_.get(), *s.deployments_, s.httpAddr_);
  s.deployTasks_ = std::make_unique<DeployTasks>(
      s.deps_, *s.deployments_,
      [srv = &s](const base::Context& ctx, std::string_view agent_id, std::string_view app, std::string_view scan,
                      const store::Certificate* cert) {
        return srv->agentApps_->scanPreset(ctx, agent_id, app, scan, cert);
      });
  s.caPages_ = std::make_unique<CA>(
      s.deps_, CA::Inputs{.Issuer = options.localCA,
                           .CAs = options.localCAs,
                           .DB = options.db,
                           .Cipher = s.cipher_,
                           .Admin = s.admin_.get(),
                           .Projects = [srv = &s](const base::Context& ctx) {
                             return srv->certPages_->projectOptions(ctx);
                           },
                           .Certs = s.certPages_.get(),
                           .CRL = options.crl,
                           .RenderCRLSettings = [srv = &s](httpd::Request& r, httpd::Response& w,
                                                                views::CRLSettings crl) {
                             srv->adminPages_->renderCRLSettings(r, w, std::move(crl));
                           }});
}

void serverAssembly::buildAgentPages(Server& s, ServerOptions& options) {
  agentPrograms* programs = s.programs_.get();
  agentProgramHooks hooks{
      .refreshRelease = [programs](const base::Context& ctx) { (void)programs->signedRelease(ctx); },
      .hasLocalProgram = [programs](const agentPlatform& p) { return !programs->localAgentProgram(p).empty(); },
      .programFolder = [programs] { return programs->agentBinDir(); },
      .buildSetupPackage = [programs](const base::Context& ctx, std::string_view platform,
                                      const views::EnrollInfo& info) -> Result<setupFile> {
        QV_ASSIGN_OR_RETURN(setupPackage built, programs->buildSetupPackage(ctx, platform, info));
        return setupFile{.Bytes = std::move(built.Bytes), .File = std::move(built.File)};
      },
      .newSetupLink = [programs](std::shared_ptr<const std::string> pkg, std::string file) {
        return programs->newSetupLink(std::move(pkg), std::move(file));
      },
  };
  const agentCaches caches = newAgentCaches();
  s.foundPages_ = std::make_unique<FoundPages>(s.deps_, caches.reports);
  s.agentApps_ = std::make_unique<AgentApps>(s.deps_, *s.certPages_, s.deployments_->Deployers(), caches.planCerts);
  s.agentInstall_ = std::make_unique<AgentInstall>(
      s.deps_, AgentInstall::Inputs{.EnrollInfo = [server = &s](const httpd::Request& r, const CurrentUser& user) {
                                      return server->enrollInfo(r, user);
                                    },
                                    .BuildSetupPackage = hooks.buildSetupPackage,
                                    .NewSetupLink = hooks.newSetupLink});
  agentPagesOptions agents{
      .apps = s.agentApps_.get(),
      .install = s.agentInstall_.get(),
      .enrollToken = s.enrollToken_.Clone(),
      .agentCA = s.agentCA_,
      .updates = s.updates_,
      .resolver = options.resolver,
      .agentListenAddr = std::move(options.agentListenAddr),
      .tlsCertFile = s.tlsCertFile_,
      .httpAddr = s.httpAddr_,
      .release = releaseVersion(s.deps_.version),
      .programs = hooks,
      .caches = caches};
  s.agentPages_ = std::make_unique<AgentPages>(s.deps_, std::move(agents));
}

std::unique_ptr<Server> NewServer(ServerOptions options) {
  std::unique_ptr<Server> s(new Server());
  serverAssembly::takeOptions(*s, options);
  serverAssembly::buildSignInAndAdmin(*s, options);
  serverAssembly::buildAgentAPI(*s, options);
  serverAssembly::buildCertAndCAPages(*s, options);
  serverAssembly::buildAgentPages(*s, options);
  return s;
}

bool Server::SetupPending() const { return signIn_->setupPending(); }

bool Server::LegacyDefaultPassword() const { return signIn_->legacyDefaultPassword(); }

SignIn& Server::signIn() { return *signIn_; }

deploy::Registry& Server::Deployers() { return deployments_->Deployers(); }

Deployments& Server::deployments() { return *deployments_; }

CertPages& Server::certPages() { return *certPages_; }

Dashboard& Server::dashboard() { return *dashboard_; }

Credentials& Server::credentials() { return *credentials_; }

Projects& Server::projects() { return *projects_; }

DeployTasks& Server::deployTasks() { return *deployTasks_; }

Result<std::vector<store::Certificate>> Server::listCertificates(const base::Context& ctx) const {
  return certPages_->listCertificates(ctx);
}

AgentPages& Server::agentPages() { return *agentPages_; }

FoundPages& Server::foundPages() { return *foundPages_; }

AgentApps& Server::agentApps() { return *agentApps_; }

AgentInstall& Server::agentInstall() { return *agentInstall_; }

void Server::StartAgentMaintenance(const base::Context& ctx, base::TaskGroup& tasks, base::Duration autoUpdateDelay) {
  agentPages_->StartAgentMaintenance(ctx, tasks, autoUpdateDelay);
}

void Server::StartNetScan(const base::Context& ctx, base::TaskGroup& tasks) { foundPages_->StartNetScan(ctx, tasks); }

void Server::StartRemoteInstalls(const base::Context& ctx, base::TaskGroup& tasks) {
  agentInstall_->StartRemoteInstalls(ctx, tasks);
}

views::EnrollInfo Server::enrollInfo(const httpd::Request& r, const CurrentUser& user) const {
  return agentPages_->enrollInfo(r, user);
}

Admin& Server::admin() { return *adminPages_; }

NotificationPages& Server::notifications() { return *notifications_; }

AuditLog& Server::auditLog() { return *auditLog_; }

UpdatePanel& Server::updatePanel() { return *updatePanel_; }

AgentAPI& Server::agentAPI() { return *agentAPI_; }

CA& Server::localCAPages() { return *caPages_; }

void Server::StartServerTasks(const base::Context& ctx, base::TaskGroup& tasks, base::Duration interval) {
  deployments_->StartServerTasks(ctx, tasks, interval);
}

void Server::StartEvents(const base::Context& ctx, base::TaskGroup& tasks) {
  deps_.events->start(ctx, tasks);
}

void Server::RunServerTasks(const base::Context& ctx) { deployments_->RunServerTasks(ctx); }

void Server::SetClockForTest(const base::Clock& clock) { deps_.clock = &clock; }

core::Deps& Server::DepsForTest() { return deps_; }

void Server::SetUpdatesForTest(selfupdate::Updates* updates) {
  updates_ = updates;
  deps_.updates = updates;
  programs_->SetUpdatesForTest(updates);
}

void Server::SetAdminServicesForTest(std::unique_ptr<AdminServices> admin) {
  admin_ = std::move(admin);
  deployments_->SetAdminServicesForTest(admin_.get());
  certPages_->SetAdminServicesForTest(admin_.get());
  caPages_->SetAdminServicesForTest(admin_.get());
}

void Server::serveStatic(httpd::Request& r, httpd::Response& w) { static_(r, w); }

void Server::handleSetLang(httpd::Request& r, httpd::Response& w) {
  std::string lang = i18n::Normalize(r.PathValue("code"));
  if (!lang.empty()) {
    bool secure = false;
    {
      std::shared_lock lock(deps_.account->mu);
      secure = deps_.account->auth.Secure;
    }
    w.SetCookie({.Name = std::string(kLangCookie),
                 .Value = lang,
                 .Path = "/",
                 .MaxAge = kLangCookieMaxAge,
                 .Secure = secure,
                 .HttpOnly = true,
                 .SameSite = httpd::SameSiteMode::Lax});
  }
  httpd::Redirect(r, w, localReturnPath(r), 303);
}

void Server::handleInfo(httpd::Request&, httpd::Response& w) {
  writeJSON(w, 200, nlohmann::ordered_json{{"name", "Quorvane"}, {"version", deps_.version}});
}

views::User Server::ViewUserForTest(std::string_view username, std::string_view role, std::string_view csrf) {
  return viewUser(base::Context::Background(), username, role, csrf);
}

void Server::PublishForTest(std::string_view event) { deps_.events->publish(event); }

bool Server::WaitEventClientsForTest(std::size_t n, std::chrono::milliseconds timeout) const {
  return deps_.events->waitClients(n, timeout);
}

void Server::handleNotFound(httpd::Request& r, httpd::Response& w) { pageNotFound(r, w); }

void Server::handleEvents(httpd::Request&, httpd::Response& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // Eight events wait for a stream, and one write more may be on its way,
  // as a handler holds the event it is writing: the connected comment takes
  // that place, so a stream stalled from its start still keeps eight.
  auto stream = w.StartStream({.MaxPending = eventHub::kQueue + 1});
  // Written before the stream joins the hub, so it always comes first.
  stream->Write(": connected\n\n");
  if (deps_.events) deps_.events->subscribe(stream);
  // The handler returns now: the stream holds no worker while it waits.
}

void Server::handleCheckNow(httpd::Request& r, httpd::Response& w) {
  if (deps_.scheduler != nullptr) deps_.scheduler->Wake();
  recordAudit(r.Context(), "renewal_check", "", "");
  httpd::Redirect(r, w, withNotice(localReferer(r), "checked"), 303);
}

httpd::Handler Server::requireToken(httpd::Handler next) { return requireBearerToken(token_, std::move(next)); }

}  // namespace quorvane::web
