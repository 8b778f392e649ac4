#pragma once

// Certificates: their pages, forms and management API, the checks of a
// certificate's challenge, imports, the wizard, and the choices of the
// certificate forms. The dashboard, the DNS credentials, the projects and
// the deployment tasks are objects of their own beside it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane {
namespace agentchallenge {
class Broker;
}
namespace certimport {
struct Result;
}
namespace crypto {
class Cipher;
}
namespace store {
struct Certificate;
struct DeploymentTask;
struct Imported;
}  // namespace store
namespace web::views {
struct AgentOption;
struct CertDetail;
struct CertRow;
struct HistoryRow;
struct HTTPAgentOption;
struct ProjectGroup;
struct ProjectOption;
struct TaskRow;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

class AdminServices;
class Credentials;
class Deployments;
struct certificateRequest;
struct certificateSource;
struct importRead;
class listScratchPool;
struct preparedCertificate;
struct taskListScratch;
struct projectChoice;

// The cleaned alternative names (store::CleanDomains of the common name
// followed by names), never holding the common name itself.
std::vector<std::string> cleanSANs(std::string_view common_name, const std::vector<std::string>& names);
// One certificate as the lists show it; AgentCount and Tasks stay empty.
views::CertRow certRow(const store::Certificate& cert);
// One task as the pages show it; names maps agent IDs to display names.
// HeldUntil stays zero and Problem absent.
views::TaskRow taskRow(const base::Context& ctx, const store::DeploymentTask& task,
                       const std::map<std::string, std::string>& names);

// Its state is the certificate list's kept memory; the services it calls are
// borrowed. Thread-safe.
class CertPages final : public core::Wing {
 public:
  // The services each may be absent (null), as the server was given them:
  // cipher seals imported keys, challenges hands http-01 files to agents.
  // credentials, admin and deployments must outlive this object; http_addr
  // is the main listener's address.
  CertPages(core::Deps& deps, const Credentials& credentials, crypto::Cipher* cipher,
            agentchallenge::Broker* challenges, AdminServices* admin, Deployments& deployments, std::string http_addr);
  ~CertPages();

  // Handlers of the web interface, in the order of the route table.
  void handleLogo(httpd::Request& r, httpd::Response& w);
  void handleCertificatesPage(httpd::Request& r, httpd::Response& w);
  void handleWizardPage(httpd::Request& r, httpd::Response& w);
  void handleCertificateDetail(httpd::Request& r, httpd::Response& w);
  void handleCreateCertificateForm(httpd::Request& r, httpd::Response& w);
  void handleImportPage(httpd::Request& r, httpd::Response& w);
  void handleReplacePage(httpd::Request& r, httpd::Response& w);
  void handleEditCertificatePage(httpd::Request& r, httpd::Response& w);
  void handleEditCertificateForm(httpd::Request& r, httpd::Response& w);
  void handleRenewForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteForm(httpd::Request& r, httpd::Response& w);
  void handleImportForm(httpd::Request& r, httpd::Response& w);
  void handleReplaceForm(httpd::Request& r, httpd::Response& w);

  // Handlers of the management API.
  void handleCreateCertificate(httpd::Request& r, httpd::Response& w);
  void handleListCertificates(httpd::Request& r, httpd::Response& w);
  void handleGetCertificate(httpd::Request& r, httpd::Response& w);
  void handleDeleteCertificate(httpd::Request& r, httpd::Response& w);
  void handleRenewCertificate(httpd::Request& r, httpd::Response& w);

  // A new or changed certificate made ready to be stored, the same way for
  // the forms, the management API and the bulk set-up: its project, its
  // names (each a host name, international ones in their ASCII form, at
  // most kMaxCertificateNames), the credential of the forms' choice "new",
  // then the checks of its challenge (the DNS-01 one only without such a
  // credential, whose secrets were just checked). A refusal is a
  // localisable error; any other failure is the store's.
  Result<preparedCertificate> prepareCertificate(const base::Context& ctx, const certificateSource& from) const;
  // Stores a prepared certificate in one transaction with its new
  // credential (which it then uses), their audit entries
  // ("credential_create", then "certificate_create", or
  // "certificate_update" when it replaces stored, which fails once stored
  // is gone), and then also (may be empty).
  Result<void> storeCertificate(const base::Context& ctx, preparedCertificate& p, const store::Certificate* stored,
                                const std::function<Result<void>(store::Tx&)>& also = {}) const;

  // The checks of a certificate's challenge, as every way in runs them.
  Result<void> validateTLSALPN(const store::Certificate& cert) const;
  // The HTTP-01 settings: an agent that can place the files, or a folder of
  // the server's own.
  Result<void> validateHTTP01(const base::Context& ctx, const store::Certificate& cert) const;

  // The choices of the forms, empty when unavailable: agent names, agents,
  // agents for http-01 and projects.
  std::map<std::string, std::string> agentNames(const base::Context& ctx) const;
  std::vector<views::AgentOption> agentOptions(const base::Context& ctx) const;
  std::vector<views::HTTPAgentOption> httpAgentOptions(const base::Context& ctx) const;
  std::vector<views::ProjectOption> projectOptions(const base::Context& ctx) const;
  // Resolves the request's project and the credential choice "project".
  Result<projectChoice> formProject(const base::Context& ctx, std::string_view project_id,
                                    certificateRequest& req) const;


  // Every certificate by common name, EAB keys left sealed.
  Result<std::vector<store::Certificate>> listCertificates(const base::Context& ctx) const;

  // The view models of the pages; the lists degrade to empty, logging store
  // failures. The task rows of one certificate in ctx's UI language.
  std::vector<views::TaskRow> taskRows(const base::Context& ctx, std::string_view cert_id) const;
  // Sets AgentCount and Tasks (read without their configurations, in the
  // order of ListByCertificate) of each row, from one read of every task;
  // when that fails, the store's agent counts and no tasks.
  void applyAgentCounts(const base::Context& ctx, std::vector<views::CertRow>& rows) const;
  // How an http-01 certificate is validated, in ctx's UI language; empty for other challenges.
  std::string httpValidationLabel(const base::Context& ctx, const store::Certificate& cert) const;
  // The detail page (operate: the reader may act on failures) and the
  // list's cards.
  views::CertDetail certDetail(const httpd::Request& r, const store::Certificate& cert, bool operate);
  Result<std::vector<views::ProjectGroup>> certificateGroups(const base::Context& ctx,
                                                            const std::vector<views::ProjectOption>& projects);

  // Test hook: the services that revoke and import through the local CA.
  void SetAdminServicesForTest(AdminServices* admin);

  // Certificate imports: the parsed upload and its record, the record of a
  // parse result (its key sealed), and the history entry of an import,
  // written in the import's transaction; the local CA's imports use them
  // too.
  Result<importRead> readImport(httpd::Request& r) const;
  Result<store::Imported> importedOf(const certimport::Result& parsed) const;
  Result<void> addImportHistory(store::Tx& tx, std::string_view cert_id, std::string_view event,
                                const store::Imported& rec) const;

 private:
  // applyAgentCounts working in scratch, which it leaves filled.
  void applyAgentCounts(const base::Context& ctx, std::vector<views::CertRow>& rows, taskListScratch& scratch) const;
  // The create and edit forms; stored is null for a new certificate.
  void saveCertificateForm(httpd::Request& r, httpd::Response& w, const store::Certificate* stored);
  std::vector<views::HistoryRow> historyRows(const base::Context& ctx, std::string_view cert_id) const;

  const Credentials& credentials_;
  crypto::Cipher* cipher_ = nullptr;
  agentchallenge::Broker* challenges_ = nullptr;
  AdminServices* admin_ = nullptr;
  Deployments& deployments_;
  std::string httpAddr_;
  // The certificate list's rows' array and task read memory, kept between
  // its requests.
  std::unique_ptr<listScratchPool> listScratch_;
  // How many rows the certificate list had last time, to size the next.
  std::atomic<std::size_t> listSize_{0};
};

}  // namespace quorvane::web
