#include "web/records_testing.h"

#include "httpd/exchange_testing.h"
#include "httpd/values.h"

namespace quorvane::web::testing {

RecordsServer::RecordsServer(RecordsServerOptions options)
    : cipher_(store::testing::TestCipher()), repos_(db_.db()), log_(std::make_shared<logging::LineBuffer>()) {
  // The certificates' keys are sealed; the tasks' configurations stay plain.
  repos_.certs.WithSealer(&cipher_);
  ServerOptions o;
  o.UseRepos(repos_);
  // The stores of the record pages only.
  o.channels = nullptr;
  o.rules = nullptr;
  o.agents = nullptr;
  o.scans = nullptr;
  if (options.Cipher) o.cipher = &cipher_;
  o.dns = options.DNS;
  o.logger = logging::New("debug", "text", log_);
  o.auth = AuthConfig{.LocalAdminUser = "admin",
                      .LocalAdminHash = "$argon2id$v=19$m=65536,t=2,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA",
                      .SessionTTL = std::chrono::hours(12)};
  if (options.Adjust) options.Adjust(o);
  server_ = NewServer(std::move(o));
  router_ = std::make_unique<httpd::Router>();
  server_->UIRoutes(*router_);
  handler_ = [router = router_.get()](httpd::Request& r, httpd::Response& w) { router->Serve(r, w); };
}

TestSession RecordsServer::Session(std::string_view username, std::string_view role) {
  auto made = repos_.sessions.Create(db_.ctx(), username, role, std::chrono::hours(1));
  QV_CHECK(made.has_value(), "a session is stored in a fresh database");
  return {.Token = std::string(made->Token.View()), .CSRF = made->Session.CSRFToken};
}

RecordsServer::Answer RecordsServer::Post(const TestSession& session, std::string_view path,
                                          const std::vector<std::pair<std::string, std::string>>& fields) {
  httpd::Values v;
  v.Add("csrf_token", session.CSRF);
  for (const auto& [k, val] : fields) v.Add(k, val);
  httpd::TestRequest req{.Method = "POST", .Target = std::string(path), .Body = v.Encode()};
  req.Header.Set("Host", "certs.example.test");
  req.Header.Set("Accept-Language", "en");
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("Cookie", CookieName() + "=" + session.Token);
  auto got = httpd::ServeForTest(handler_, std::move(req));
  return {.Status = got.Status, .Location = std::string(got.Header.Get("Location")), .Body = got.Body};
}

RecordsServer::Answer RecordsServer::Get(const TestSession& session, std::string_view path) {
  httpd::TestRequest req{.Method = "GET", .Target = std::string(path)};
  req.Header.Set("Host", "certs.example.test");
  req.Header.Set("Accept-Language", "en");
  req.Header.Set("Cookie", CookieName() + "=" + session.Token);
  auto got = httpd::ServeForTest(handler_, std::move(req));
  return {.Status = got.Status, .Location = std::string(got.Header.Get("Location")), .Body = got.Body};
}

}  // namespace quorvane::web::testing
