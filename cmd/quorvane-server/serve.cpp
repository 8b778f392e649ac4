#include "serve.h"

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "acme/http_challenge_server.h"
#include "agent_port.h"
#include "agentca/ca.h"
#include "agentchallenge/broker.h"
#include "auth/ldap.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "base/wake.h"
#include "callbacks.h"
#include "cipher.h"
#include "config/settings.h"
#include "config_deps.h"
#include "console.h"
#include "crlserver/firewall.h"
#include "crlserver/service.h"
#include "deploy/self_deployer.h"
#include "deploy/staging.h"
#include "first_run.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "localca/issuer.h"
#include "logging/logging.h"
#include "netproxy/proxy.h"
#include "notify/dispatcher.h"
#include "notify/status.h"
#include "resolvers/resolvers.h"
#include "scheduler/renewer.h"
#include "scheduler/scheduler.h"
#include "problemreport/problemreport.h"
#include "selfupdate/manager.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/window.h"
#include "startcheck/startcheck.h"
#include "store/conventions.h"
#include "store/db.h"
#include "store/repos.h"
#include "tui/log_buffer.h"
#include "version/version.h"
#include "web/server.h"
#include "web_cert.h"
#include "proxy.h"

namespace quorvane::servercmd {
namespace {

constexpr auto kStartStepLimit = std::chrono::seconds(30);
constexpr auto kShutdownLimit = std::chrono::seconds(15);
constexpr auto kHeaderLimit = std::chrono::seconds(10);

// The HTTP-01 challenge server as the revocation-list listener mounts it.
class challengeMount final : public crlserver::Challenges {
 public:
  explicit challengeMount(const acme::HTTPChallengeServer& s) : port_(s.Port()), handler_(s.Handler()) {}
  httpd::Handler Handler() const override { return handler_; }
  std::string Port() const override { return port_; }

 private:
  std::string port_;
  httpd::Handler handler_;
};

// What the terminal console sees the server through.
struct consoleAdapters {
  std::unique_ptr<localAPI> api;
  std::unique_ptr<localServiceManager> service;
  std::unique_ptr<localSystem> system;
  std::unique_ptr<localListen> listen;
  std::unique_ptr<localSettings> settings;
  localDNSConfig* dns = nullptr;
  std::shared_ptr<tui::LogBuffer> logs;
};

// Blocks until the operator closes the console or the run's context ends.
Result<void> runConsole(const base::Context& ctx, const consoleAdapters& c, std::string webURL, noticeFunc notice) {
  return tui::Run(ctx, tui::RunArgs{.api = c.api.get(),
                                    .svc = c.service.get(),
                                    .system = c.system.get(),
                                    .logs = c.logs,
                                    .dns = c.dns,
                                    .settings = c.settings.get(),
                                    .webURL = std::move(webURL),
                                    .listen = c.listen.get(),
                                    .notice = "",
                                    .noticeFunc = std::move(notice)});
}

// Everything one run builds. Whatever way the run ends, the destructor
// cancels the run's context, closes every listener and its connections,
// joins every task and stops the notifier before the database closes, so
// nothing touches a closed database. Members are declared in build order
// and destroyed in reverse.
struct run {
  explicit run(const base::Context& parent) : run(base::WithCancel(parent)) {}
  explicit run(std::pair<base::Context, base::CancelFunc> c) : ctx(std::move(c.first)), cancelRun(std::move(c.second)) {}
  ~run() { stop(); }
  run(const run&) = delete;
  run& operator=(const run&) = delete;

  void stop() {
    cancelRun();
    // Destroying a listener closes its connections and waits for its handlers.
    agent.server.reset();
    loopback.reset();
    main.reset();
    renewals.Wait();
    tasks.Wait();
    if (notifier) notifier->Stop();
  }

  base::Context ctx;
  base::CancelFunc cancelRun;

  std::optional<store::DB> db;
  std::optional<crypto::Cipher> cipher;
  // Every repository over db, built once.
  std::optional<store::Repos> repos;
  std::optional<proxySecret> proxyPassword;
  netproxy::Choice activeProxy;
  std::string proxyURL;
  std::unique_ptr<localDNSConfig> dnsConfig;
  consoleAdapters console;
  std::unique_ptr<notify::Dispatcher> notifier;
  std::unique_ptr<acme::HTTPChallengeServer> challenges;
  std::unique_ptr<challengeMount> challengeRoutes;
  std::unique_ptr<agentchallenge::Broker> broker;
  std::unique_ptr<localca::Issuer> issuer;
  std::unique_ptr<crlserver::Service> crl;
  std::unique_ptr<scheduler::Renewer> renewer;
  std::unique_ptr<scheduler::Scheduler> sched;
  std::unique_ptr<selfupdate::Manager> updates;
  std::optional<agentca::CA> agentCA;
  std::unique_ptr<web::Server> web;
  std::unique_ptr<httpd::Router> router;
  std::unique_ptr<certReloader> reloader;
  std::unique_ptr<httpd::Runtime> runtime;
  std::unique_ptr<httpd::Server> main;
  std::unique_ptr<httpd::Server> loopback;
  agentPort agent;
  base::TaskGroup tasks;
  // The scheduler alone: the shutdown waits for it before the stop line.
  base::TaskGroup renewals;
};

// The pages' listeners: over TLS every answer tells the browser to keep to HTTPS.
httpd::Handler pagesHandler(const httpd::Router& router, bool tls) {
  return tls ? web::StrictTransport(router.AsHandler()) : router.AsHandler();
}

// "http server: <cause>" with the hint for a taken port or a missing right.
Error listenerFailure(const Error& cause) {
  return Error::WithCause("http server: " + cause.Message() + listenHint(cause), cause);
}

// Removes the staged files a stop left in the folders of the tasks the
// server runs itself; the agents sweep their own.
void sweepServerTargets(const store::DeploymentTaskRepo& tasks, const logging::Logger& log) {
  auto [limit, cancel] = base::WithTimeout(base::Context::Background(), kStartStepLimit);
  auto listed = tasks.List(limit);
  cancel();
  if (!listed) {
    log.Warn("could not list the deployment tasks to sweep their folders", {{"error", listed.error()}});
    return;
  }
  std::vector<std::filesystem::path> folders;
  for (const auto& task : *listed) {
    if (!task.OnServer) continue;
    for (auto& dir : deploy::TargetFolders(task.Config)) folders.push_back(std::move(dir));
  }
  if (int removed = deploy::RemoveStagedLeftovers(folders); removed > 0) {
    log.Info("removed staged deployment files a stop left behind", {{"count", removed}});
  }
}

}  // namespace

// The update manager's settings from the configuration and the build: the
// built-in feed with the built-in trust, read with a 60-second limit.
selfupdate::Options updateOptions(const serverConfig& sc, std::shared_ptr<const logging::Logger> logger,
                                  const store::AuditRepo* audit, base::TaskGroup* tasks) {
  const config::Config& cfg = sc.cfg;
  auto trust = selfupdate::BuiltInTrust();
  return selfupdate::Options{
      .Updater = selfupdate::Updater({.FeedBase = selfupdate::BuiltInFeed(),
                                      .Trust = trust ? std::optional(std::move(*trust)) : std::nullopt,
                                      .Client = {.Timeout = std::chrono::seconds(60)},
                                      .Program = selfupdate::ProgramPath()}),
      // The configuration check refuses a mode it cannot read; a run that
      // got one anyway installs nothing on its own.
      .Mode = selfupdate::ParseMode(cfg.Update.Mode).value_or("off"),
      .Interval = base::ParseDuration(cfg.Update.Interval).value_or(base::Duration{0}),
      .Window = selfupdate::ParseWindow(cfg.Update.Window).value_or(selfupdate::Window{}),
      .Program = "quorvane-server",
      .Current = std::string(version::Version),
      .Restart = sc.service ? sc.restart : nullptr,
      .Container = selfupdate::InContainer(),
      .Delay = std::chrono::hours(24),
      .Audit = updateAuditCallback(audit, logger),
      .Logger = logger,
      .Tasks = tasks};
}

namespace {

// The data folder, the database files and their protection, the database
// with its migrations, the cipher and the repositories. The checks are the
// ones the configuration editor makes too, for the same reasons.
Result<void> openStore(run& r, const serverConfig& sc) {
  const config::Config& cfg = sc.cfg;
  const logging::Logger& log = *sc.logger;
  if (auto creatable = startcheck::DataDirCreatable(cfg.Server.DataDir); !creatable) {
    return Error::Wrap("create data dir", creatable.error());
  }
  if (auto made = base::MkdirOwnerOnly(base::PathFromUTF8(cfg.Server.DataDir)); !made) {
    return Error::Wrap("create data dir", made.error());
  }
  if (auto openable = startcheck::DatabaseFileOpenable(cfg.Database.DSN, cfg.Server.DataDir); !openable) {
    return Error::Wrap("open database", openable.error());
  }
  prepareDatabaseFiles(sc.paths);
  for (const auto& report : protectInstallation(sc.paths, sc.service, false)) report(log);
  QV_ASSIGN_OR_RETURN(store::DB opened, store::DB::Open(cfg.Database.Driver, cfg.Database.DSN));
  r.db.emplace(std::move(opened));

  // Each from a fresh context: a stop during start-up does not cut them short.
  {
    auto [limit, cancel] = base::WithTimeout(base::Context::Background(), kStartStepLimit);
    if (auto m = r.db->Migrate(limit); !m) return Error::Wrap("migrate database", m.error());
    cancel();
  }
  log.Info("database ready", {{"dsn", cfg.Database.DSN}});
  r.repos.emplace(*r.db);
  {
    auto [limit, cancel] = base::WithTimeout(base::Context::Background(), kStartStepLimit);
    QV_ASSIGN_OR_RETURN(crypto::Cipher c, initCipher(limit, r.repos->settings, base::Secret(cfg.Server.MasterKey)));
    r.cipher.emplace(std::move(c));
    cancel();
  }
  {
    auto [limit, cancel] = base::WithTimeout(base::Context::Background(), kStartStepLimit);
    store::SealResult sealed = store::SealLegacySecrets(limit, *r.db, &*r.cipher);
    if (!sealed.Status) return Error::Wrap("encrypt stored secrets", sealed.Status.error());
    if (sealed.Count > 0) log.Info("encrypted stored secrets", {{"count", sealed.Count}});
    cancel();
  }

  // The repositories seal with the cipher; failed deployments retry as configured.
  r.repos->WithSealer(&*r.cipher);
  config::DeployRetry retry = cfg.Server.DeployRetry().value_or(config::DeployRetry{});
  r.repos->tasks.WithRetry(
      store::RetryPolicy{.Interval = retry.Interval, .MaxInterval = retry.MaxInterval, .Retries = retry.Retries});
  // Before any deployment: what a stop left in the folders the server's own tasks write.
  sweepServerTargets(r.repos->tasks, log);
  return Ok();
}

// The outbound proxy of every client of this process, and the notifier.
void startProxyAndNotifier(run& r, const serverConfig& sc) {
  const config::Config& cfg = sc.cfg;
  r.proxyPassword.emplace(r.repos->settings, *r.cipher);
  {
    auto [limit, cancel] = base::WithTimeout(base::Context::Background(), kStartStepLimit);
    preparedProxy prepared = prepareProxy(limit, sc.cfgPath, cfg.Proxy.URL, cfg.Proxy.NoProxy, *r.proxyPassword,
                                          *sc.logger, sc.env);
    cancel();
    r.activeProxy = applyProxy(prepared.URL, prepared.Exceptions, *sc.logger, sc.env);
    r.proxyURL = std::move(prepared.URL);
  }
  r.notifier = std::make_unique<notify::Dispatcher>(&r.repos->channels, &r.repos->rules, *r.cipher, sc.logger,
                                                    notify::DispatcherOptions{.Window = std::chrono::hours(1)});
}

// The HTTP-01 responder, the agents' challenge broker, the local CA and its
// revocation lists, whose listener may also answer HTTP-01 challenges.
Result<void> startChallengesAndCRL(run& r, const serverConfig& sc) {
  const config::Config& cfg = sc.cfg;
  QV_ASSIGN_OR_RETURN(std::optional<int> challengePort, cfg.Server.ChallengePort());
  r.challenges = std::make_unique<acme::HTTPChallengeServer>(cfg.Server.ChallengeHTTPIface,
                                                             challengePort ? std::to_string(*challengePort) : "80");
  r.broker = std::make_unique<agentchallenge::Broker>(std::chrono::seconds(120));
  r.issuer = std::make_unique<localca::Issuer>(&r.repos->localCAs, &*r.cipher, base::RealClock::Get());
  r.challengeRoutes = std::make_unique<challengeMount>(*r.challenges);
  r.crl = crlserver::New(crlserver::Options{.CAs = &r.repos->localCAs,
                                            .Issuer = r.issuer.get(),
                                            .Settings = &r.repos->settings,
                                            .Firewall = crlserver::SystemFirewall(),
                                            .Challenges = r.challengeRoutes.get(),
                                            .Logger = sc.logger,
                                            .Notify = crlFailureCallback(r.notifier.get())});
  crlserver::Service* crl = r.crl.get();
  r.issuer->BaseURL = [crl] { return crl->IssueBaseURL(); };
  r.challenges->ShareWith([crl, port = r.challenges->Port()] { return crl->Serves(port); });
  if (auto started = crl->Start(r.ctx); !started) sc.logger->Error("revocation lists", {{"error", started.error()}});
  return Ok();
}

// The renewer over the challenge solvers and the scheduler that runs it.
void startRenewals(run& r, const serverConfig& sc) {
  const config::Config& cfg = sc.cfg;
  const std::vector<std::string> resolvers = resolvers::Normalize(cfg.Server.DNSResolvers);
  if (!resolvers.empty()) {
    sc.logger->Info("dns-01 propagation checks use configured resolvers", {{"resolvers", base::Join(resolvers, ",")}});
  }
  r.renewer = std::make_unique<scheduler::Renewer>(r.repos->accounts, r.repos->certs, *r.cipher);
  r.renewer->WithManagement(&r.repos->dnsCreds)
      .WithHTTPSolver(r.challenges.get())
      .WithAgentChallenges(r.broker.get())
      .WithLocalCA(r.issuer.get());
  r.renewer->SetResolvers(resolvers);
  // Saved resolver selections reach the next DNS-01 orders at once.
  r.dnsConfig = std::make_unique<localDNSConfig>(
      sc.cfgPath, [renewer = r.renewer.get()](const std::vector<std::string>& normalized) {
        renewer->SetResolvers(normalized);
      },
      cfg.Server.DNSResolvers);
  const scheduler::Renewer* renewer = r.renewer.get();
  r.sched = std::make_unique<scheduler::Scheduler>(scheduler::Deps{
      .Certs = &r.repos->certs,
      .History = &r.repos->history,
      .Audit = &r.repos->audit,
      .Logger = sc.logger,
      .Renew = [renewer](const base::Context& c, const store::Certificate& cert) { return renewer->Renew(c, cert); },
      .Notify = renewalCallback(r.notifier.get()),
      .Interval = base::ParseDuration(cfg.Server.RenewInterval).value_or(base::Duration{0})});
  r.renewals.Go([&r] { r.sched->Run(r.ctx); });
}

// The agent watchdog, the update manager and the PRTG status push.
void startWatchers(run& r, const serverConfig& sc) {
  notify::Dispatcher* notifier = r.notifier.get();
  r.tasks.Go([&r, notifier, logger = sc.logger] {
    agentWatchdog(r.ctx, r.repos->agents, r.repos->settings, notifier, *logger, base::RealClock::Get());
  });
  r.updates = selfupdate::NewManager(updateOptions(sc, sc.logger, &r.repos->audit, &r.tasks));
  r.tasks.Go([&r] { r.updates->Run(r.ctx); });
  notifyUpdateFailed(r.ctx, r.repos->settings, notifier, *sc.logger, selfupdate::RolledBackVersion());
  notifier->SetStatusSource(notify::RepoStatus{.Certs = &r.repos->certs, .Tasks = &r.repos->tasks, .Agents = &r.repos->agents});
  r.tasks.Go([&r, notifier] { notifier->RunStatus(r.ctx); });
}

// Sign-in as configured: the administrator's hash, the session lifetime,
// the directory.
struct signInSettings {
  std::string adminHash;
  base::Duration sessionTTL{};
  std::shared_ptr<auth::LDAP> ldap;
};

Result<signInSettings> loadSignIn(const serverConfig& sc) {
  const config::Config& cfg = sc.cfg;
  signInSettings out;
  QV_ASSIGN_OR_RETURN(out.adminHash, resolveAdminHash(cfg.Auth));
  if (out.adminHash.empty() && cfg.Auth.LDAP.URL.empty() && !sc.adminSetup) {
    sc.logger->Warn("web login disabled: set QUORVANE_ADMIN_PASSWORD or auth.local_admin_password_hash");
  }
  QV_ASSIGN_OR_RETURN(out.sessionTTL, cfg.Auth.SessionLifetime());
  if (!cfg.Auth.LDAP.URL.empty()) {
    auto dir = web::ldapFor(cfg.Auth.LDAP);
    if (!dir) return Error::Wrap("configure ldap", dir.error());
    out.ldap = std::move(*dir);
    sc.logger->Info("directory authentication enabled", {{"url", cfg.Auth.LDAP.URL}});
  }
  return out;
}

web::ServerOptions webOptions(run& r, const serverConfig& sc, signInSettings signIn) {
  const config::Config& cfg = sc.cfg;
  web::ServerOptions wo;
  wo.UseRepos(*r.repos);
  wo.cipher = &*r.cipher;
  wo.localCA = r.issuer.get();
  wo.localCAs = &r.repos->localCAs;
  wo.crl = r.crl.get();
  wo.ldap = std::move(signIn.ldap);
  wo.notifier = r.notifier.get();
  wo.logger = sc.logger;
  wo.token = base::Secret(cfg.Server.APIToken);
  wo.enrollToken = base::Secret(cfg.Agent.EnrollToken);
  wo.scheduler = r.sched.get();
  wo.renewals = r.sched.get();
  wo.challenges = r.broker.get();
  wo.agentCA = &*r.agentCA;
  wo.updates = r.updates.get();
  wo.version = version::Version;
  wo.problemEndpoint = problemreport::DefaultEndpoint();
  wo.problemDeadline = problemreport::SendDeadline();
  wo.DataDir = cfg.Server.DataDir;
  wo.RenewInterval = cfg.Server.RenewInterval;
  wo.tlsCertFile = cfg.Server.TLSCert;
  wo.tlsKeyFile = cfg.Server.TLSKey;
  wo.agentListenAddr = cfg.Agent.ListenAddr;
  wo.httpAddr = cfg.Server.HTTPAddr;
  wo.auth = web::AuthConfig{
      .LocalAdminUser = cfg.Auth.LocalAdminUser,
      .LocalAdminHash = std::move(signIn.adminHash),
      .SessionTTL = signIn.sessionTTL,
      .Secure = cfg.Server.ServesHTTPS(),
      .MustChangePassword = cfg.Auth.LocalAdminMustChange && !config::AdminPasswordFromEnv(sc.env),
      .FirstRunPassword = sc.firstRunPassword,
      .LegacyDefaultPassword = sc.legacyDefaultPassword,
      .SaveAdminHash = adminHashSaver(sc.cfgPath, sc.env),
      .SetupPending = sc.adminSetup,
      .SaveInitialAdmin = initialAdminCallback(sc.cfgPath, cfg.Auth.LocalAdminUser)};
  wo.dns = r.dnsConfig.get();
  // The settings pages edit the file the server loaded; without one they only show.
  wo.config = configDeps(sc, *r.proxyPassword, *sc.logger, proxyTestURL());
  return wo;
}

// The router with the health endpoint first, the agents' CA, the web layer
// with the server itself as a deployment target, its routes and its loops.
Result<void> startWeb(run& r, const serverConfig& sc) {
  const config::Config& cfg = sc.cfg;
  const logging::Logger& log = *sc.logger;
  r.router = std::make_unique<httpd::Router>();
  r.router->Handle("GET /health", healthHandler());
  r.router->Handle("GET /healthz", healthHandler());
  QV_ASSIGN_OR_RETURN(signInSettings signIn, loadSignIn(sc));
  {
    auto ca = agentca::LoadOrCreate(base::PathFromUTF8(cfg.Server.DataDir) / "agent-ca", base::RealClock::Get());
    if (!ca) return Error::Wrap("agent ca", ca.error());
    r.agentCA.emplace(std::move(*ca));
  }
  if (!cfg.Server.ServesHTTPS() && cfg.Agent.ListenAddr.empty()) {
    log.Warn(
        "the dashboard runs without HTTPS and the agent port is off, so agents are refused unless they come through "
        "a reverse proxy with HTTPS. Set agent.listen_addr (default :8444) or server.tls_cert/tls_key to accept "
        "agents.");
  }
  r.web = web::NewServer(webOptions(r, sc, std::move(signIn)));
  r.web->Deployers().Register(deploy::NewSelfDeployer(selfInstaller(selfInstallerOptions{
      .cfgPath = sc.cfgPath,
      .restart = sc.restart,
      .dataDir = cfg.Server.DataDir,
      .tlsCert = cfg.Server.TLSCert,
      .tlsKey = cfg.Server.TLSKey,
      .logger = sc.logger,
      .tasks = &r.tasks,
      .ctx = r.ctx,
      .clock = &base::RealClock::Get()})));
  registerRoutes(*r.web, *r.router);
  r.web->StartEvents(r.ctx, r.tasks);
  r.web->StartServerTasks(r.ctx, r.tasks, std::chrono::seconds(30));
  r.web->StartAgentMaintenance(r.ctx, r.tasks, cfg.Agent.AutoUpdateDelay());
  r.web->StartNetScan(r.ctx, r.tasks);
  r.web->StartRemoteInstalls(r.ctx, r.tasks);
  if (cfg.Server.APIToken.empty()) {
    log.Warn("management API disabled: set QUORVANE_API_TOKEN or server.api_token to enable it");
  }
  return Ok();
}

// The main listener, the loopback one while set-up or the former default
// password needs it, and the agent port.
Result<void> startListeners(run& r, const serverConfig& sc) {
  const config::Config& cfg = sc.cfg;
  const logging::Logger& log = *sc.logger;
  const bool tlsOn = cfg.Server.ServesHTTPS();
  std::optional<httpd::TLSOptions> tls;
  if (tlsOn) {
    auto loaded = newCertReloader(cfg.Server.TLSCert, cfg.Server.TLSKey, sc.logger, base::RealClock::Get());
    if (!loaded) return Error::Wrap("load web UI certificate", loaded.error());
    r.reloader = std::move(*loaded);
    certReloader* reloader = r.reloader.get();
    tls = httpd::TLSOptions{.GetCertificate = [reloader] { return reloader->GetCertificate(); },
                            .ClientCAPEM = r.agentCA->CertPEM()};
  }
  r.runtime = std::make_unique<httpd::Runtime>();
  {
    httpd::ServerOptions o;
    o.Addr = cfg.Server.HTTPAddr;
    o.Handler = pagesHandler(*r.router, tlsOn);
    o.TLS = tls;
    // Beside the header limit, the framework's idle limit and a body read
    // limit as short: slow bodies and idle connections cannot pile up, and a
    // stalled upload does not hold the shutdown past its limit.
    o.HeaderTimeout = kHeaderLimit;
    o.BodyReadTimeout = kHeaderLimit;
    o.Logger = sc.logger;
    o.Runtime = r.runtime.get();
    auto server = httpd::Server::Listen(std::move(o));
    if (!server) return listenerFailure(server.error());
    r.main = std::move(*server);
    log.Info("http server listening", {{"addr", cfg.Server.HTTPAddr}, {"tls", tlsOn}});
  }
  if (sc.adminSetup) {
    r.loopback = startLoopback(cfg.Server.HTTPAddr, pagesHandler(*r.router, tlsOn), tls, sc.logger, "first-time setup");
    log.Warn("first-time setup pending: open the setup page in the browser on this server to set the admin password",
             {{"url", localPageURL(cfg.Server.HTTPAddr, tlsOn, "/setup")}, {"user", cfg.Auth.LocalAdminUser}});
  }
  if (sc.legacyDefaultPassword) {
    r.loopback = startLoopback(cfg.Server.HTTPAddr, pagesHandler(*r.router, tlsOn), tls, sc.logger, "password change");
    log.Warn("former default password: sign in in the browser on this server and set a new password",
             {{"url", localPageURL(cfg.Server.HTTPAddr, tlsOn, "/login")}, {"user", cfg.Auth.LocalAdminUser}});
  }
  if (!cfg.Agent.ListenAddr.empty()) {
    auto port = startAgentPort(cfg.Agent.ListenAddr, *r.agentCA, *r.router, sc.logger, r.runtime.get());
    if (!port) return listenerFailure(port.error());
    r.agent = std::move(*port);
  }
  return Ok();
}

// The console of the interactive mode, with the log in server.log while it
// runs; the server runs on after it closes.
Result<void> runInteractiveConsole(run& r, serverConfig& sc) {
  const config::Config& cfg = sc.cfg;
  const logging::Logger& log = *sc.logger;
  const bool tlsOn = cfg.Server.ServesHTTPS();
  const std::string logPath = base::UTF8Of(base::PathFromUTF8(cfg.Server.DataDir) / "server.log");
  QV_ASSIGN_OR_RETURN(auto toFile, logging::FileWriter::Open(logPath));
  auto toStdout = std::make_shared<logging::FDWriter>(STDOUT_FILENO);
  sc.logSwitch->Set(std::move(toFile));
  log.Info("starting interactive UI", {{"logs", logPath}});
  consoleAdapters& c = r.console;
  c.api = std::make_unique<localAPI>(r.repos->certs, r.repos->agents, r.sched.get());
  c.service = std::make_unique<localServiceManager>(sc.cfgPath, sc.logger);
  c.system = std::make_unique<localSystem>(cfg.Server.HTTPAddr, sc.started);
  c.listen = std::make_unique<localListen>(sc.cfgPath, cfg.Server.HTTPAddr);
  c.settings = std::make_unique<localSettings>(localSettings::options{.cfgPath = sc.cfgPath,
                                                                      .listen = c.listen.get(),
                                                                      .runningAddr = cfg.Server.HTTPAddr,
                                                                      .secret = &*r.proxyPassword,
                                                                      .active = r.activeProxy,
                                                                      .proxyURL = r.proxyURL,
                                                                      .noProxy = cfg.Proxy.NoProxy,
                                                                      .env = sc.env,
                                                                      .testURL = proxyTestURL()});
  c.dns = r.dnsConfig.get();
  c.logs = sc.logBuffer;
  noticeFunc notice;
  web::Server* web = r.web.get();
  if (sc.adminSetup) {
    notice = setupNoticeFunc(localPageURL(cfg.Server.HTTPAddr, tlsOn, "/setup"), [web] { return web->SetupPending(); });
  }
  if (sc.legacyDefaultPassword) {
    notice = defaultPasswordNoticeFunc(localPageURL(cfg.Server.HTTPAddr, tlsOn, "/login"),
                                       [web] { return web->LegacyDefaultPassword(); });
  }
  auto ran = runConsole(r.ctx, c, serverWebURL(cfg.Server.HTTPAddr, tlsOn), std::move(notice));
  // The log file closes once the switch lets go of its writer.
  sc.logSwitch->Set(toStdout);
  if (!ran) log.Error("interactive UI exited", {{"error", ran.error()}});
  log.Info("interactive UI closed; server still running", {{"hint", "press Ctrl+C to stop"}});
  return Ok();
}

// Shuts the listeners down within the common limit and waits for the
// running renewals before the stop line.
Result<void> shutDown(run& r, const logging::Logger& log) {
  log.Info("shutdown signal received");
  auto [limit, cancelLimit] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
  if (r.agent.server) (void)r.agent.server->Shutdown(limit);
  if (r.loopback) (void)r.loopback->Shutdown(limit);
  auto down = r.main->Shutdown(limit);
  cancelLimit();
  if (!down) return Error::Wrap("graceful shutdown", down.error());
  r.renewals.Wait();
  log.Info("quorvane-server stopped");
  return Ok();
}

}  // namespace

Result<void> serve(const base::Context& ctx, serverConfig& sc, const serveHooks& hooks) {
  run r(ctx);
  QV_RETURN_IF_ERROR(openStore(r, sc));
  startProxyAndNotifier(r, sc);
  QV_RETURN_IF_ERROR(startChallengesAndCRL(r, sc));
  startRenewals(r, sc);
  startWatchers(r, sc);
  QV_RETURN_IF_ERROR(startWeb(r, sc));
  QV_RETURN_IF_ERROR(startListeners(r, sc));
  if (sc.interactive && sc.logSwitch) QV_RETURN_IF_ERROR(runInteractiveConsole(r, sc));
  if (hooks.listening) hooks.listening(*r.router);
  ctx.Wait();
  return shutDown(r, *sc.logger);
}

void registerRoutes(web::Server& web, httpd::Router& router) {
  web.PublicRoutes(router);
  web.managementRoutes(web::onMux(router));
  web.UIRoutes(router);
  web.agentRoutes(web::onMux(router));
}

}  // namespace quorvane::servercmd
