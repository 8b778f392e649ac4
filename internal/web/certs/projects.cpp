// The projects the certificate forms offer, how a certificate request
// takes over its project's DNS settings, the project cards of the
// certificate list and the project form with its save and delete.

#include <algorithm>
#include <map>

#include "acme/acme.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/dns_credential_repo.h"
#include "store/project_repo.h"
#include "web/certs/api_internal.h"
#include "web/certs/certdata_internal.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages.h"
#include "web/certs/credentials.h"
#include "web/certs/projects.h"
#include "web/views/cert_pages.h"
#include "web/views/credentials.h"

namespace quorvane::web {

std::string offeredProjectCA(std::string_view ca) {
  if (ca == "buypass") return "production";
  if (ca == "buypass-staging") return "staging";
  return std::string(ca);
}

std::vector<views::ProjectOption> CertPages::projectOptions(const base::Context& ctx) const {
  std::vector<views::ProjectOption> out;
  if (deps_.projects == nullptr) return out;
  auto listed = deps_.projects->List(ctx);
  if (!listed) {
    deps_.logger->Error("list projects", {{"error", listed.error()}});
    return out;
  }
  std::map<std::string, std::string> cred_names;
  for (auto& cred : credentials_.credOptions(ctx)) cred_names.emplace(std::move(cred.ID), std::move(cred.Name));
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

Result<projectChoice> CertPages::formProject(const base::Context& ctx, std::string_view project_id,
                                          certificateRequest& req) const {
  bool follow = false;
  if (req.DNSCredentialID == "project") {
    req.DNSCredentialID.clear();
    follow = true;
  }
  projectChoice choice;
  std::string_view id = base::TrimSpace(project_id);
  if (!id.empty() && deps_.projects != nullptr) {
    QV_ASSIGN_OR_RETURN(choice.Project, deps_.projects->Get(ctx, id));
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

std::vector<views::ProjectGroup> projectGroups(const std::vector<views::ProjectOption>& projects,
                                               std::vector<views::CertRow>& rows) {
  std::vector<views::ProjectGroup> groups;
  groups.reserve(projects.size() + 1);
  std::map<std::string_view, std::size_t> index;
  for (const auto& p : projects) {
    index.emplace(p.ID, groups.size());
    groups.push_back({.Project = p});
  }
  // Each row's group, projects.size() for none; counted first, so that each
  // group's rows are sized once and never moved while they grow.
  const std::size_t none_at = projects.size();
  std::vector<std::size_t> group_of(rows.size(), none_at);
  std::vector<std::size_t> counts(projects.size() + 1, 0);
  for (std::size_t i = 0; i < rows.size(); i++) {
    if (!rows[i].ProjectID.empty()) {
      if (auto found = index.find(rows[i].ProjectID); found != index.end()) group_of[i] = found->second;
    }
    counts[group_of[i]]++;
  }
  views::ProjectGroup none;
  none.Rows.reserve(counts[none_at]);
  for (std::size_t g = 0; g < none_at; g++) groups[g].Rows.reserve(counts[g]);
  for (std::size_t i = 0; i < rows.size(); i++) {
    (group_of[i] == none_at ? none : groups[group_of[i]]).Rows.push_back(std::move(rows[i]));
  }
  if (!none.Rows.empty() || projects.empty()) groups.push_back(std::move(none));
  return groups;
}

Projects::Projects(core::Deps& deps, const Credentials& credentials)
    : core::Wing(deps), credentials_(credentials) {}

void Projects::handleProjectPage(httpd::Request& r, httpd::Response& w) {
  base::Context ui = uiContext(r);
  const base::Context& ctx = r.Context();
  views::ProjectFormData data{.Providers = dnsProviderOptions(ui), .Creds = credentials_.credOptions(ctx)};
  if (std::string_view id = r.PathValue("id"); !id.empty()) {
    if (deps_.projects == nullptr) return pageNotFound(r, w);
    auto got = deps_.projects->Get(ctx, id);
    if (!got || !got->has_value()) return pageNotFound(r, w);
    store::Project& p = **got;
    data.Project = {.ID = std::move(p.ID),
                    .Name = std::move(p.Name),
                    .DNSProvider = std::move(p.DNSProvider),
                    .DNSCredentialID = std::move(p.DNSCredentialID),
                    .CA = offeredProjectCA(p.CA),
                    .AccountEmail = std::move(p.AccountEmail)};
  }
  views::User frame = requestUser(r);
  renderPage(w, r, [frame, data = std::move(data)](const base::Context& c, html::Writer& out) {
    views::ProjectFormPage(c, data, frame)(out);
  });
}

Result<store::Project> projectFrom(std::string_view id, const projectRequest& fields, caSpelling ca) {
  store::Project p{.ID = std::string(id),
                   .Name = std::string(base::TrimSpace(fields.Name)),
                   .DNSProvider = base::ToLowerASCII(base::TrimSpace(fields.DNSProvider)),
                   .CA = ca == caSpelling::Lowered ? base::ToLowerASCII(base::TrimSpace(fields.CA)) : fields.CA,
                   .AccountEmail = std::string(base::TrimSpace(fields.AccountEmail))};
  if (p.Name.empty()) return i18n::E("err.project.name");
  if (!p.CA.empty() && std::find(caChoices.begin(), caChoices.end(), p.CA) == caChoices.end()) {
    return i18n::E("err.project.unknown_ca", p.CA);
  }
  if (!p.AccountEmail.empty() && p.AccountEmail.find('@') == std::string::npos) return i18n::E("err.project.email");
  return p;
}

void Projects::handleSaveProject(httpd::Request& r, httpd::Response& w) {
  if (deps_.projects == nullptr) return uiError(w, r, 503, "err.projects_unavailable");
  if (!parseFormBody(r)) return uiError(w, r, 400, "err.invalid_form");
  const base::Context& ctx = r.Context();
  auto built = projectFrom(r.PathValue("id"),
                           {.Name = std::string(r.PostFormValue("name")),
                            .DNSProvider = std::string(r.PostFormValue("dns_provider")),
                            .CA = std::string(r.PostFormValue("ca")),
                            .AccountEmail = std::string(r.PostFormValue("account_email"))},
                           caSpelling::AsTyped);
  if (!built) return uiErr(w, r, 400, built.error());
  store::Project project = std::move(*built);
  std::string choice(r.PostFormValue("dns_credential_id"));

  std::optional<store::DNSCredential> fresh;
  if (project.DNSProvider.empty() || choice.empty() || choice == "project") {
    // No provider means no credential, whatever was chosen.
  } else if (choice == "new") {
    store::Certificate for_cred{.ChallengeType = std::string(acme::kDNS01), .DNSProvider = project.DNSProvider};
    auto made = credentials_.wizardCredential(r, for_cred);
    if (!made) return uiErr(w, r, 400, made.error());
    fresh = std::move(*made);
  } else {
    auto got = deps_.dnsCreds == nullptr ? Result<std::optional<store::DNSCredential>>(std::nullopt)
                                    : deps_.dnsCreds->Get(ctx, choice);
    if (!got || !got->has_value()) return uiError(w, r, 400, "err.project.cred_gone");
    const store::DNSCredential& cred = **got;
    if (!base::EqualFoldASCII(cred.Provider, project.DNSProvider)) {
      return uiError(w, r, 400, "err.project.cred_other_provider", cred.Name, cred.Provider, project.DNSProvider);
    }
    project.DNSCredentialID = cred.ID;
  }
  auto stored = storeProject(ctx, project, fresh ? &*fresh : nullptr);
  if (!stored) {
    deps_.logger->Error("save project", {{"error", stored.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (!*stored) return pageNotFound(r, w);
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, withNotice("/certificates#project-" + project.ID, "project_saved"), 303);
}

Result<bool> Projects::storeProject(const base::Context& ctx, store::Project& project,
                                    store::DNSCredential* fresh) const {
  bool found = true;
  auto written = writeInTransaction(ctx, "save project", [&](store::Tx& tx) -> Result<void> {
    if (fresh != nullptr) {
      QV_RETURN_IF_ERROR(deps_.dnsCreds->Create(tx, *fresh));
      project.DNSCredentialID = fresh->ID;
      QV_RETURN_IF_ERROR(recordAuditIn(tx, ctx, "credential_create", fresh->Name, fresh->Provider));
    }
    if (project.ID.empty()) {
      QV_RETURN_IF_ERROR(deps_.projects->Create(tx, project));
      return recordAuditIn(tx, ctx, "project_create", project.Name, "");
    }
    QV_ASSIGN_OR_RETURN(found, deps_.projects->Update(tx, project));
    // Ends the transaction, so the credential made for it goes too.
    if (!found) return Error("project gone");
    return recordAuditIn(tx, ctx, "project_update", project.Name, project.ID);
  });
  if (!found) return false;
  QV_RETURN_IF_ERROR(written);
  return true;
}

void Projects::handleDeleteProject(httpd::Request& r, httpd::Response& w) {
  if (deps_.projects == nullptr) return uiError(w, r, 503, "err.projects_unavailable");
  const base::Context& ctx = r.Context();
  std::string id(r.PathValue("id"));
  // Read first: once deleted, the audit entry would name the project by its ID only.
  std::string name;
  if (auto found = deps_.projects->Get(ctx, id); found && *found) name = (*found)->Name;
  // A failed delete is answered as one: the project, its links and the
  // audit log are as they were.
  auto deleted = writeInTransaction(ctx, "delete project", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.projects->Delete(tx, id));
    return recordAuditIn(tx, ctx, "project_delete", id, name);
  });
  if (!deleted) {
    deps_.logger->Error("delete project", {{"error", deleted.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (deps_.events) deps_.events->publish("certificates");
  httpd::Redirect(r, w, "/certificates", 303);
}

}  // namespace quorvane::web
