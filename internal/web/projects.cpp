// The projects the certificate forms offer, and how a certificate request
// takes over its project's DNS settings.

#include "acme/acme.h"
#include "base/strings.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/project_repo.h"
#include "web/certificates_internal.h"
#include "web/views/credentials.h"

namespace quorvane::web {

std::string offeredProjectCA(std::string_view ca) {
  if (ca == "buypass") return "production";
  if (ca == "buypass-staging") return "staging";
  return std::string(ca);
}

std::vector<views::ProjectOption> Server::projectOptions(const base::Context& ctx) const {
  std::vector<views::ProjectOption> out;
  if (projects_ == nullptr) return out;
  auto listed = projects_->List(ctx);
  if (!listed) {
    logger_->Error("list projects", {{"error", listed.error()}});
    return out;
  }
  std::map<std::string, std::string> cred_names;
  for (auto& cred : credOptions(ctx)) cred_names.emplace(std::move(cred.ID), std::move(cred.Name));
  out.reserve(listed->size());
  for (auto& p : *listed) {
    auto cred = cred_names.find(p.DNSCredentialID);
    out.push_back({.ID = std::move(p.ID),
                   .Name = std::move(p.Name),
                   .DNSProvider = p.DNSProvider,
                   .DNSCredentialID = p.DNSCredentialID,
                   .DNSCredential = cred == cred_names.end() ? "" : cred->second,
                   .CA = offeredProjectCA(p.CA),
                   .AccountEmail = std::move(p.AccountEmail)});
  }
  return out;
}

Result<projectChoice> Server::formProject(const base::Context& ctx, std::string_view project_id,
                                          certificateRequest& req) const {
  bool follow = false;
  if (req.DNSCredentialID == "project") {
    req.DNSCredentialID.clear();
    follow = true;
  }
  projectChoice choice;
  std::string_view id = base::TrimSpace(project_id);
  if (!id.empty() && projects_ != nullptr) {
    QV_ASSIGN_OR_RETURN(choice.Project, projects_->Get(ctx, id));
    if (!choice.Project) return i18n::E("err.project.gone");
  }
  if (!follow || req.Challenge != acme::kDNS01) return choice;
  if (!choice.Project) return i18n::E("err.project.cred_needs_project");
  const store::Project& p = *choice.Project;
  if (p.DNSProvider.empty() || p.DNSCredentialID.empty()) return i18n::E("err.project.no_credential", p.Name);
  std::string_view wanted = base::TrimSpace(req.DNSProvider);
  if (!wanted.empty() && !base::EqualFoldASCII(wanted, p.DNSProvider)) {
    return i18n::E("err.project.other_provider", p.Name, p.DNSProvider, req.DNSProvider);
  }
  req.DNSProvider = p.DNSProvider;
  req.DNSCredentialID = p.DNSCredentialID;
  choice.Follows = true;
  return choice;
}

}  // namespace quorvane::web
