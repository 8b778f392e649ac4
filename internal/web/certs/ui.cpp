// The certificate forms and actions: the names field, the custom directory
// kept on edit, the save of the create and edit forms, renew and delete,
// and the rows of the certificate list.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/acme.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "scheduler/scheduler.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/dns_credential_repo.h"
#include "web/certs/certpages.h"
#include "web/certs/credentials.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages_internal.h"
#include "web/certs/prepare.h"
#include "web/certs/presets.h"
#include "web/core/admin_services.h"
#include "web/deployments/deployments.h"
#include "web/views/cert_pages.h"
#include "web/views/credentials.h"

namespace quorvane::web {

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, ",")) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

void keepCustomCA(const store::Certificate& stored, store::Certificate& built, const certificateRequest& req) {
  if (caKnown(stored.CADirURL)) return;
  if (base::TrimSpace(req.CA) == caChoice(stored.CADirURL)) built.CADirURL = stored.CADirURL;
}

namespace {

// Not imported, and issued from the Let's Encrypt staging or the Buypass test directory.
bool stagingDirectory(bool imported, std::string_view ca_dir_url) {
  return !imported && (ca_dir_url == acme::kLetsEncryptStaging || ca_dir_url == acme::kBuypassTest);
}

// One row of a full record or of the list's views, whose fields have the same names.
template <class C>
views::CertRow certRowOf(const C& c, std::vector<std::string> sans) {
  return {.ID = std::string(c.ID),
          .CommonName = std::string(c.CommonName),
          .SANs = std::move(sans),
          .Status = std::string(c.Status),
          .Challenge = std::string(c.ChallengeType),
          .DNSProvider = std::string(c.DNSProvider),
          .ProjectID = std::string(c.ProjectID),
          .NotAfter = c.NotAfter,
          .LastError = std::string(c.LastError),
          .LastErrorMsg = std::string(c.LastErrorMsg),
          .Staging = stagingDirectory(c.Imported(), c.CADirURL),
          .Imported = c.Imported(),
          .IsCA = c.IsCA,
          .Internal = c.Internal(),
          .LocalCAID = std::string(c.LocalCAID)};
}

}  // namespace

bool stagingCertificate(const store::Certificate& cert) { return stagingDirectory(cert.Imported(), cert.CADirURL); }

views::CertRow certRow(const store::Certificate& c) { return certRowOf(c, c.SANs); }

std::vector<views::CertRow> toRows(const std::vector<store::Certificate>& list, std::size_t limit) {
  std::size_t n = list.size();
  if (limit > 0 && limit < n) n = limit;
  std::vector<views::CertRow> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; i++) out.push_back(certRow(list[i]));
  return out;
}

std::string deleteReturnPath(std::string_view next) {
  constexpr std::string_view kFallback = "/certificates";
  if (next == "/ca") return std::string(next);
  if (!next.starts_with("/ca/") || next.starts_with("/ca//")) return std::string(kFallback);
  bool plain = std::ranges::none_of(next, [](char c) { return c == '?' || c == '#' || c == '\\' || isControlByte(c); });
  return plain ? std::string(next) : std::string(kFallback);
}

void CertPages::saveCertificateForm(httpd::Request& r, httpd::Response& w, const store::Certificate* stored) {
  const base::Context& ctx = r.Context();
  if (auto parsed = parseFormBody(r); !parsed || !formIsUTF8(r)) {
    uiError(w, r, 400, "err.invalid_form");
    return;
  }
  const httpd::Values& form = r.PostForm();
  certificateRequest req = formCertificateRequest(form);
  req.ProjectID = form.Get("project_id");
  certificateSource from{.Request = &req, .Stored = stored};
  if (req.DNSCredentialID == "new") {
    req.DNSCredentialID.clear();
    from.NewCredential = &r;
  }

  // A check's refusal is the user's to read; anything else is a store
  // failure, whose text stays in the log.
  auto refuse = [&](const Error& err) {
    if (i18n::FirstLocalized(err) == nullptr) {
      deps_.logger->Error("certificate form", {{"error", err}});
      uiError(w, r, 500, "err.internal");
      return;
    }
    deps_.logger->Warn("certificate form", {{"error", err}});
    // The page script shows the refusal beside the field it names.
    if (err.Is(ErrCommonNameField)) w.Header().Set("X-Quorvane-Field", "common_name");
    if (err.Is(ErrSANsField)) w.Header().Set("X-Quorvane-Field", "sans");
    uiErr(w, r, 400, err);
  };
  if (auto set = req.setFormChallenge(form.Get("challenge"), form.Get("http_webroot"), form.Get("http_agent_id"));
      !set) {
    return refuse(set.error());
  }
  auto prepared = prepareCertificate(ctx, from);
  if (!prepared) return refuse(prepared.error());
  store::Certificate& cert = prepared->Cert;

  // The self deployment of a new certificate is stored with it.
  const bool self = stored == nullptr && form.Get("self") == "1" && deps_.tasks != nullptr;
  auto saved = storeCertificate(ctx, *prepared, stored, [&](store::Tx& tx) -> Result<void> {
    if (!self) return Ok();
    store::DeploymentTask task{.CertificateID = cert.ID, .Type = "self", .Config = "{}", .OnServer = true};
    QV_RETURN_IF_ERROR(deps_.tasks->Create(tx, task));
    return recordAuditIn(tx, ctx, "task_create", cert.ID, "self");
  });
  if (!saved) {
    deps_.logger->Error("save certificate form", {{"error", saved.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (self) deployments_.startServerPass();

  std::string target = stored != nullptr ? "/certificates/" + cert.ID : withNotice("/certificates", "cert_created");
  std::string_view deploy_agent = form.Get("deploy_agent");
  if (stored == nullptr && !deploy_agent.empty() && deps_.agents != nullptr) {
    auto agent = deps_.agents->Get(ctx, deploy_agent);
    if (agent && agent->has_value()) {
      target = "/certificates/" + cert.ID + "/tasks/new?" + pickerQuery((*agent)->ID, form.Get("deploy_preset"));
    }
  }
  if (deps_.scheduler != nullptr) deps_.scheduler->Wake();
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, target, 303);
}

Result<std::vector<store::Certificate>> CertPages::listCertificates(const base::Context& ctx) const {
  // Each leaves the EAB keys sealed: a list shows none of them.
  std::vector<store::Certificate> out;
  QV_RETURN_IF_ERROR(deps_.certs->Each(ctx, [&](const store::Certificate& c) -> Result<void> {
    out.push_back(c);
    return Ok();
  }));
  return out;
}

namespace {

// The rows of the certificate list into out, made from the statement's
// values as the store hands out each certificate, so no record is made
// between; sized as the last list was, so the rows are not moved as they
// grow.
Result<void> listCertificateRows(const base::Context& ctx, const store::CertificateRepo& certs,
                                 std::atomic<std::size_t>& last_size, std::vector<views::CertRow>& out) {
  out.clear();
  out.reserve(last_size.load(std::memory_order_relaxed));
  QV_RETURN_IF_ERROR(certs.EachShownView(ctx, [&](store::ShownCertificate& c) -> Result<void> {
    out.push_back(certRowOf(c, std::move(c.SANs)));
    return Ok();
  }));
  last_size.store(out.size(), std::memory_order_relaxed);
  return Ok();
}

}  // namespace

Result<std::vector<views::ProjectGroup>> CertPages::certificateGroups(const base::Context& ctx,
                                                                    const std::vector<views::ProjectOption>& projects) {
  // The rows are made in the array a former list left in the scratch, and
  // moved from it into their groups; the array goes back with the scratch.
  scratchLease scratch = listScratch_->Take();
  auto listed = listCertificateRows(ctx, *deps_.certs, listSize_, scratch->Rows);
  if (!listed) {
    deps_.logger->Error("certificates list", {{"error", listed.error()}});
    return std::move(listed).error();
  }
  if (auto cas = admin_->knownCAs(ctx); cas && !cas->empty()) {
    admin_->linkImported(ctx, *cas);
    listed = listCertificateRows(ctx, *deps_.certs, listSize_, scratch->Rows);
    if (!listed) return std::move(listed).error();
  }
  applyAgentCounts(ctx, scratch->Rows, *scratch);
  caDomainSplit split = admin_->caDomainGroup(ctx, std::move(scratch->Rows));
  std::vector<views::ProjectGroup> groups = projectGroups(projects, split.Rows);
  scratch->Rows = std::move(split.Rows);
  scratch.reset();
  if (split.Group) {
    auto at = !groups.empty() && groups.back().Project.ID.empty() ? groups.end() - 1 : groups.end();
    groups.insert(at, std::move(*split.Group));
    const views::ProjectGroup& last = groups.back();
    if (last.Project.ID.empty() && last.Rows.empty() && last.CAs.empty()) groups.pop_back();
  }
  return groups;
}

void CertPages::handleCertificatesPage(httpd::Request& r, httpd::Response& w) {
  base::Context ctx = uiContext(r);
  views::User user = requestUser(r);
  std::vector<views::ProjectOption> projects = projectOptions(ctx);
  auto groups = certificateGroups(ctx, projects);
  if (!groups) return uiError(w, r, 500, "err.internal");
  auto creds = credentials_.credOptions(ctx);
  auto providers = dnsProviderOptions(ctx);
  auto agents = httpAgentOptions(ctx);
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) {
    views::CertificatesPage(c, now(), user,
                            {.Groups = std::move(*groups),
                             .Projects = projects,
                             .Creds = creds,
                             .Providers = providers,
                             .Agents = agents})(out);
  });
}

void CertPages::handleCreateCertificateForm(httpd::Request& r, httpd::Response& w) { saveCertificateForm(r, w, nullptr); }

void CertPages::handleRenewForm(httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.Context();
  auto cert = deps_.certs->Get(ctx, r.PathValue("id"));
  if (!cert) {
    if (cert.error().Is(store::ErrNoRows)) return uiError(w, r, 404, "err.cert_not_found");
    deps_.logger->Error("renew form", {{"error", cert.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (cert->Imported()) return httpd::Redirect(r, w, "/certificates/" + cert->ID + "/import", 303);
  if (cert->Internal() && cert->IsCA) return httpd::Redirect(r, w, "/ca/" + cert->LocalCAID, 303);
  bool changed = false;
  auto written = writeInTransaction(ctx, "renew form", [&](store::Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(changed, deps_.certs->RequestRenew(tx, cert->ID));
    if (!changed) return Ok();
    return recordAuditIn(tx, ctx, "certificate_renew", cert->ID, "");
  });
  if (!written) {
    deps_.logger->Error("renew form", {{"error", written.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (!changed) return uiError(w, r, 404, "err.cert_not_found");
  if (deps_.scheduler != nullptr) deps_.scheduler->Wake();
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, "/certificates", 303);
}

void CertPages::handleDeleteForm(httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.Context();
  if (auto parsed = parseFormBody(r); !parsed) return uiError(w, r, 400, "err.invalid_form");
  std::string id(r.PathValue("id"));
  if (r.PostForm().Get("revoke") == "1") {
    auto cert = deps_.certs->Get(ctx, id);
    if (!cert) return uiError(w, r, 404, "err.cert_not_found");
    if (auto revoked = admin_->revokeCertificate(ctx, *cert, formReason(r), /*reissue=*/false); !revoked) {
      deps_.logger->Warn("revoke before delete", {{"certificate", id}, {"error", revoked.error()}});
      return uiErr(w, r, 400, revoked.error());
    }
  }
  bool deleted = false;
  auto written = writeInTransaction(ctx, "delete form", [&](store::Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(deleted, deps_.certs->Delete(tx, id));
    if (!deleted) return Ok();
    return recordAuditIn(tx, ctx, "certificate_delete", id, "");
  });
  if (!written) {
    deps_.logger->Error("delete form", {{"error", written.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (!deleted) return uiError(w, r, 404, "err.cert_not_found");
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, deleteReturnPath(r.PostForm().Get("next")), 303);
}

}  // namespace quorvane::web
