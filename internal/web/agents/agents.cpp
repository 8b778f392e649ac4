// The command forms of the agent pages (restart, scan, update), the flash
// line the pages show after a command, and the rename, delete and deploy
// forms of the agent detail page.

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/catalog.h"
#include "logging/logging.h"
#include "base/strings.h"
#include "store/agent_repo.h"
#include "deploy/catalog.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "web/agents/agentapps.h"
#include "web/agents/agentpages.h"
#include "web/certs/certpages.h"
#include "web/agents/bulksetup_internal.h"
#include "web/views/agents.h"
#include "web/agents/agentapps_internal.h"
#include "web/agents/plan_cache_internal.h"
#include "web/core/http.h"

namespace quorvane::web {

void AgentPages::agentCommand(httpd::Response& w, httpd::Request& r, std::string_view word) {
  if (deps_.agents == nullptr) {
    uiError(w, r, 503, "err.agents_unavailable");
    return;
  }
  std::string id(r.PathValue("id"));
  bool changed = false;
  auto written = writeInTransaction(r.Context(), "agent command", [&](store::Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(changed, word == "scan"     ? deps_.agents->RequestScan(tx, id)
                                 : word == "update" ? deps_.agents->RequestUpdate(tx, id)
                                                    : deps_.agents->RequestRestart(tx, id));
    if (!changed) return Ok();
    return recordAuditIn(tx, r.Context(), "agent_" + std::string(word), id, "");
  });
  if (!written) {
    deps_.logger->Error("agent command", {{"command", word}, {"agent", id}, {"error", written.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (!changed) {
    pageNotFound(r, w);
    return;
  }
  if (deps_.events) deps_.events->publish("agents");
  std::string target = r.FormValue("back") == "list" ? "/agents" : "/agents/" + httpd::PathEscape(id);
  httpd::Redirect(r, w, target + "?" + std::string(word) + "=requested", 303);
}

namespace {

// Why the new-deployment form sent the browser back, from the marker
// handleAgentDeploy put into the address, with the text that was typed.
void deployRefusal(const httpd::Request& r, views::AgentDetail& d) {
  const std::string_view why = r.Query().Get("deploy");
  if (why != "unknown" && why != "choose") return;
  const std::string_view typed = base::TrimSpace(r.Query().Get("domain"));
  if (why == "unknown" && !typed.empty() && typed.size() <= kMaxCertOptionsQuery && base::ValidUTF8(typed)) {
    d.DeployTyped = std::string(typed);
    d.DeployError = i18n::T(i18n::FromContext(uiContext(r)), "agents.deploy_unknown", d.DeployTyped);
    return;
  }
  d.DeployError = i18n::T(i18n::FromContext(uiContext(r)), "agents.deploy_choose");
}

}  // namespace

void AgentPages::handleRestartAgentForm(httpd::Request& r, httpd::Response& w) { agentCommand(w, r, "restart"); }
void AgentPages::handleScanAgentForm(httpd::Request& r, httpd::Response& w) { agentCommand(w, r, "scan"); }
void AgentPages::handleUpdateAgentForm(httpd::Request& r, httpd::Response& w) { agentCommand(w, r, "update"); }

void AgentPages::handleAgentDetail(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) return uiError(w, r, 503, "err.agents_unavailable");
  const std::optional<store::Agent> found = pathAgent(w, r);
  if (!found) return;
  const store::Agent& agent = *found;

  views::AgentDetail d{.Agent = agentRowOf(agent), .ScanPending = agent.ScanPending()};
  // The scan's and the update's messages go once what they announced is done;
  // restart and uninstall messages stay.
  d.Flash = commandFlash(r);
  if (r.Query().Get("scan") == "requested" && !d.ScanPending) {
    d.Flash.clear();
  } else if (r.Query().Get("update") == "requested" && !d.Agent.UpdatePending) {
    d.Flash.clear();
  }
  if (d.Flash.empty()) d.Flash = setupFlash(r);
  deployRefusal(r, d);
  d.Agent.OnServer = onServerHost(agent);

  std::vector<store::DeploymentTask> tasks;
  if (deps_.tasks != nullptr) {
    if (auto listed = deps_.tasks->ListAssignedToAgent(r.Context(), agent.ID); listed) {
      tasks = std::move(*listed);
    } else {
      deps_.logger->Error("list agent tasks", {{"error", listed.error()}});
    }
  }

  // The pickers and the tasks' domains come from the certificates' names
  // the plans keep (ID, common name, CA flag and web root, by common name),
  // read again only after a certificate changed; a task whose certificate
  // is gone shows its ID.
  std::shared_ptr<const planCerts> names;
  if (deps_.certs != nullptr) {
    names = planCerts_->Current(r.Context(), *deps_.certs);
    d.CertCount = names->Certs.size();
    if (!names->Certs.empty()) {
      const store::Certificate& c = names->Certs.front();
      d.FirstCert = views::DomainOption{.ID = c.ID, .Name = c.CommonName, .IsCA = c.IsCA};
    }
    auto tmpl = std::find_if(names->Certs.begin(), names->Certs.end(),
                             [](const store::Certificate& c) { return c.HTTPWebroot.empty(); });
    if (tmpl != names->Certs.end()) d.FirstTemplate = views::DomainOption{.ID = tmpl->ID, .Name = tmpl->CommonName};
  }
  auto task_domain = [&](const std::string& cert_id) -> const std::string& {
    if (names == nullptr) return cert_id;
    auto it = names->ByID.find(cert_id);
    return it == names->ByID.end() ? cert_id : it->second->CommonName;
  };

  std::map<std::string, std::string, std::less<>> labels;
  for (const deploy::DeployerInfo& info : deploy::Catalog()) labels.emplace(info.Type, info.Label);
  for (const store::DeploymentTask& t : tasks) {
    views::AgentDeployment row{
        .ID = t.ID, .CertID = t.CertificateID, .Domain = task_domain(t.CertificateID), .Type = t.Type};
    if (auto it = labels.find(t.Type); it != labels.end()) row.Label = it->second;
    d.Tasks.push_back(std::move(row));
  }

  const std::shared_ptr<const appPlans> plans = apps_.agentAppPlans(r.Context(), agent, tasks);
  d.Apps = plans->Rows;
  // Without a template the bulk setup cannot create certificates.
  if (!d.FirstTemplate) {
    for (views::AgentApp& app : d.Apps) {
      if (app.Bulk == "create") app.Bulk.clear();
    }
  }
  if (plans->Report) {
    d.ScannedAt = plans->Report->ScannedAt;
    d.ScanErrors = plans->Report->Errors;
    const std::size_t n = std::min(plans->Report->Errors.size(), plans->Report->ErrorsMsg.size());
    for (std::size_t i = 0; i < n; ++i) d.ScanErrorsMsg.push_back(plans->Report->ErrorsMsg[i].Encode());
  }
  // Long application lists are shown a page at a time; anything but a
  // whole number past zero is the first page.
  if (auto page = base::ParseInt(r.Query().Get("page")); page && *page > 1) d.AppsPage = *page;
  views::User page_user = requestUser(r);
  // The page is written once, so the view model (thousands of rows) moves
  // into it rather than being copied.
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) {
    views::AgentDetailPage(c, now(), std::move(page_user), std::move(d))(out);
  });
}

std::optional<store::Agent> AgentPages::pathAgent(httpd::Response& w, httpd::Request& r) {
  std::string id(r.PathValue("id"));
  auto found = deps_.agents->Get(r.Context(), id);
  if (!found) {
    deps_.logger->Error("get agent", {{"agent", id}, {"error", found.error()}});
    uiError(w, r, 500, "err.internal");
    return std::nullopt;
  }
  if (!found->has_value()) pageNotFound(r, w);
  return std::move(*found);
}

void AgentPages::handleRenameAgentForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) {
    uiError(w, r, 503, "err.agents_unavailable");
    return;
  }
  if (!r.ParseForm()) {
    uiError(w, r, 400, "err.invalid_form");
    return;
  }
  std::string id(r.PathValue("id"));
  // An empty name clears the agent's own, so its display name falls back.
  std::string name(base::TrimSpace(r.PostFormValue("name")));
  auto renamed = writeInTransaction(r.Context(), "rename agent", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.agents->SetName(tx, id, name));
    return recordAuditIn(tx, r.Context(), "agent_rename", id, name);
  });
  if (!renamed) {
    deps_.logger->Error("rename agent", {{"agent", id}, {"error", renamed.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (deps_.events) deps_.events->publish("agents");
  std::string target = r.PostFormValue("back") == "/agents" ? "/agents" : "/agents/" + httpd::PathEscape(id);
  httpd::Redirect(r, w, target, 303);
}

void AgentPages::handleDeleteAgentForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) {
    uiError(w, r, 503, "err.agents_unavailable");
    return;
  }
  std::string id(r.PathValue("id"));
  // Read first: once deleted, the audit entry would name the agent by its ID
  // only; it keeps the display name, as a removal request does.
  std::string name;
  if (auto found = deps_.agents->Get(r.Context(), id); found && *found) name = agentDisplayName(**found);
  // A record that could not be deleted is still there: saying it is gone
  // would be a failure reported as success. An unknown ID is no failure.
  auto deleted = writeInTransaction(r.Context(), "delete agent", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.agents->Delete(tx, id));
    return recordAuditIn(tx, r.Context(), "agent_delete", id, name);
  });
  if (!deleted) {
    deps_.logger->Error("delete agent", {{"agent", id}, {"error", deleted.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (deps_.events) deps_.events->publish("agents");
  httpd::Redirect(r, w, "/agents", 303);
}

void AgentPages::handleAgentDeploy(httpd::Request& r, httpd::Response& w) {
  // The picker's text box posts what was typed as "domain": a name typed
  // without a pick from the list chooses the certificate of that name.
  const std::string_view typed = base::TrimSpace(r.Query().Get("domain"));
  const std::string agent(r.PathValue("id"));
  const std::string cert_id = pickedCert(r.Context(), r.Query().Get("cert"), typed);
  if (cert_id.empty()) {
    // Back to the agent's form, which says why beside the field; a text
    // no certificate could be called is not shown again.
    const bool shown = !typed.empty() && typed.size() <= kMaxCertOptionsQuery && base::ValidUTF8(typed);
    std::string back = "/agents/" + httpd::PathEscape(agent) + "?deploy=" + (shown ? "unknown" : "choose");
    if (shown) back += "&domain=" + httpd::QueryEscape(typed);
    // The browser scrolls the form, far down a long page, into view.
    back += "#agent_deploy_cert";
    httpd::Redirect(r, w, back, 303);
    return;
  }
  // The agent is not looked up: the picker shows what it finds.
  httpd::Redirect(r, w, findURL(cert_id, agent, r.Query().Get("preset")), 303);
}

std::string commandFlash(const httpd::Request& r) {
  static constexpr std::array<std::string_view, 4> kWords = {"restart", "scan", "update", "remove"};
  for (std::string_view word : kWords) {
    if (r.Query().Get(word) == "requested") {
      return i18n::T(i18n::FromContext(uiContext(r)), "agents.flash." + std::string(word));
    }
  }
  return "";
}

}  // namespace quorvane::web
