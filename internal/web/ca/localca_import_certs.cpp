// The bulk import of certificates a local CA issued before the server took
// it over: each lands below its CA with that CA's chain, and may be taken
// over so the CA renews it from then on.

#include <set>
#include <string>
#include <utility>

#include "base/strings.h"
#include "base/timefmt.h"
#include "certimport/parse.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "logging/logging.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "store/history_repo.h"
#include "store/project_repo.h"
#include "web/ca/ca.h"
#include "web/certs/import_read.h"
#include "web/certs/certpages.h"
#include "web/core/admin_services.h"
#include "web/core/http.h"
#include "web/views/cert_pages.h"

namespace quorvane::web {

Result<std::set<std::string>> CA::caCertThumbprints(const base::Context& ctx) const {
  std::set<std::string, std::less<>> linked;
  QV_RETURN_IF_ERROR(deps_.certs->EachShown(ctx, [&](const store::Certificate& c) -> Result<void> {
    if (!c.LocalCAID.empty() && !c.IsCA) linked.insert(c.ID);
    return Ok();
  }));
  // Copies only the texts whose revision the cache has not seen; parsing
  // them happens after the read, outside the store's lock.
  std::map<std::string, std::pair<std::int64_t, std::string>, std::less<>> cached;
  {
    base::MutexLock lock(thumbMu_);
    cached = thumbs_;
  }
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::string>>> unread;
  QV_RETURN_IF_ERROR(
      deps_.certs->EachCertificatePEM(ctx, [&](std::string_view id, std::int64_t rev, std::string_view pem) {
        if (!linked.contains(id)) return Result<void>{};
        auto at = cached.find(id);
        if (at == cached.end() || at->second.first != rev) unread.push_back({std::string(id), {rev, std::string(pem)}});
        return Result<void>{};
      }));
  std::map<std::string, std::pair<std::int64_t, std::string>, std::less<>> fresh;
  for (auto& [id, entry] : unread) {
    auto cert = localca::ParseCert(entry.second);
    fresh[id] = {entry.first, cert && *cert ? localca::Thumbprint(**cert) : std::string()};
  }
  std::set<std::string> out;
  std::map<std::string, std::pair<std::int64_t, std::string>, std::less<>> kept;
  for (const std::string& id : linked) {
    const std::pair<std::int64_t, std::string>* entry = nullptr;
    if (auto at = fresh.find(id); at != fresh.end()) {
      entry = &at->second;
    } else if (auto old = cached.find(id); old != cached.end()) {
      entry = &old->second;
    }
    // A row without material has no certificate to compare.
    if (entry == nullptr) continue;
    if (!entry->second.empty()) out.insert(entry->second);
    kept.emplace(id, *entry);
  }
  base::MutexLock lock(thumbMu_);
  thumbs_ = std::move(kept);
  return out;
}

void CA::handleImportCACertsPage(httpd::Request& r, httpd::Response& w) {
  if (!guard(w, r)) return;
  const base::Context& ctx = r.Context();
  views::ImportPageData data{.Projects = projects_ ? projects_(ctx) : std::vector<views::ProjectOption>{},
                             .ForCA = true,
                             .CanRenew = admin_->canRenewImported(ctx)};
  views::User frame = requestUser(r);
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) {
    views::CertificateImportPage(c, std::move(data), frame)(out);
  });
}

void CA::handleImportCACerts(httpd::Request& r, httpd::Response& w) {
  if (!guard(w, r)) return;
  const base::Context& ctx = r.Context();
  if (certPages_ == nullptr) {
    uiError(w, r, 500, "err.internal");
    return;
  }
  auto refuse = [&](const Error& err) {
    deps_.logger->Warn("import CA certificates", {{"error", err}});
    uiErr(w, r, 400, err);
  };
  auto in = readImportInputs(r);
  if (!in) return refuse(in.error());
  std::vector<std::string_view> files(in->Inputs.begin(), in->Inputs.end());
  auto parsed = certimport::ParseMany(now(), files, in->Password);
  in->Password = base::Secret();
  if (!parsed) return refuse(parsed.error());
  auto cas = admin_->knownCAs(ctx);
  auto here = cas ? caCertThumbprints(ctx) : Result<std::set<std::string>>(cas.error());
  if (!cas || !here) {
    deps_.logger->Error("import CA certificates", {{"error", cas ? here.error() : cas.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  std::string project_id;
  if (std::string_view wanted = base::TrimSpace(r.PostFormValue("project_id")); !wanted.empty() && deps_.projects) {
    // An unknown or unreadable project leaves the certificates without one.
    if (auto got = deps_.projects->Get(ctx, wanted); got && got->has_value()) project_id = (*got)->ID;
  }
  bool renew = !r.PostFormValue("renew").empty();
  importTally tally{.Expired = static_cast<std::int64_t>(parsed->Expired.size())};
  for (const certimport::Result& res : parsed->Results) {
    std::string thumbprint = localca::Thumbprint(*res.Leaf);
    if (here->contains(thumbprint)) {
      ++tally.Duplicate;
      continue;
    }
    auto rec = certPages_->importedOf(res);
    if (!rec) return refuse(rec.error());
    if (!placeImported(*rec, res, *cas, renew)) {
      ++tally.Foreign;
      continue;
    }
    auto written = writeInTransaction(ctx, "import CA certificate", [&](store::Tx& tx) -> Result<void> {
      QV_ASSIGN_OR_RETURN(store::Certificate created, deps_.certs->CreateImported(tx, *rec, project_id));
      QV_RETURN_IF_ERROR(certPages_->addImportHistory(tx, created.ID, store::kEventImported, *rec));
      return recordAuditMsgIn(
          tx, ctx, "certificate_import", created.CommonName,
          {i18n::M("msg.import.detail", res.Issuer, base::FormatRFC3339(res.NotAfter).substr(0, 10))});
    });
    if (!written) {
      deps_.logger->Error("import CA certificate", {{"error", written.error()}});
      uiError(w, r, 500, "err.internal");
      return;
    }
    here->insert(thumbprint);
    ++tally.Imported;
    if (rec->Renew) ++tally.Renewed;
  }
  if (tally.Imported == 0) {
    deps_.logger->Warn("import CA certificates", {{"error", "nothing imported"}});
    uiError(w, r, 400, "err.localca.certs_none", std::to_string(tally.Foreign), std::to_string(tally.Duplicate),
            std::to_string(tally.Expired));
    return;
  }
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, "/ca?" + tally.query(), 303);
}

}  // namespace quorvane::web
