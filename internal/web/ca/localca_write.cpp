// The writing side of the local CA: new roots and intermediates, issued
// certificates and the deletion of a CA. Each CA is stored with its own
// certificate row in one transaction, and an issued certificate's row and
// material join the transaction that enters its serial, so a failure
// leaves nothing half-written behind.

#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/history_repo.h"
#include "store/local_ca_repo.h"
#include "store/project_repo.h"
#include "web/ca/ca.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

std::string isoDate(base::Time t) { return base::FormatRFC3339(t).substr(0, 10); }

// The form could not be read, or holds a field that is not UTF-8.
bool readForm(httpd::Request& r) { return parseFormBody(r) && formIsUTF8(r); }

int yearsOf(std::int64_t n) {
  // Out-of-range numbers become a bound the certificate functions refuse.
  return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// An error the certificate functions give for the request (a text of the
// catalogue somewhere in it), not a failure of the store or the cipher.
bool refusal(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Localized() != nullptr) return true;
  }
  return false;
}

// What an X.509 name holds: a common name has at most 64 characters, a
// DNS name 253 bytes; neither a control character. Longer or stranger
// input would be signed into a certificate clients then refuse.
constexpr std::size_t kMaxCANameChars = 64;
constexpr std::size_t kMaxLeafNameBytes = 253;

// The first name of names that no certificate can carry, if any.
std::optional<std::string> unfitName(const std::vector<std::string_view>& names, std::size_t max_chars,
                                     std::size_t max_bytes) {
  for (std::string_view name : names) {
    if (hasControl(name) || charCount(name) > max_chars || name.size() > max_bytes) return logName(name);
  }
  return std::nullopt;
}

}  // namespace

std::int64_t formInt(httpd::Request& r, std::string_view name) {
  std::string_view text = base::TrimSpace(r.FormValue(name));
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return 0;
  return n;
}

std::vector<std::string> splitNames(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string> folded;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(" \t\r\n,;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      std::string lower = base::ToLowerASCII(piece);
      if (std::find(folded.begin(), folded.end(), lower) == folded.end()) {
        folded.push_back(std::move(lower));
        out.emplace_back(piece);
      }
    }
    start = end + 1;
  }
  return out;
}

Result<void> CA::auditIn(store::Tx& tx, httpd::Request& r, std::string_view action, std::string_view target,
                         std::optional<i18n::Msg> detail) const {
  if (detail) return recordAuditMsgIn(tx, r.Context(), action, target, {*detail});
  return recordAuditIn(tx, r.Context(), action, target, "");
}

void CA::announce(httpd::Request& r, std::string_view action, std::string_view target,
                  std::optional<i18n::Msg> detail) {
  if (detail) {
    recordAuditMsg(r.Context(), action, target, {*detail});
  } else {
    recordAudit(r.Context(), action, target, "");
  }
  if (deps_.events) deps_.events->publish("certificates");
}

Result<void> CA::saveCA(const base::Context& ctx, store::LocalCA& ca, std::string_view key_pem,
                        const std::function<Result<void>(store::Tx&)>& also) const {
  if (cipher_ == nullptr) return Error("no cipher to seal the CA key");
  QV_ASSIGN_OR_RETURN(ca.KeyEnc, cipher_->Encrypt(key_pem));
  return storeCA(ctx, ca, also);
}

Result<void> CA::storeCA(const base::Context& ctx, store::LocalCA& ca,
                         const std::function<Result<void>(store::Tx&)>& also) const {
  if (db_ == nullptr) return Error("no database for the CA");
  // IDs are taken only once all is stored, so a failed attempt leaves no
  // ID behind that a caller might take for a stored CA.
  store::LocalCA pending = ca;
  auto tx = db_->Begin(ctx);
  if (!tx) return Error::Wrap("store local CA", std::move(tx).error());
  QV_RETURN_IF_ERROR(storeCAIn(*tx, pending));
  if (also) QV_RETURN_IF_ERROR(also(*tx));
  QV_RETURN_IF_ERROR(tx->Commit());
  ca = std::move(pending);
  return Ok();
}

Result<void> CA::storeCAIn(store::Tx& tx, store::LocalCA& ca) const {
  QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert, localca::ParseCert(ca.CertificatePEM));
  store::Certificate row{.CommonName = ossl::SubjectCommonName(*cert),
                         .Status = std::string(store::kStatusActive),
                         .KeyType = ca.KeyType,
                         .NotAfter = ossl::NotAfter(*cert),
                         .LastRenewedAt = timeNow(),
                         .Source = std::string(store::kSourceInternal),
                         .IsCA = true};
  if (const X509_NAME* issuer = X509_get_issuer_name(cert.get()); issuer != nullptr) {
    row.Issuer = ossl::CommonName(*issuer);
  }
  QV_RETURN_IF_ERROR(cas_->Create(tx, ca));
  row.LocalCAID = ca.ID;
  QV_RETURN_IF_ERROR(deps_.certs->Create(tx, row));
  QV_RETURN_IF_ERROR(deps_.certs->StoreMaterial(
      tx, row.ID, store::Material{.CertificatePEM = ca.CertificatePEM, .ChainPEM = ca.ChainPEM}));
  QV_RETURN_IF_ERROR(cas_->SetCertificateID(tx, ca.ID, row.ID));
  ca.CertificateID = row.ID;
  return Ok();
}

void CA::handleCreateRoot(httpd::Request& r, httpd::Response& w) {
  if (!guard(w, r)) return;
  if (!readForm(r)) {
    uiError(w, r, 400, "err.invalid_form");
    return;
  }
  localca::RootRequest req{.Name = std::string(base::TrimSpace(r.FormValue("name"))),
                           .Organization = std::string(base::TrimSpace(r.FormValue("organization"))),
                           .Years = yearsOf(formInt(r, "years")),
                           .KeyType = std::string(r.FormValue("key_type"))};
  for (std::string_view item : base::Split(r.FormValue("permitted"), ",")) {
    item = base::TrimSpace(item);
    if (!item.empty()) req.Domains.emplace_back(item);
  }
  if (auto bad = unfitName({req.Name, req.Organization}, kMaxCANameChars, 4 * kMaxCANameChars)) {
    uiError(w, r, 400, "err.localca.name_invalid", *bad);
    return;
  }
  if (auto bad = unfitName({req.Domains.begin(), req.Domains.end()}, kMaxLeafNameBytes, kMaxLeafNameBytes)) {
    uiError(w, r, 400, "err.localca.domain_invalid", *bad);
    return;
  }
  auto made = localca::NewRoot(now(), req);
  if (!made) {
    uiErr(w, r, 400, made.error());
    return;
  }
  createCA(r, w, {.KeyType = req.KeyType}, *made, "create root CA", "localca_root");
}

void CA::createCA(httpd::Request& r, httpd::Response& w, store::LocalCA ca, const localca::Issued& made,
                  std::string_view step, std::string_view action) {
  ca.Name = ossl::SubjectCommonName(*made.Cert);
  ca.CertificatePEM = made.CertPEM;
  ca.NotAfter = ossl::NotAfter(*made.Cert);
  const i18n::Msg detail = i18n::M("msg.localca.valid_until", isoDate(ca.NotAfter));
  auto saved = saveCA(r.Context(), ca, made.KeyPEM.View(),
                      [&](store::Tx& tx) { return auditIn(tx, r, action, ca.Name, detail); });
  if (!saved) {
    deps_.logger->Error(step, {{"error", saved.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, "/ca/" + ca.ID, 303);
}

void CA::handleCreateIntermediate(httpd::Request& r, httpd::Response& w) {
  auto parent = loadCA(w, r);
  if (!parent) return;
  if (!parent->Root()) {
    uiError(w, r, 400, "err.localca.not_root");
    return;
  }
  if (!readForm(r)) {
    uiError(w, r, 400, "err.invalid_form");
    return;
  }
  auto loaded = issuer_->LoadCA(r.Context(), parent->ID);
  if (!loaded) {
    uiErr(w, r, 500, loaded.error());
    return;
  }
  localca::CAURLs urls = issuer_->URLs(loaded->CA, *loaded->Cert);
  localca::IntermediateRequest req{.Name = std::string(base::TrimSpace(r.FormValue("name"))),
                                   .Purpose = std::string(r.FormValue("purpose")),
                                   .Years = yearsOf(formInt(r, "years")),
                                   .KeyType = std::string(r.FormValue("key_type")),
                                   .CRLURL = urls.CRLURL,
                                   .IssuerURL = urls.IssuerURL};
  if (auto bad = unfitName({req.Name}, kMaxCANameChars, 4 * kMaxCANameChars)) {
    uiError(w, r, 400, "err.localca.name_invalid", *bad);
    return;
  }
  auto made = localca::NewIntermediate(now(), *loaded->Cert, *loaded->Key, req);
  if (!made) {
    uiErr(w, r, 400, made.error());
    return;
  }
  createCA(r, w,
           {.ParentID = parent->ID, .Purpose = req.Purpose, .KeyType = req.KeyType, .ChainPEM = parent->CertificatePEM},
           *made, "create intermediate CA", "localca_intermediate");
}

void CA::handleIssue(httpd::Request& r, httpd::Response& w) {
  auto ca = loadCA(w, r);
  if (!ca) return;
  if (ca->Root() && !ca->Imported) {
    uiError(w, r, 400, "err.localca.root_issues");
    return;
  }
  if (!readForm(r)) {
    uiError(w, r, 400, "err.invalid_form");
    return;
  }
  const base::Context& ctx = r.Context();
  std::vector<std::string> names = splitNames(r.FormValue("names"));
  if (names.empty()) {
    uiError(w, r, 400, "err.localca.name_required");
    return;
  }
  if (auto bad = unfitName({names.begin(), names.end()}, kMaxLeafNameBytes, kMaxLeafNameBytes)) {
    uiError(w, r, 400, "err.localca.name_invalid", *bad);
    return;
  }
  std::int64_t days = formInt(r, "days");
  store::Certificate cert{.CommonName = names.front(),
                          .SANs = {names.begin() + 1, names.end()},
                          .Status = "pending",
                          .KeyType = std::string(r.FormValue("key_type")),
                          .RenewBeforeDays = std::clamp<std::int64_t>(days / 3, 1, 30),
                          .Source = std::string(store::kSourceInternal),
                          .Issuer = ca->Name,
                          .LocalCAID = ca->ID,
                          .ValidityDays = days,
                          .Purpose = std::string(r.FormValue("purpose"))};
  if (std::string_view project = base::TrimSpace(r.FormValue("project_id")); !project.empty() && deps_.projects) {
    if (auto found = deps_.projects->Get(ctx, project); found && *found) cert.ProjectID = std::string(project);
  }
  // The row, its material and its first history entry are written in the
  // transaction that enters the serial: all of them or none.
  bool keep_failed = false;
  auto issued = issuer_->Issue(ctx, cert, [&](store::Tx& tx, const localca::IssueResult& res) -> Result<void> {
    keep_failed = true;
    cert.Status = std::string(store::kStatusActive);
    cert.NotAfter = res.NotAfter;
    cert.LastRenewedAt = timeNow();
    QV_RETURN_IF_ERROR(deps_.certs->Create(tx, cert));
    QV_RETURN_IF_ERROR(deps_.certs->StoreMaterial(
        tx, cert.ID, store::Material{.CertificatePEM = res.CertPEM, .ChainPEM = res.ChainPEM, .PrivateKeyEnc = res.KeyEnc}));
    if (deps_.history != nullptr) {
      QV_RETURN_IF_ERROR(deps_.history->Add(
          tx, store::HistoryEntry{.CertificateID = cert.ID,
                                  .Event = std::string(store::kEventIssued),
                                  .Detail = "valid until " + base::FormatRFC3339(res.NotAfter),
                                  .DetailMsg = i18n::TextOf("msg.history.valid_until", i18n::TimeArg(res.NotAfter)).Encode(),
                                  .NotAfter = res.NotAfter}));
    }
    QV_RETURN_IF_ERROR(auditIn(tx, r, "localca_issue", cert.CommonName,
                               i18n::M("msg.localca.issued_by", ca->Name, isoDate(res.NotAfter))));
    keep_failed = false;
    return Ok();
  });
  if (!issued) {
    if (keep_failed || !refusal(issued.error())) {
      deps_.logger->Error("issue certificate", {{"ca", ca->ID}, {"error", issued.error()}});
      uiError(w, r, 500, "err.internal");
      return;
    }
    uiErr(w, r, 400, issued.error());
    return;
  }
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, "/certificates/" + cert.ID, 303);
}

void CA::handleDeleteCA(httpd::Request& r, httpd::Response& w) {
  auto ca = loadCA(w, r);
  if (!ca) return;
  const base::Context& ctx = r.Context();
  auto in_use = cas_->InUse(ctx, ca->ID);
  if (!in_use) {
    deps_.logger->Error("delete local CA", {{"ca", ca->ID}, {"error", in_use.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (*in_use) {
    uiError(w, r, 409, "err.localca.in_use");
    return;
  }
  if (auto crl = cas_->CRL(ctx, ca->ID); crl && crl->Number > 0) {
    auto until = cas_->ListedUntil(ctx, ca->ID, timeNow());
    if (!until) {
      deps_.logger->Error("delete local CA", {{"ca", ca->ID}, {"error", until.error()}});
      uiError(w, r, 500, "err.internal");
      return;
    }
    if (!base::IsZero(*until)) {
      uiError(w, r, 409, "err.localca.listed", isoDate(*until));
      return;
    }
  }
  auto deleted = writeInTransaction(ctx, "delete local CA", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(cas_->Delete(tx, ca->ID));
    return auditIn(tx, r, "localca_delete", ca->Name, std::nullopt);
  });
  if (!deleted) {
    deps_.logger->Error("delete local CA", {{"ca", ca->ID}, {"error", deleted.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, "/ca", 303);
}

}  // namespace quorvane::web
