// Taking over an existing CA with its key: a root, an intermediate below a
// root that is here already or comes with the upload (then stored without
// key, as an offline root), or the key of an offline root that is here.
// A new CA and a root found in its upload are stored in one transaction.

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <utility>

#include "base/timefmt.h"
#include "certimport/parse.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "localca/keys.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/local_ca_repo.h"
#include "web/ca/ca.h"
#include "web/certs/import_read.h"
#include "web/certs/certpages.h"
#include "web/core/admin_services.h"
#include "web/core/http.h"
#include "web/views/localca_pages.h"

namespace quorvane::web {

namespace {

// The parent of an imported intermediate: a root that is stored, or one
// from the upload that is to be stored with it (no ID yet).
struct importParentResult {
  store::LocalCA CA;
  bool Stored = false;
};

Result<importParentResult> importParent(const X509& cert, std::string_view chain_pem,
                                        const std::vector<store::LocalCA>& stored, std::string_view issuer_name) {
  for (const auto& ca : stored) {
    auto parsed = localca::ParseCert(ca.CertificatePEM);
    if (!parsed || !*parsed || !issuedBy(cert, **parsed)) continue;
    if (!ca.Root()) return i18n::E("err.localca.import_deep");
    return importParentResult{.CA = ca, .Stored = true};
  }
  for (const auto& block : ossl::DecodePEMBlocks(chain_pem)) {
    if (block.Damaged || block.Type != "CERTIFICATE") continue;
    auto parsed = ossl::ParseCertDER(block.Bytes.View());
    if (!parsed || !*parsed || !issuedBy(cert, **parsed)) continue;
    const X509& root = **parsed;
    if (!localca::SelfSigned(root)) return i18n::E("err.localca.import_deep");
    store::LocalCA ca{.Name = ossl::SubjectCommonName(root),
                      .CertificatePEM = localca::CertPEM(root),
                      .NotAfter = ossl::NotAfter(root),
                      .Imported = true};
    if (const EVP_PKEY* pub = X509_get0_pubkey(&root); pub != nullptr) ca.KeyType = localca::KeyTypeOf(*pub);
    return importParentResult{.CA = std::move(ca)};
  }
  return i18n::E("err.localca.import_no_root", std::string(issuer_name));
}

}  // namespace

void CA::handleImportCAPage(httpd::Request& r, httpd::Response& w) {
  if (!guard(w, r)) return;
  renderCAPage(w, r, [](const base::Context& lc, const base::Clock&, const views::User& user) {
    return views::LocalCAImportPage(lc, user);
  });
}

void CA::handleImportCA(httpd::Request& r, httpd::Response& w) {
  if (!guard(w, r)) return;
  const base::Context& ctx = r.Context();
  if (certPages_ == nullptr || db_ == nullptr) {
    uiError(w, r, 500, "err.internal");
    return;
  }
  auto read = certPages_->readImport(r);
  if (!read) {
    deps_.logger->Warn("import CA", {{"error", read.error()}});
    uiErr(w, r, 400, read.error());
    return;
  }
  const certimport::Result& parsed = read->Parsed;
  if (!parsed.IsCA) {
    deps_.logger->Warn("import CA", {{"error", "not a CA certificate"}});
    uiError(w, r, 400, "err.localca.import_not_ca", parsed.CommonName);
    return;
  }
  if (!parsed.HasKey()) {
    deps_.logger->Warn("import CA", {{"error", "no private key"}});
    uiError(w, r, 400, "err.localca.import_no_key");
    return;
  }
  const std::string& key_enc = read->Record.Material.PrivateKeyEnc;
  auto listed = cas_->List(ctx);
  if (!listed) {
    deps_.logger->Error("import CA", {{"error", listed.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  std::string thumbprint = localca::Thumbprint(*parsed.Leaf);
  std::optional<store::LocalCA> done;
  for (const auto& ca : *listed) {
    auto cert = localca::ParseCert(ca.CertificatePEM);
    if (!cert || !*cert || localca::Thumbprint(**cert) != thumbprint) continue;
    if (ca.HasKey()) {
      deps_.logger->Warn("import CA", {{"ca", ca.ID}, {"error", "exists already"}});
      uiError(w, r, 400, "err.localca.exists", ca.Name);
      return;
    }
    // An offline root that now arrives with its key.
    if (auto set = cas_->SetKey(ctx, ca.ID, key_enc, true); !set) {
      deps_.logger->Error("import CA", {{"ca", ca.ID}, {"error", set.error()}});
      uiError(w, r, 500, "err.internal");
      return;
    }
    done = ca;
    break;
  }
  if (!done) {
    std::string name = ossl::SubjectCommonName(*parsed.Leaf);
    store::LocalCA ca{.Name = name.empty() ? parsed.CommonName : name,
                      .Purpose = localca::PurposeOf(*parsed.Leaf),
                      .KeyType = parsed.KeyType,
                      .CertificatePEM = parsed.CertPEM,
                      .KeyEnc = key_enc,
                      .NotAfter = ossl::NotAfter(*parsed.Leaf),
                      .Imported = true};
    std::optional<store::LocalCA> new_root;
    if (!localca::SelfSigned(*parsed.Leaf)) {
      auto parent = importParent(*parsed.Leaf, parsed.ChainPEM, *listed, parsed.Issuer);
      if (!parent) {
        deps_.logger->Warn("import CA", {{"error", parent.error()}});
        uiErr(w, r, 400, parent.error());
        return;
      }
      ca.ChainPEM = parent->CA.CertificatePEM;
      if (parent->Stored) {
        ca.ParentID = parent->CA.ID;
      } else {
        new_root = std::move(parent->CA);
      }
    }
    // The root from the upload and the CA below it are stored together:
    // a failure leaves neither, so the next attempt meets no half of them.
    auto stored = [&]() -> Result<void> {
      auto tx = db_->Begin(ctx);
      if (!tx) return Error::Wrap("store imported CA", std::move(tx).error());
      store::LocalCA pending = ca;
      if (new_root) {
        QV_RETURN_IF_ERROR(storeCAIn(*tx, *new_root));
        pending.ParentID = new_root->ID;
      }
      QV_RETURN_IF_ERROR(storeCAIn(*tx, pending));
      QV_RETURN_IF_ERROR(tx->Commit());
      ca = std::move(pending);
      return Ok();
    }();
    if (!stored) {
      deps_.logger->Error("import CA", {{"error", stored.error()}});
      uiError(w, r, 500, "err.internal");
      return;
    }
    done = std::move(ca);
  }
  if (auto known = admin_->knownCAs(ctx)) admin_->linkImported(ctx, *known);
  announce(r, "localca_import", done->Name,
           i18n::M("msg.localca.valid_until", base::FormatRFC3339(done->NotAfter).substr(0, 10)));
  httpd::Redirect(r, w, "/ca/" + done->ID, 303);
}

}  // namespace quorvane::web
