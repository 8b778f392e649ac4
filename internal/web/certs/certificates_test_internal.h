#pragma once

// For the tests of certificate requests and their checks: a server over a
// real migrated database with the credential, project and agent
// repositories, a cipher and a log kept in memory, whose certificate pages
// run the checks the handlers run.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agentchallenge/broker.h"
#include "crypto/cipher.h"
#include "i18n/message_testing.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/dns_credential_repo.h"
#include "store/project_repo.h"
#include "store/store_testing.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages.h"
#include "web/certs/credentials.h"
#include "web/server.h"
#include "web/views/agents.h"
#include "web/views/certs.h"
#include "web/views/credentials.h"

namespace quorvane::web {
namespace testing {

// The catalogue key of a failed result, or "ok".
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : i18n::testing::KeyOf(r.error());
}

// Which optional parts the server under test has.
struct CheckServerParts {
  bool Agents = true;
  bool Broker = true;
  bool Credentials = true;
  bool Projects = true;
  bool Cipher = true;
};

class CheckServer {
 public:
  explicit CheckServer(CheckServerParts parts = {})
      : cipher_(store::testing::TestCipher()),
        agents_(db_.db()),
        creds_(db_.db()),
        projects_(db_.db()),
        broker_(std::chrono::seconds(30)),
        log_(std::make_shared<logging::LineBuffer>()) {
    ServerOptions o;
    if (parts.Agents) o.agents = &agents_;
    if (parts.Broker) o.challenges = &broker_;
    if (parts.Credentials) o.dnsCreds = &creds_;
    if (parts.Projects) o.projects = &projects_;
    if (parts.Cipher) o.cipher = &cipher_;
    o.logger = logging::New("debug", "text", log_);
    server_ = NewServer(std::move(o));
  }

  const Server& server() const { return *server_; }
  CertPages& pages() { return server_->certPages(); }
  Credentials& credentials() { return server_->credentials(); }
  // The context the checks run with.
  static base::Context ctx() { return base::Context::Background(); }
  store::testing::TestDB& db() { return db_; }
  store::AgentRepo& agents() { return agents_; }
  store::DNSCredentialRepo& creds() { return creds_; }
  store::ProjectRepo& projects() { return projects_; }
  const crypto::Cipher& cipher() const { return cipher_; }
  std::vector<std::string> LogLines() const { return log_->Lines(); }

  // Stores an agent and returns it as stored.
  store::Agent AddAgent(store::Agent agent) {
    QV_CHECK(agents_.Create(db_.ctx(), agent).has_value(), "a fresh database takes an agent");
    return agent;
  }
  // Stores a credential whose sealed secrets are sealed_json's encryption,
  // or raw bytes when raw is set.
  store::DNSCredential AddCredential(std::string name, std::string provider, std::string_view secrets_json,
                                     bool raw = false) {
    store::DNSCredential cred{.Name = std::move(name), .Provider = std::move(provider)};
    cred.SecretsEnc = raw ? std::string(secrets_json) : cipher_.Encrypt(secrets_json).value();
    QV_CHECK(creds_.Create(db_.ctx(), cred).has_value(), "a fresh database takes a credential");
    return cred;
  }
  store::Project AddProject(store::Project project) {
    QV_CHECK(projects_.Create(db_.ctx(), project).has_value(), "a fresh database takes a project");
    return project;
  }

 private:
  store::testing::TestDB db_;
  crypto::Cipher cipher_;
  store::AgentRepo agents_;
  store::DNSCredentialRepo creds_;
  store::ProjectRepo projects_;
  agentchallenge::Broker broker_;
  std::shared_ptr<logging::LineBuffer> log_;
  std::unique_ptr<Server> server_;
};

}  // namespace testing
}  // namespace quorvane::web
