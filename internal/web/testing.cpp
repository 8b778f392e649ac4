#include "web/testing.h"

#include "web/core/http.h"

#include "base/context.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "store/store_testing.h"

namespace quorvane::web::testing {

TestServer::TestServer(TestServerOptions options)
    : dir_(base::TempDir::Make("web-test").value()), secure_(options.Secure) {
  db_ = std::make_unique<store::DB>(store::DB::Open("sqlite", (dir_.Path() / "quorvane.db").string()).value());
  QV_CHECK(db_->Migrate(base::Context::Background()).has_value(), "a fresh database migrates");
  repos_ = std::make_unique<store::Repos>(*db_);
  if (options.Notifier) {
    cipher_ = std::make_unique<crypto::Cipher>(store::testing::TestCipher());
    notify::DispatcherOptions notify_options;
    if (!options.TelegramAPI.empty()) notify_options.TelegramAPI = options.TelegramAPI;
    notifier_ = std::make_unique<notify::Dispatcher>(&repos_->channels, &repos_->rules, *cipher_, options.NotifierLogger,
                                                     notify_options);
  }

  if (options.CertificateStores) {
    if (!cipher_) cipher_ = std::make_unique<crypto::Cipher>(store::testing::TestCipher());
    repos_->WithSealer(cipher_.get());
  }

  ServerOptions o;
  o.UseRepos(*repos_);
  // The stores these options leave out, the server runs without.
  if (!options.Notifier) {
    o.channels = nullptr;
    o.rules = nullptr;
  }
  if (!options.CertificateStores) {
    o.tasks = nullptr;
    o.history = nullptr;
    o.dnsCreds = nullptr;
    o.projects = nullptr;
  }
  o.accounts = nullptr;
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
  auto made = repos_->sessions.Create(base::Context::Background(), username, role, lifetime);
  QV_CHECK(made.has_value(), "a session is stored in a fresh database");
  return {.Token = std::string(made->Token.View()), .CSRF = made->Session.CSRFToken};
}

std::string TestServer::CookieName() const { return secure_ ? "__Host-quorvane_session" : "quorvane_session"; }

base::Context AsUser(const base::Context& ctx, std::string username, std::string role) {
  return withUser(ctx, CurrentUser{.Username = std::move(username), .Role = std::move(role)});
}

}  // namespace quorvane::web::testing
