#pragma once

// A web server over a real database in a temporary folder, for tests of the
// web layer: repositories over the database, sessions made through the
// session store for each role, and one handler serving every route.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.h"
#include "httpd/handler.h"
#include "httpd/router.h"
#include "crypto/cipher.h"
#include "notify/dispatcher.h"
#include "store/db.h"
#include "store/repos.h"
#include "web/server.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::web::testing {

struct TestServerOptions {
  bool Secure = false;
  std::string Token;
  std::string HTTPAddr = ":8443";
  std::string AdminUser = "admin";
  bool MustChangePassword = false;
  scheduler::Waker* Scheduler = nullptr;
  std::string Version = "v1.2.3.45+abcdef1";
  // A notification dispatcher over the database (with a fixed cipher) for the server.
  bool Notifier = false;
  // The dispatcher's Bot API base (else Telegram's own) and its logger (else a default one).
  std::string TelegramAPI;
  std::shared_ptr<logging::Logger> NotifierLogger;
  // The stores of the certificate pages (deployment tasks, history, DNS
  // credentials, projects) with a fixed cipher.
  bool CertificateStores = false;
  // Changes the server's options (the administrator, the logger, absent
  // stores) just before the server is built.
  std::function<void(ServerOptions&)> Adjust;
};

// A signed-in session: the cookie's token and the CSRF token of its forms.
struct TestSession {
  std::string Token;
  std::string CSRF;
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  Server& server() { return *server_; }
  store::DB& db() { return *db_; }
  // The database file, for tools that open it beside the server.
  std::string DatabasePath() const { return (dir_.Path() / "quorvane.db").string(); }
  store::SessionRepo& sessions() { return repos_->sessions; }
  store::CertificateRepo& certs() { return repos_->certs; }
  store::AgentRepo& agents() { return repos_->agents; }
  store::AuditRepo& audit() { return repos_->audit; }
  store::SettingsRepo& settings() { return repos_->settings; }
  store::ScanRepo& scans() { return repos_->scans; }
  // The server has these with TestServerOptions::Notifier only.
  store::ChannelRepo& channels() { return repos_->channels; }
  notify::Dispatcher& notifier() { return *notifier_; }
  // The server has these with TestServerOptions::CertificateStores only.
  store::DeploymentTaskRepo& tasks() { return repos_->tasks; }
  store::HistoryRepo& history() { return repos_->history; }
  store::DNSCredentialRepo& credentials() { return repos_->dnsCreds; }
  store::ProjectRepo& projects() { return repos_->projects; }
  const crypto::Cipher& cipher() const { return *cipher_; }

  // A session made through the session store.
  TestSession Session(std::string_view username, std::string_view role, base::Duration lifetime = std::chrono::hours(1));
  // The session cookie's name for this server.
  std::string CookieName() const;

  // Every route of the server on one router. The answer carries the pattern
  // that matched in the header X-Test-Pattern (empty when none matched).
  const httpd::Handler& Handler() const { return handler_; }

 private:
  base::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<crypto::Cipher> cipher_;
  std::unique_ptr<store::Repos> repos_;
  std::unique_ptr<notify::Dispatcher> notifier_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httpd::Router> router_;
  httpd::Handler handler_;
  bool secure_ = false;
};

// ctx with the signed-in user a session check would put there, for a
// handler called directly.
base::Context AsUser(const base::Context& ctx, std::string username, std::string role);

}  // namespace quorvane::web::testing
