// Bulk setup from the agent detail page: the chosen found applications get
// their missing certificates (made from a template) and deployment tasks in
// one go, and the page shows a summary.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "deploy/catalog.h"
#include "deploy/deployer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/catalog.h"
#include "logging/logging.h"
#include "scheduler/scheduler.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "web/agents/agentapps_internal.h"
#include "web/agents/agentapps.h"
#include "web/agents/bulksetup_internal.h"
#include "web/certs/certpages.h"
#include "web/certs/prepare.h"
#include "web/core/http.h"
#include "web/views/found.h"

namespace quorvane::web {

namespace {

std::string appLabel(const discover::App& app) { return app.Name.empty() ? app.Kind : app.Name; }

}  // namespace

store::Certificate fromTemplate(const store::Certificate& tmpl, const std::vector<std::string>& names) {
  store::Certificate c;
  c.CommonName = names.empty() ? std::string() : names.front();
  if (names.size() > 1) c.SANs = cleanSANs(c.CommonName, {names.begin() + 1, names.end()});
  c.KeyType = tmpl.KeyType;
  c.ChallengeType = tmpl.ChallengeType;
  c.CADirURL = tmpl.CADirURL;
  c.AccountEmail = tmpl.AccountEmail;
  c.DNSProvider = tmpl.DNSProvider;
  c.HTTPIface = tmpl.HTTPIface;
  c.HTTPPort = tmpl.HTTPPort;
  c.TLSIface = tmpl.TLSIface;
  c.TLSPort = tmpl.TLSPort;
  c.DNSCredentialID = tmpl.DNSCredentialID;
  c.ProjectID = tmpl.ProjectID;
  c.DNSFromProject = tmpl.DNSFromProject;
  c.RenewBeforeDays = tmpl.RenewBeforeDays;
  c.EABKID = tmpl.EABKID;
  c.EABHMAC = tmpl.EABHMAC;
  return c;
}

Result<store::Certificate> AgentApps::createFromTemplate(const base::Context& ctx, const store::Certificate* tmpl,
                                                      const std::vector<std::string>& names) {
  if (tmpl == nullptr) return Error("no template");
  const store::Certificate made = fromTemplate(*tmpl, names);
  QV_ASSIGN_OR_RETURN(preparedCertificate cert, certs_.prepareCertificate(ctx, {.Made = &made}));
  QV_RETURN_IF_ERROR(certs_.storeCertificate(ctx, cert, nullptr));
  return std::move(cert.Cert);
}

bulkResult AgentApps::bulkSetup(const base::Context& ctx, std::string_view agent_id, const std::vector<discover::App>& apps,
                             const store::Certificate* tmpl, const std::vector<appAction>& plans,
                             const std::vector<std::size_t>& chosen, std::vector<store::DeploymentTask> tasks) {
  bulkResult out;
  const std::set<std::string> claimed = claimedTargets(apps);
  std::map<std::string, store::Certificate> created;
  for (std::size_t pos : chosen) {
    const appAction& plan = plans[pos];
    const std::string label = pos < apps.size() ? appLabel(apps[pos]) : std::string();
    store::Certificate cert;
    if (plan.Kind == "create") {
      const std::string key = base::Join(plan.Names, ",");
      if (auto it = created.find(key); it != created.end()) {
        cert = it->second;
      } else {
        Result<store::Certificate> made = createFromTemplate(ctx, tmpl, plan.Names);
        if (!made) {
          deps_.logger->Warn("bulk setup: add domain", {{"agent", agent_id}, {"app", label}, {"error", made.error()}});
          out.Failed.push_back(label);
          continue;
        }
        cert = *made;
        created.emplace(key, *made);
        ++out.Certificates;
      }
    } else if (plan.Cert != nullptr) {
      cert = *plan.Cert;
    } else {
      continue;
    }
    const settingsMap settings = fillSuggestion(plan.Config, certFileName(cert.CommonName));
    // Already served, or a type no longer offered: nothing to do, no failure.
    if (coveringTask(tasks, cert.ID, plan.Type, settings, claimed) != nullptr) continue;
    if (deploy::Withdrawn(plan.Type)) continue;
    const nlohmann::json config(settings);
    if (auto valid = deployers_.Validate(plan.Type, config); !valid) {
      deps_.logger->Warn("bulk setup: deployment", {{"agent", agent_id}, {"app", label}, {"error", valid.error()}});
      out.Failed.push_back(label);
      continue;
    }
    store::DeploymentTask task{.CertificateID = cert.ID, .Type = plan.Type, .Config = config.dump(),
                               .AgentID = std::string(agent_id)};
    auto stored = writeInTransaction(ctx, "create deployment task", [&](store::Tx& tx) -> Result<void> {
      QV_RETURN_IF_ERROR(deps_.tasks->Create(tx, task));
      return recordAuditIn(tx, ctx, "task_create", cert.ID, plan.Type);
    });
    if (!stored) {
      deps_.logger->Error("bulk setup: create task", {{"error", stored.error()}});
      out.Failed.push_back(label);
      continue;
    }
    tasks.push_back(task);
    ++out.Tasks;
  }
  return out;
}

void AgentApps::handleBulkSetup(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr || deps_.tasks == nullptr) return uiError(w, r, 503, "err.agents_unavailable");
  if (!r.ParseForm()) return uiError(w, r, 400, "err.invalid_form");
  const base::Context& ctx = r.Context();
  std::string id(r.PathValue("id"));
  auto found = deps_.agents->Get(ctx, id);
  if (!found) {
    deps_.logger->Error("get agent", {{"agent", id}, {"error", found.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (!found->has_value()) return pageNotFound(r, w);
  const store::Agent& agent = **found;
  const std::string back = "/agents/" + httpd::PathEscape(agent.ID);

  auto tasks = deps_.tasks->ListAssignedToAgent(ctx, agent.ID);
  if (!tasks) {
    deps_.logger->Error("list agent tasks", {{"error", tasks.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  const std::shared_ptr<const appPlans> plans = agentAppPlans(ctx, agent, *tasks);
  const httpd::Values& form = r.PostForm();
  if (!plans->Report || form.Get("scan") != views::ScanStamp(plans->Report->ScannedAt)) {
    return httpd::Redirect(r, w, back + "?setup=stale", 303);
  }

  std::vector<std::size_t> chosen;
  std::set<std::size_t> seen;
  bool creates = false;
  for (const std::string& value : form.All("app")) {
    std::optional<std::int64_t> n = base::ParseInt(value);
    if (!n || *n < 0 || static_cast<std::uint64_t>(*n) >= plans->Actions.size()) continue;
    auto pos = static_cast<std::size_t>(*n);
    if (plans->Actions[pos].Kind.empty() || !seen.insert(pos).second) continue;
    chosen.push_back(pos);
    creates = creates || plans->Actions[pos].Kind == "create";
  }

  std::optional<store::Certificate> tmpl;
  if (creates) {
    std::string tmpl_id(form.Get("template"));
    Result<store::Certificate> got = Error("no template");
    if (!tmpl_id.empty() && deps_.certs != nullptr) got = deps_.certs->Get(ctx, tmpl_id);
    if (!got || !got->HTTPWebroot.empty()) return uiError(w, r, 400, "err.choose_template_domain");
    tmpl = std::move(*got);
  }

  bulkResult result =
      bulkSetup(ctx, agent.ID, plans->Report->Apps, tmpl ? &*tmpl : nullptr, plans->Actions, chosen, std::move(*tasks));
  if (result.Tasks > 0 || result.Certificates > 0) {
    if (deps_.scheduler != nullptr) deps_.scheduler->Wake();
    if (deps_.events) deps_.events->publish("changed");
  }
  // Keys in the order domains, failed, setup, tasks: Encode sorts them so.
  httpd::Values q;
  q.Set("domains", std::to_string(result.Certificates));
  if (!result.Failed.empty()) q.Set("failed", base::Join(result.Failed, ", "));
  q.Set("setup", "done");
  q.Set("tasks", std::to_string(result.Tasks));
  httpd::Redirect(r, w, back + "?" + q.Encode(), 303);
}

std::string setupFlash(const httpd::Request& r) {
  const std::string lang = i18n::FromContext(uiContext(r));
  std::string_view setup = r.Query().Get("setup");
  if (setup == "done") {
    std::string text = i18n::T(lang, "apps.bulk.done", std::string(r.Query().Get("tasks")),
                               std::string(r.Query().Get("domains")));
    if (std::string_view failed = r.Query().Get("failed"); !failed.empty()) {
      text += " " + i18n::T(lang, "apps.bulk.failed", std::string(failed));
    }
    return text;
  }
  if (setup == "stale") return i18n::T(lang, "apps.bulk.stale");
  return "";
}

}  // namespace quorvane::web
