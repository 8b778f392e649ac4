#pragma once

// A web server over a real database with every repository of the
// certificate records (credentials, projects, accounts, history, tasks),
// a fixed cipher and a log kept in memory, for tests of the credential,
// import, resolver and project pages.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cipher.h"
#include "httpd/handler.h"
#include "httpd/router.h"
#include "logging/logging.h"
#include "store/account_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/dns_credential_repo.h"
#include "store/history_repo.h"
#include "store/project_repo.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"
#include "store/store_testing.h"
#include "web/server.h"
#include "web/testing.h"

namespace quorvane::web::testing {

struct RecordsServerOptions {
  // Without it, keys cannot be stored and credentials are unavailable.
  bool Cipher = true;
  DNSConfig* DNS = nullptr;
  // Changes the options just before the server is built.
  std::function<void(ServerOptions&)> Adjust;
};

class RecordsServer {
 public:
  explicit RecordsServer(RecordsServerOptions options = {});
  RecordsServer(const RecordsServer&) = delete;
  RecordsServer& operator=(const RecordsServer&) = delete;

  Server& server() { return *server_; }
  store::testing::TestDB& db() { return db_; }
  const base::Context& ctx() const { return db_.ctx(); }
  store::CertificateRepo& certs() { return certs_; }
  store::DNSCredentialRepo& creds() { return creds_; }
  store::ProjectRepo& projects() { return projects_; }
  store::AccountRepo& accounts() { return accounts_; }
  store::HistoryRepo& history() { return history_; }
  store::AuditRepo& audit() { return audit_; }
  store::DeploymentTaskRepo& tasks() { return tasks_; }
  const crypto::Cipher& cipher() const { return cipher_; }
  std::vector<std::string> LogLines() const { return log_->Lines(); }

  TestSession Session(std::string_view username, std::string_view role);
  std::string CookieName() const { return "quorvane_session"; }
  // Every route on one router.
  const httpd::Handler& Handler() const { return handler_; }

  // A posted form (URL-encoded fields) or any other request as the user of
  // session, with its cookie and, for a POST, the CSRF token in the form.
  struct Answer {
    int Status = 0;
    std::string Location;
    std::string Body;
  };
  Answer Post(const TestSession& session, std::string_view path,
              const std::vector<std::pair<std::string, std::string>>& fields);
  Answer Get(const TestSession& session, std::string_view path);

 private:
  store::testing::TestDB db_;
  crypto::Cipher cipher_;
  store::CertificateRepo certs_;
  store::SessionRepo sessions_;
  store::HistoryRepo history_;
  store::AuditRepo audit_;
  store::DNSCredentialRepo creds_;
  store::ProjectRepo projects_;
  store::AccountRepo accounts_;
  store::DeploymentTaskRepo tasks_;
  store::SettingsRepo settings_;
  std::shared_ptr<logging::LineBuffer> log_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httpd::Router> router_;
  httpd::Handler handler_;
};

}  // namespace quorvane::web::testing
