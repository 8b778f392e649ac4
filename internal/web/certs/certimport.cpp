// Certificate import: the import and replacement pages and their forms,
// which turn uploaded files or pasted PEM text into an imported
// certificate. The password only opens the files; it is never stored,
// logged, echoed or put into an error.

#include <fstream>
#include <span>

#include "base/strings.h"
#include "base/timefmt.h"
#include "certimport/parse.h"
#include "crypto/cipher.h"
#include "httpd/form.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "store/project_repo.h"
#include "web/certs/certdata_internal.h"
#include "web/certs/certpages.h"
#include "web/certs/certpages_internal.h"
#include "web/core/admin_services.h"
#include "web/deployments/deployments.h"
#include "web/views/cert_pages.h"

namespace quorvane::web {

namespace {

// At most kImportReadBytes of an uploaded file: a larger one reaches the
// parser one byte too long and is refused there as too large.
Result<std::string> readImportFile(const httpd::FormFile& file) {
  if (file.Size <= kImportReadBytes) return file.Read(kImportReadBytes);
  if (file.InMemory()) {
    QV_ASSIGN_OR_RETURN(std::string all, file.Read(static_cast<std::size_t>(file.Size)));
    all.resize(kImportReadBytes);
    return all;
  }
  std::ifstream in(file.TempPath(), std::ios::binary);
  std::string prefix(kImportReadBytes, '\0');
  if (!in.read(prefix.data(), static_cast<std::streamsize>(prefix.size()))) {
    return Error("read uploaded file: " + file.TempPath().filename().string());
  }
  return prefix;
}

std::string expiryDate(base::Time t) { return base::FormatRFC3339(t).substr(0, 10); }

}  // namespace

Result<importInputs> readImportInputs(httpd::Request& r) {
  importInputs out;
  auto refused = [](const Error& err) -> Error {
    if (err.Is(httpd::ErrBodyTooLarge)) return i18n::E("err.import.too_large");
    return i18n::E("err.invalid_form");
  };
  if (!isMultipart(r)) {
    if (auto parsed = r.ParseForm(); !parsed) return refused(parsed.error());
  } else if (auto parsed = r.ParseMultipartForm(kImportFormMemory); !parsed) {
    return refused(parsed.error());
  }
  if (const httpd::MultipartForm* form = r.Multipart()) {
    if (auto files = form->File.find("files"); files != form->File.end()) {
      for (const auto& file : files->second) {
        auto content = readImportFile(file);
        if (!content) return i18n::Wrap(std::move(content).error(), "err.import.unreadable");
        out.Inputs.push_back(std::move(*content));
      }
    }
  }
  out.Inputs.emplace_back(r.PostFormValue("pem"));
  out.Password = base::Secret(r.PostFormValue("password"));
  return out;
}

Result<store::Imported> CertPages::importedOf(const certimport::Result& parsed) const {
  store::Imported rec{.CommonName = parsed.CommonName,
                      .SANs = parsed.SANs,
                      .NotAfter = parsed.NotAfter,
                      .KeyType = parsed.KeyType,
                      .IsCA = parsed.IsCA,
                      .Issuer = parsed.Issuer};
  rec.Material.CertificatePEM = parsed.CertPEM;
  rec.Material.ChainPEM = parsed.ChainPEM;
  if (!parsed.HasKey()) return rec;
  if (cipher_ == nullptr) return i18n::E("err.import.no_cipher");
  auto sealed = cipher_->Encrypt(parsed.KeyPEM.View());
  if (!sealed) return i18n::Wrap(std::move(sealed).error(), "err.import.unreadable");
  rec.Material.PrivateKeyEnc = std::move(*sealed);
  return rec;
}

Result<importRead> CertPages::readImport(httpd::Request& r) const {
  QV_ASSIGN_OR_RETURN(importInputs in, readImportInputs(r));
  std::vector<std::string_view> files(in.Inputs.begin(), in.Inputs.end());
  auto parsed = certimport::Parse(now(), files, in.Password);
  in.Password = base::Secret();
  if (!parsed) return std::move(parsed).error();
  QV_ASSIGN_OR_RETURN(store::Imported rec, importedOf(*parsed));
  return importRead{.Parsed = std::move(*parsed), .Record = std::move(rec)};
}

Result<void> CertPages::addImportHistory(store::Tx& tx, std::string_view cert_id, std::string_view event,
                                         const store::Imported& rec) const {
  if (deps_.history == nullptr) return Ok();
  i18n::Text detail({i18n::M("msg.import.detail", rec.Issuer, expiryDate(rec.NotAfter))});
  store::HistoryEntry entry{.CertificateID = std::string(cert_id),
                            .Event = std::string(event),
                            .Detail = detail.String(),
                            .DetailMsg = detail.Encode(),
                            .NotAfter = rec.NotAfter};
  return deps_.history->Add(tx, std::move(entry));
}

void CertPages::handleImportPage(httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.Context();
  views::ImportPageData data{.Projects = projectOptions(ctx), .CanRenew = admin_->canRenewImported(ctx)};
  views::User frame = requestUser(r);
  renderPage(w, r, [frame, data = std::move(data)](const base::Context& c, html::Writer& out) {
    views::CertificateImportPage(c, data, frame)(out);
  });
}

void CertPages::handleReplacePage(httpd::Request& r, httpd::Response& w) {
  if (deps_.certs == nullptr) return uiError(w, r, 503, "err.certs_unavailable");
  const base::Context& ctx = r.Context();
  auto cert = deps_.certs->Get(ctx, r.PathValue("id"));
  if (!cert) return pageNotFound(r, w);
  if (!cert->Imported()) return uiError(w, r, 400, "err.import.not_imported");
  views::ImportPageData data{.Cert = certRow(*cert)};
  views::User frame = requestUser(r);
  renderPage(w, r, [frame, data = std::move(data)](const base::Context& c, html::Writer& out) {
    views::CertificateImportPage(c, data, frame)(out);
  });
}

void CertPages::handleImportForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.certs == nullptr) return uiError(w, r, 503, "err.certs_unavailable");
  const base::Context& ctx = r.Context();
  auto read = readImport(r);
  if (!read) {
    deps_.logger->Warn("certificate import", {{"error", read.error()}});
    return uiErr(w, r, 400, read.error());
  }
  auto cas = admin_->knownCAs(ctx);
  if (!cas) return uiError(w, r, 500, "err.internal");
  bool takeover = !r.PostFormValue("renew").empty();
  placeImported(read->Record, read->Parsed, *cas, takeover);

  std::string project_id;
  if (std::string_view wanted = base::TrimSpace(r.PostFormValue("project_id")); !wanted.empty() && deps_.projects) {
    // An unknown or unreadable project leaves the certificate without one.
    if (auto got = deps_.projects->Get(ctx, wanted); got && got->has_value()) project_id = (*got)->ID;
  }
  std::optional<store::Certificate> created;
  auto written = writeInTransaction(ctx, "import certificate", [&](store::Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(created, deps_.certs->CreateImported(tx, read->Record, project_id));
    QV_RETURN_IF_ERROR(addImportHistory(tx, created->ID, store::kEventImported, read->Record));
    return recordAuditMsgIn(tx, ctx, "certificate_import", created->CommonName,
                            {i18n::M("msg.import.detail", read->Record.Issuer, expiryDate(read->Record.NotAfter))});
  });
  if (!written) {
    deps_.logger->Error("import certificate", {{"error", written.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, "/certificates/" + created->ID, 303);
}

void CertPages::handleReplaceForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.certs == nullptr) return uiError(w, r, 503, "err.certs_unavailable");
  const base::Context& ctx = r.Context();
  std::string id(r.PathValue("id"));
  // Both refusals come before any of the upload is read.
  auto cert = deps_.certs->Get(ctx, id);
  if (!cert) return uiError(w, r, 404, "err.cert_not_found");
  if (!cert->Imported()) return uiError(w, r, 400, "err.import.not_imported");
  auto read = readImport(r);
  if (!read) {
    deps_.logger->Warn("certificate replace", {{"error", read.error()}});
    return uiErr(w, r, 400, read.error());
  }
  auto cas = admin_->knownCAs(ctx);
  if (!cas) return uiError(w, r, 500, "err.internal");
  placeImported(read->Record, read->Parsed, *cas, false);
  bool replaced = false;
  bool redeployed = false;
  auto written = writeInTransaction(ctx, "replace imported certificate", [&](store::Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(replaced, deps_.certs->ReplaceImported(tx, id, read->Record));
    if (!replaced) return Ok();
    if (deps_.tasks != nullptr) {
      // Tasks that stay delivered cost the replacement nothing.
      auto reset = tx.Savepoint([&] { return deps_.tasks->RedeployCertificate(tx, id); });
      if (!reset) deps_.logger->Error("redeploy replaced certificate", {{"error", reset.error()}});
      redeployed = reset.has_value();
    }
    QV_RETURN_IF_ERROR(addImportHistory(tx, id, store::kEventReplaced, read->Record));
    return recordAuditMsgIn(tx, ctx, "certificate_replace", read->Record.CommonName,
                            {i18n::M("msg.import.detail", read->Record.Issuer, expiryDate(read->Record.NotAfter))});
  });
  if (!written) {
    deps_.logger->Error("replace imported certificate", {{"error", written.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  // Deleted or taken over by a local CA since it was read: nothing was replaced.
  if (!replaced) return uiError(w, r, 404, "err.cert_not_found");
  if (redeployed) deployments_.startServerPass();
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, "/certificates/" + id, 303);
}

}  // namespace quorvane::web
