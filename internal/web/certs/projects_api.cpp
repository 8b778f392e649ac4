// The project routes of the management API and the project assignment of a
// certificate. Failures answer {"error":{"code","message"}}; changes are
// audited and published like those of the project pages.

#include <map>

#include <fmt/format.h>

#include "acme/acme.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/certificate_repo.h"
#include "store/dns_credential_repo.h"
#include "store/project_repo.h"
#include "web/certs/api_internal.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages.h"
#include "web/certs/projects.h"

namespace quorvane::web {

namespace {

// One refusal of a project body, or a store failure behind it.
struct apiRefusal {
  int Status;
  std::string Code;
  std::string Message;
};

void answer(httpd::Response& w, const apiRefusal& refusal) {
  apiError(w, refusal.Status, refusal.Code, refusal.Message);
}

apiRefusal invalidRequest(std::string message) { return {400, "invalid_request", std::move(message)}; }

void invalidJSON(httpd::Response& w, const Error& err) {
  apiError(w, 400, "invalid_json", "invalid JSON body: " + err.Message());
}

std::string choiceList() {
  std::string out;
  for (std::string_view c : caChoices) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

}  // namespace

std::vector<JSONMember> projectRequest::jsonMembers() {
  return {jsonField("name", Name), jsonField("dns_provider", DNSProvider),
          jsonField("dns_credential_id", DNSCredentialID), jsonField("ca", CA),
          jsonField("account_email", AccountEmail)};
}

std::vector<JSONMember> certificateProjectRequest::jsonMembers() {
  return {jsonField("project_id", ProjectID), jsonField("dns_from_project", DNSFromProject)};
}

namespace {

// The API's words for projectFrom's refusals.
std::string refusalText(const Error& err) {
  const i18n::LocalizedError* refused = i18n::AsLocalized(err);
  std::string_view key = refused != nullptr ? std::string_view(refused->Key) : std::string_view();
  if (key == "err.project.name") return "name is required";
  if (key == "err.project.unknown_ca") return "ca must be one of " + choiceList();
  return "account_email is not an e-mail address";
}

// The project of a body, checked in its fixed order.
std::expected<store::Project, apiRefusal> apiProject(const base::Context& ctx, const logging::Logger& log,
                                                     const store::DNSCredentialRepo* creds, std::string_view id,
                                                     const projectRequest& body) {
  auto built = projectFrom(id, body, caSpelling::Lowered);
  if (!built) return std::unexpected(invalidRequest(refusalText(built.error())));
  store::Project p = std::move(*built);
  p.DNSCredentialID = base::TrimSpace(body.DNSCredentialID);
  if (p.DNSCredentialID.empty()) return p;
  if (p.DNSProvider.empty()) return std::unexpected(invalidRequest("dns_credential_id needs dns_provider"));
  if (creds == nullptr) return std::unexpected(invalidRequest("DNS credentials are not available on this server"));
  auto cred = creds->Get(ctx, p.DNSCredentialID);
  if (!cred) {
    log.Error("get DNS credential", {{"error", cred.error()}});
    return std::unexpected(apiRefusal{500, "internal", "could not load the DNS credential"});
  }
  if (!cred->has_value()) {
    return std::unexpected(invalidRequest(fmt::format("DNS credential {} does not exist", base::Quote(p.DNSCredentialID))));
  }
  if (!base::EqualFoldASCII((*cred)->Provider, p.DNSProvider)) {
    return std::unexpected(invalidRequest(fmt::format("DNS credential {} belongs to {}, not {}",
                                                      base::Quote((*cred)->Name), (*cred)->Provider, p.DNSProvider)));
  }
  return p;
}

}  // namespace

// Answers 503 and returns false when the server has no project store.
bool Projects::projectsAvailable(httpd::Response& w) const {
  if (deps_.projects != nullptr) return true;
  apiError(w, 503, "unavailable", kProjectsUnavailable);
  return false;
}

std::map<std::string, std::int64_t, std::less<>> Projects::projectCertCounts(const base::Context& ctx) const {
  if (deps_.certs == nullptr) return {};
  auto counts = deps_.certs->CountByProject(ctx);
  if (!counts) {
    deps_.logger->Error("list certificates", {{"error", counts.error()}});
    return {};
  }
  return std::move(*counts);
}

namespace {

std::int64_t countOf(const std::map<std::string, std::int64_t, std::less<>>& counts, std::string_view id) {
  auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

void Projects::handleListProjects(httpd::Request& r, httpd::Response& w) {
  if (!projectsAvailable(w)) return;
  const base::Context& ctx = r.Context();
  auto listed = deps_.projects->List(ctx);
  if (!listed) {
    deps_.logger->Error("list projects", {{"error", listed.error()}});
    apiError(w, 500, "internal", "could not list projects");
    return;
  }
  auto counts = projectCertCounts(ctx);
  std::string body = "[";
  for (std::size_t i = 0; i < listed->size(); i++) {
    if (i > 0) body += ',';
    appendProjectDTO(body, (*listed)[i], countOf(counts, (*listed)[i].ID));
  }
  body += ']';
  writeJSONText(w, 200, body);
}

void Projects::handleCreateProject(httpd::Request& r, httpd::Response& w) {
  if (!projectsAvailable(w)) return;
  const base::Context& ctx = r.Context();
  projectRequest body;
  if (auto decoded = decodeJSON(w, r, body.jsonMembers()); !decoded) return invalidJSON(w, decoded.error());
  auto project = apiProject(ctx, *deps_.logger, deps_.dnsCreds, "", body);
  if (!project) return answer(w, project.error());
  if (auto created = storeProject(ctx, *project, nullptr); !created) {
    deps_.logger->Error("create project", {{"error", created.error()}});
    apiError(w, 500, "internal", "could not create the project");
    return;
  }
  if (deps_.events) deps_.events->publish("certificates");
  std::string out;
  appendProjectDTO(out, *project, 0);
  writeJSONText(w, 201, out);
}

void Projects::handleGetProject(httpd::Request& r, httpd::Response& w) {
  if (!projectsAvailable(w)) return;
  const base::Context& ctx = r.Context();
  std::string_view id = r.PathValue("id");
  auto project = deps_.projects->Get(ctx, id);
  if (!project) {
    deps_.logger->Error("get project", {{"error", project.error()}});
    apiError(w, 500, "internal", "could not load the project");
    return;
  }
  if (!project->has_value()) {
    apiError(w, 404, "not_found", "project not found");
    return;
  }
  std::string out;
  appendProjectDTO(out, **project, countOf(projectCertCounts(ctx), id));
  writeJSONText(w, 200, out);
}

void Projects::handleUpdateProject(httpd::Request& r, httpd::Response& w) {
  if (!projectsAvailable(w)) return;
  const base::Context& ctx = r.Context();
  projectRequest body;
  if (auto decoded = decodeJSON(w, r, body.jsonMembers()); !decoded) return invalidJSON(w, decoded.error());
  // The whole project is replaced: a key left out clears its value, for the
  // project and for the certificates that follow it.
  auto project = apiProject(ctx, *deps_.logger, deps_.dnsCreds, r.PathValue("id"), body);
  if (!project) return answer(w, project.error());
  auto found = storeProject(ctx, *project, nullptr);
  if (!found) {
    deps_.logger->Error("update project", {{"error", found.error()}});
    apiError(w, 500, "internal", "could not save the project");
    return;
  }
  if (!*found) {
    apiError(w, 404, "not_found", "project not found");
    return;
  }
  if (deps_.events) deps_.events->publish("certificates");
  handleGetProject(r, w);
}

void Projects::handleDeleteProjectAPI(httpd::Request& r, httpd::Response& w) {
  if (!projectsAvailable(w)) return;
  const base::Context& ctx = r.Context();
  std::string_view id = r.PathValue("id");
  auto fail = [&](const Error& err) {
    deps_.logger->Error("delete project", {{"error", err}});
    apiError(w, 500, "internal", "could not delete the project");
  };
  auto project = deps_.projects->Get(ctx, id);
  if (!project) return fail(project.error());
  if (!project->has_value()) {
    apiError(w, 404, "not_found", "project not found");
    return;
  }
  bool deleted = false;
  auto written = writeInTransaction(ctx, "delete project", [&](store::Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(deleted, deps_.projects->Delete(tx, id));
    // Another request removed it between the read and the removal.
    if (!deleted) return Ok();
    return recordAuditIn(tx, ctx, "project_delete", (*project)->Name, (*project)->ID);
  });
  if (!written) return fail(written.error());
  if (!deleted) {
    apiError(w, 404, "not_found", "project not found");
    return;
  }
  if (deps_.events) deps_.events->publish("certificates");
  writeJSON(w, 204);
}

void Projects::handleSetCertificateProject(httpd::Request& r, httpd::Response& w) {
  if (!projectsAvailable(w)) return;
  const base::Context& ctx = r.Context();
  certificateProjectRequest body;
  if (auto decoded = decodeJSON(w, r, body.jsonMembers()); !decoded) return invalidJSON(w, decoded.error());
  std::string_view id = r.PathValue("id");
  auto cert = deps_.certs->Get(ctx, id);
  if (!cert) {
    apiError(w, 404, "not_found", "certificate not found");
    return;
  }
  std::string project_id(base::TrimSpace(body.ProjectID));
  std::optional<store::Project> project;
  if (!project_id.empty()) {
    auto got = deps_.projects->Get(ctx, project_id);
    if (!got) {
      deps_.logger->Error("get project", {{"error", got.error()}});
      apiError(w, 500, "internal", "could not load the project");
      return;
    }
    if (!got->has_value()) {
      apiError(w, 400, "invalid_request", fmt::format("project {} does not exist", base::Quote(project_id)));
      return;
    }
    project = std::move(*got);
  }
  if (body.DNSFromProject) {
    if (!project) {
      apiError(w, 400, "invalid_request", "dns_from_project needs project_id");
      return;
    }
    if (cert->ChallengeType != acme::kDNS01) {
      apiError(w, 400, "invalid_request", "dns_from_project applies to dns-01 certificates only");
      return;
    }
    if (project->DNSProvider.empty() || project->DNSCredentialID.empty()) {
      apiError(w, 400, "invalid_request", fmt::format("project {} has no DNS credential", base::Quote(project->Name)));
      return;
    }
  }
  std::string provider = project ? project->DNSProvider : "";
  std::string credential = project ? project->DNSCredentialID : "";
  auto set = writeInTransaction(ctx, "set certificate project", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.certs->SetProject(tx, id, project_id, body.DNSFromProject, provider, credential));
    return recordAuditIn(tx, ctx, "certificate_update", cert->CommonName, cert->ID);
  });
  if (!set) {
    deps_.logger->Error("set certificate project", {{"error", set.error()}});
    apiError(w, 500, "internal", "could not save the certificate");
    return;
  }
  if (deps_.events) deps_.events->publish("certificates");
  auto stored = deps_.certs->Get(ctx, id);
  if (!stored) {
    apiError(w, 404, "not_found", "certificate not found");
    return;
  }
  std::string out;
  appendCertificateDTO(out, *stored);
  writeJSONText(w, 200, out);
}

}  // namespace quorvane::web
