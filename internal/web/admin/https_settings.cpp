// The web interface's own certificate: the settings section's data, the
// summary of the served certificate file, and the choice of the managed
// certificate, kept as that certificate's one "self" deployment task.

#include "web/admin/https_settings_internal.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "web/admin/admin.h"
#include "web/core/account.h"
#include "web/core/http.h"
#include "web/deployments/deployments.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kSelfType = "self";

std::vector<std::string> certDNSNamesOf(const X509& cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

bool selfManagedPath(std::string_view cert_file) {
  const std::filesystem::path p(cert_file);
  return p.filename() == "server.crt" && p.parent_path().filename() == "tls";
}

std::optional<views::CertSummary> certSummary(const std::filesystem::path& file) {
  auto text = base::ReadFile(file);
  if (!text) return std::nullopt;
  std::vector<ossl::PEMBlock> blocks = ossl::DecodePEMBlocks(*text);
  if (blocks.empty() || blocks.front().Damaged) return std::nullopt;
  auto cert = ossl::ParseCertDER(blocks.front().Bytes.View());
  if (!cert) return std::nullopt;
  const X509& x = **cert;
  views::CertSummary out{.Subject = ossl::SubjectCommonName(x), .Names = certDNSNamesOf(x), .NotAfter = ossl::NotAfter(x)};
  const X509_NAME& issuer = *X509_get_issuer_name(&x);
  std::string issuer_cn = ossl::CommonName(issuer);
  std::vector<std::string> orgs = ossl::NameValues(issuer, NID_organizationName);
  out.Issuer = orgs.empty() ? issuer_cn : orgs.front() + " (" + issuer_cn + ")";
  return out;
}

views::HTTPSSettings Admin::httpsSettings(const base::Context& ctx) const {
  views::HTTPSSettings out;
  {
    std::shared_lock lock(deps_.account->mu);
    out.Enabled = deps_.account->auth.Secure;
  }
  out.CertFile = tlsCertFile_;
  out.KeyFile = tlsKeyFile_;
  out.Managed = selfManagedPath(tlsCertFile_);
  if (!out.CertFile.empty()) out.Current = certSummary(out.CertFile);
  if (deps_.certs == nullptr || deps_.tasks == nullptr) return out;
  auto listed = listCertificates_(ctx);
  if (!listed) return out;
  // One listing of every task, not one per certificate.
  std::set<std::string, std::less<>> selected;
  if (auto tasks = deps_.tasks->ListWithoutConfig(ctx); tasks) {
    for (const store::DeploymentTask& t : *tasks) {
      if (t.Type == kSelfType) selected.insert(t.CertificateID);
    }
  }
  for (const store::Certificate& c : *listed) {
    std::vector<std::string> names{c.CommonName};
    names.insert(names.end(), c.SANs.begin(), c.SANs.end());
    views::CertOption option{.ID = c.ID, .Label = base::Join(store::CleanDomains(names), ", ")};
    if (selected.contains(c.ID)) {
      option.Selected = true;
      out.ManagedBy = c.CommonName;
      out.ManagedByID = c.ID;
    }
    out.Candidates.push_back(std::move(option));
  }
  return out;
}

void Admin::handleHTTPSUse(httpd::Request& r, httpd::Response& w) {
  if (deps_.certs == nullptr || deps_.tasks == nullptr) return uiError(w, r, 503, "err.certs_unavailable");
  if (auto parsed = parseFormBody(r); !parsed) return uiError(w, r, 400, "err.invalid_form");
  const base::Context& ctx = r.Context();
  const std::string id(base::TrimSpace(r.PostForm().Get("certificate_id")));
  auto cert = id.empty() ? Result<store::Certificate>(Error("no certificate id")) : deps_.certs->Get(ctx, id);
  if (!cert) return httpd::Redirect(r, w, "/settings?https=invalid", 303);

  {
    // Two choices at once would otherwise both create their task and leave
    // two certificates writing the same files in turn.
    std::lock_guard lock(httpsUseMu_);
    auto tasks = deps_.tasks->ListWithoutConfig(ctx);
    if (!tasks) {
      deps_.logger->Error("list deployment tasks", {{"error", tasks.error()}});
      return uiError(w, r, 500, "err.internal");
    }
    bool has_self = false;
    for (const store::DeploymentTask& t : *tasks) {
      if (t.Type == kSelfType && t.CertificateID == cert->ID) has_self = true;
    }
    // The chosen certificate's task comes first: when it cannot be made, the
    // web interface keeps the certificate it has.
    if (!has_self) {
      store::DeploymentTask self{.CertificateID = cert->ID, .Type = std::string(kSelfType), .Config = "{}", .OnServer = true};
      if (auto created = deps_.tasks->Create(ctx, self); !created) {
        deps_.logger->Error("create self deployment", {{"error", created.error()}});
        return uiError(w, r, 500, "err.internal");
      }
    }
    for (const store::DeploymentTask& t : *tasks) {
      if (t.Type != kSelfType || t.CertificateID == cert->ID) continue;
      if (auto removed = deps_.tasks->Delete(ctx, t.ID); !removed) {
        deps_.logger->Error("remove self deployment", {{"task", t.ID}, {"error", removed.error()}});
      }
    }
  }
  recordAudit(ctx, "https_certificate", cert->CommonName, cert->ID);
  // The loop's own task runs the pass, so it ends with the server, not with
  // this request.
  deployments_.startServerPass();
  httpd::Redirect(r, w, "/settings?https=set", 303);
}

}  // namespace quorvane::web
