#include "web/testing.h"

#include "base/context.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "store/store_testing.h"

namespace quorvane::web::testing {

TestServer::TestServer(TestServerOptions options)
    : dir_(base::TempDir::Make("web-test").value()), secure_(options.Secure) {
  db_ = std::make_unique<store::DB>(store::DB::Open("sqlite", (dir_.Path() / "quorvane.db").string()).value());
  QV_CHECK(db_->Migrate(base::Context::Background()).has_value(), "a fresh database migrates");
  sessions_ = std::make_unique<store::SessionRepo>(*db_);
  certs_ = std::make_unique<store::CertificateRepo>(*db_);
  agents_ = std::make_unique<store::AgentRepo>(*db_);
  audit_ = std::make_unique<store::AuditRepo>(*db_);
  settings_ = std::make_unique<store::SettingsRepo>(*db_);
  scans_ = std::make_unique<store::ScanRepo>(*db_);
  if (options.Notifier) {
    channels_ = std::make_unique<store::ChannelRepo>(*db_);
    rules_ = std::make_unique<store::RuleRepo>(*db_);
    cipher_ = std::make_unique<crypto::Cipher>(store::testing::TestCipher());
    notify::DispatcherOptions notify_options;
    if (!options.TelegramAPI.empty()) notify_options.TelegramAPI = options.TelegramAPI;
    notifier_ = std::make_unique<notify::Dispatcher>(channels_.get(), rules_.get(), *cipher_, options.NotifierLogger,
                                                     notify_options);
  }

  if (options.CertificateStores) {
    if (!cipher_) cipher_ = std::make_unique<crypto::Cipher>(store::testing::TestCipher());
    certs_->WithSealer(cipher_.get());
    tasks_ = std::make_unique<store::DeploymentTaskRepo>(*db_);
    tasks_->WithSealer(cipher_.get());
    history_ = std::make_unique<store::HistoryRepo>(*db_);
    creds_ = std::make_unique<store::DNSCredentialRepo>(*db_);
    projects_ = std::make_unique<store::ProjectRepo>(*db_);
  }

  ServerOptions o;
  o.certs = certs_.get();
  o.tasks = tasks_.get();
  o.history = history_.get();
  o.dnsCreds = creds_.get();
  o.projects = projects_.get();
  o.sessions = sessions_.get();
  o.agents = agents_.get();
  o.audit = audit_.get();
  o.settings = settings_.get();
  o.db = db_.get();
  o.scans = scans_.get();
  o.channels = channels_.get();
  o.rules = rules_.get();
  o.cipher = cipher_.get();
  o.notifier = notifier_.get();
  o.token = base::Secret(options.Token);
  o.scheduler = options.Scheduler;
  o.version = options.Version;
  o.httpAddr = options.HTTPAddr;
  o.auth = AuthConfig{.LocalAdminUser = options.AdminUser,
                      .LocalAdminHash = "$argon2id$v=19$m=65536,t=2,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA",
                      .SessionTTL = std::chrono::hours(12),
                      .Secure = options.Secure,
                      .MustChangePassword = options.MustChangePassword};
  if (options.Adjust) options.Adjust(o);
  server_ = NewServer(std::move(o));

  router_ = std::make_unique<httpd::Router>();
  server_->PublicRoutes(*router_);
  server_->managementRoutes(onMux(*router_));
  server_->UIRoutes(*router_);
  server_->agentRoutes(onMux(*router_));
  handler_ = [router = router_.get()](httpd::Request& r, httpd::Response& w) {
    router->Serve(r, w);
    // Set after the handler: buffered answers are sent only when it returns.
    w.Header().Set("X-Test-Pattern", r.Pattern());
  };
}

TestServer::~TestServer() {
  // Deliveries end before the database closes.
  if (notifier_) notifier_->Stop();
}

TestSession TestServer::Session(std::string_view username, std::string_view role, base::Duration lifetime) {
  auto made = sessions_->Create(base::Context::Background(), username, role, lifetime);
  QV_CHECK(made.has_value(), "a session is stored in a fresh database");
  return {.Token = std::string(made->Token.View()), .CSRF = made->Session.CSRFToken};
}

std::string TestServer::CookieName() const { return secure_ ? "__Host-quorvane_session" : "quorvane_session"; }

}  // namespace quorvane::web::testing
