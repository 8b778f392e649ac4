#pragma once

// The local CA pages: the tree of CAs, one CA with its downloads, the forms
// that create roots and intermediates and issue certificates, their posts
// and the deletion of a CA; and the local CA services the certificate pages
// use (known CAs, linking imported certificates).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "html/writer.h"
#include "httpd/handler.h"
#include "i18n/message.h"
#include "web/core/wing.h"

namespace quorvane {
namespace crypto {
class Cipher;
}
namespace crlserver {
class Service;
}
namespace localca {
class Issuer;
struct Issued;
}
namespace store {
class DB;
class Tx;
class LocalCARepo;
struct LocalCA;
struct Certificate;
}  // namespace store
namespace web::views {
struct CertRow;
struct CRLInfo;
struct CRLSettings;
struct LocalCARow;
struct LocalCAFormData;
struct LocalCAListData;
struct User;
struct ProjectOption;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

class AdminServices;
class CertPages;

// Every CA by name, the number of issued certificates per CA ID and the
// issued certificates (no CA's own row, source internal or imported) by
// common name.
struct caList {
  std::vector<store::LocalCA> CAs;
  std::map<std::string, std::int64_t, std::less<>> Counts;
  std::vector<views::CertRow> Issued;
};

// The five counts of one certificate import.
struct importTally {
  std::int64_t Imported = 0;
  std::int64_t Renewed = 0;
  std::int64_t Duplicate = 0;
  std::int64_t Foreign = 0;
  std::int64_t Expired = 0;

  // The counts above 0 as a query, parameters sorted by name
  // ("foreign=2&imported=3&renewed=1").
  std::string query() const;
};

// The flash of a finished import from the query of r, in its language;
// empty without a positive "imported".
std::string importFlash(const httpd::Request& r);

// The download name base of a CA's name: lower-case ASCII letters and
// digits, any other run of characters one "-", none at either end; "ca"
// when nothing is left.
std::string fileBase(std::string_view name);
// Whole years of 365 days from now until expiry, kept within 1 to 10.
std::int64_t yearsLeft(base::Time expiry, base::Time now);
// The form value name, trimmed, as a decimal whole number; 0 for anything else.
std::int64_t formInt(httpd::Request& r, std::string_view name);
// The names of text split at blanks, tabs, line breaks, commas and
// semicolons; a name equal to an earlier one in any letter case is dropped.
std::vector<std::string> splitNames(std::string_view text);
// One CA as the pages show it; counts may be null (Issued stays 0).
views::LocalCARow caRow(const store::LocalCA& ca, const std::map<std::string, std::int64_t, std::less<>>* counts);

// The local CA services over the repository: knownCAs, linkImported and
// the revocations (none without issuer and revocation-list service); the
// other operations answer as without a local CA. The linking remembers
// which imported rows no known CA issued, so it parses them again only
// once the known CAs or the rows change. deps, db, cas, issuer and crl
// must outlive it; db (the repositories' database), issuer and crl may be
// null.
std::unique_ptr<AdminServices> localCAServices(core::Deps& deps, store::DB* db, const store::LocalCARepo& cas,
                                               localca::Issuer* issuer, const crlserver::Service* crl);

// Thread-safe: its only state, the thumbprint cache, has its own lock.
class CA final : public core::Wing {
 public:
  struct Inputs {
    // Both absent: every route answers err.localca.off.
    localca::Issuer* Issuer = nullptr;
    const store::LocalCARepo* CAs = nullptr;
    // The database of the repositories: a CA and its certificate row are
    // written in one transaction on it.
    store::DB* DB = nullptr;
    crypto::Cipher* Cipher = nullptr;
    // Must outlive this object; replaced by SetAdminServicesForTest.
    AdminServices* Admin = nullptr;
    // The project choices of the issue form.
    std::function<std::vector<views::ProjectOption>(const base::Context&)> Projects;
    // Reads and records certificate uploads for the imports; must outlive
    // this object.
    const CertPages* Certs = nullptr;
    // The revocation-list service; absent: its settings routes answer
    // err.localca.off and no CA page has a list panel.
    crlserver::Service* CRL = nullptr;
    // Answers with the settings frame opened at the section "crl", showing
    // the given section data (status 200).
    std::function<void(httpd::Request&, httpd::Response&, views::CRLSettings)> RenderCRLSettings;
  };

  CA(core::Deps& deps, Inputs inputs);
  ~CA();

  void handleLocalCAPage(httpd::Request& r, httpd::Response& w);
  void handleLocalCADetail(httpd::Request& r, httpd::Response& w);
  void handleCADownload(httpd::Request& r, httpd::Response& w);
  void handleRootForm(httpd::Request& r, httpd::Response& w);
  void handleIntermediateForm(httpd::Request& r, httpd::Response& w);
  void handleIssueForm(httpd::Request& r, httpd::Response& w);
  void handleCreateRoot(httpd::Request& r, httpd::Response& w);
  void handleCreateIntermediate(httpd::Request& r, httpd::Response& w);
  void handleIssue(httpd::Request& r, httpd::Response& w);
  void handleDeleteCA(httpd::Request& r, httpd::Response& w);
  void handleImportCAPage(httpd::Request& r, httpd::Response& w);
  void handleImportCA(httpd::Request& r, httpd::Response& w);
  void handleImportCACertsPage(httpd::Request& r, httpd::Response& w);
  void handleImportCACerts(httpd::Request& r, httpd::Response& w);
  void handleRevokeForm(httpd::Request& r, httpd::Response& w);
  void handleRevokeSupersededForm(httpd::Request& r, httpd::Response& w);
  // The management API's revocation: {"revoked": n}.
  void handleRevokeCertificate(httpd::Request& r, httpd::Response& w);
  // Signs a CA's list anew: 303 to the CA, 400 with the signing error.
  void handleCRLSign(httpd::Request& r, httpd::Response& w);
  void handleSaveCRL(httpd::Request& r, httpd::Response& w);
  void handleCheckCRL(httpd::Request& r, httpd::Response& w);

  // The settings section "crl" in ctx's language, with error as its alert
  // text; only Port, Error and the lifetimes without issuer or service.
  // Never fails: a CA list that cannot be read leaves Example empty.
  views::CRLSettings crlSettings(const base::Context& ctx, std::string error) const;
  // The list panel's data of ca; nothing without issuer and service or for
  // a CA without its key. Revoked entries that cannot be read are logged
  // and leave the table empty. Three reads whatever the number of entries.
  std::optional<views::CRLInfo> caCRLInfo(const base::Context& ctx, const store::LocalCA& ca) const;

  // The CA of the path value "id"; nullopt once a 404 (err.localca.off or
  // err.localca.not_found) is written.
  std::optional<store::LocalCA> loadCA(httpd::Response& w, httpd::Request& r);
  // Every CA, the issued counts and the issued certificates, from two reads.
  Result<caList> localCAs(const base::Context& ctx) const;
  // The tree of GET /ca without its flash, after linking imported
  // certificates to the known CAs (whose failures are ignored).
  Result<views::LocalCAListData> caTree(const base::Context& ctx);

  // The thumbprints of every certificate linked to a local CA that is no
  // CA certificate; rows whose certificate does not parse are left out.
  // Parses only the rows whose material changed since the last call.
  Result<std::set<std::string>> caCertThumbprints(const base::Context& ctx) const;

  void SetAdminServicesForTest(AdminServices* admin);

 private:
  bool available() const;
  // Answers err.localca.off and returns false without a local CA.
  bool guard(httpd::Response& w, const httpd::Request& r) const;
  // Renders the page that page makes for the request's user.
  using pageOf = std::function<html::Component(const base::Context& ctx, const base::Clock& clock,
                                               const views::User& user)>;
  void renderCAPage(httpd::Response& w, httpd::Request& r, const pageOf& page);
  void renderForm(httpd::Response& w, httpd::Request& r, views::LocalCAFormData data);
  // Seals key_pem and stores the CA with its own certificate row, the
  // row's material and the link in one transaction, then also (may be
  // empty; the action's audit entry); sets ca.ID and ca.CertificateID. A
  // failure leaves nothing stored.
  Result<void> saveCA(const base::Context& ctx, store::LocalCA& ca, std::string_view key_pem,
                      const std::function<Result<void>(store::Tx&)>& also = {}) const;
  Result<void> storeCA(const base::Context& ctx, store::LocalCA& ca,
                       const std::function<Result<void>(store::Tx&)>& also = {}) const;
  // The writes of storeCA within the caller's transaction; fills in the ID
  // and CertificateID of ca even if the transaction is not committed.
  Result<void> storeCAIn(store::Tx& tx, store::LocalCA& ca) const;
  // Completes ca with made's certificate, saves it with made's key and
  // answers: 303 to the CA, or 500 logged under step.
  void createCA(httpd::Request& r, httpd::Response& w, store::LocalCA ca, const localca::Issued& made,
                std::string_view step, std::string_view action);
  // The audit entry of a success, within the transaction that stores it.
  Result<void> auditIn(store::Tx& tx, httpd::Request& r, std::string_view action, std::string_view target,
                       std::optional<i18n::Msg> detail) const;
  // Audit entry and live event of a success.
  void announce(httpd::Request& r, std::string_view action, std::string_view target,
                std::optional<i18n::Msg> detail);

  localca::Issuer* issuer_ = nullptr;
  const store::LocalCARepo* cas_ = nullptr;
  store::DB* db_ = nullptr;
  crypto::Cipher* cipher_ = nullptr;
  AdminServices* admin_ = nullptr;
  std::function<std::vector<views::ProjectOption>(const base::Context&)> projects_;
  const CertPages* certPages_ = nullptr;
  crlserver::Service* crl_ = nullptr;
  std::function<void(httpd::Request&, httpd::Response&, views::CRLSettings)> renderCRLSettings_;
  // Thumbprint (empty: no certificate) of each row's certificate by row ID,
  // with the material revision it was read from.
  mutable base::Mutex thumbMu_;
  mutable std::map<std::string, std::pair<std::int64_t, std::string>, std::less<>> thumbs_ QV_GUARDED_BY(thumbMu_);
};

}  // namespace quorvane::web
