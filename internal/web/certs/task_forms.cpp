// The deployment task forms: adding tasks for one or more executors,
// changing a task's executor and settings, deleting a task and deploying it
// again, and the preset with which the picker edits a task.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include <boost/url/parse.hpp>

#include "deploy/catalog.h"
#include "deploy/deployer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "logging/logging.h"
#include "store/deployment_task_repo.h"
#include "web/certs/certpages.h"
#include "web/certs/deploy_tasks.h"
#include "web/certs/certpages_internal.h"
#include "web/certs/task_forms_internal.h"
#include "web/core/http.h"
#include "web/deployments/deployments.h"
#include "web/views/forms.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kServerExecutor = "server";

std::string CertificatePage(std::string_view cert_id) { return "/certificates/" + httpd::PathEscape(cert_id); }

std::optional<deploy::DeployerInfo> CatalogEntry(std::string_view type) {
  for (auto& info : deploy::Catalog()) {
    if (info.Type == type) return std::move(info);
  }
  return std::nullopt;
}

// A setting as the picker's fields show it.
std::string SettingText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The return path of a redeploy: the form's "back", else the Referer's path.
std::optional<std::string> RedeployReturn(httpd::Request& r) {
  if (std::string_view back = r.PostForm().Get("back"); !back.empty()) {
    if (auto local = localPath(back)) return local;
    return std::nullopt;
  }
  auto referer = boost::urls::parse_uri_reference(r.Header().Get("Referer"));
  if (!referer || referer->encoded_path().empty()) return std::nullopt;
  return localPath(referer->encoded_path());
}

}  // namespace

views::DeployPreset editTaskPreset(const store::DeploymentTask& task) {
  views::DeployPreset preset{.Type = task.Type, .AgentID = task.AgentID, .Server = task.OnServer};
  auto entry = CatalogEntry(task.Type);
  auto stored = parseTaskConfig(task.Config);
  if (!entry || !stored) return preset;
  for (const auto& field : entry->Fields) {
    if (field.Secret) continue;
    if (auto it = stored->find(field.Key); it != stored->end() && !it->second.is_null()) {
      preset.Config.emplace(field.Key, SettingText(it->second));
    }
  }
  return preset;
}

std::optional<store::DeploymentTask> DeployTasks::ownTask(httpd::Response& w, httpd::Request& r) {
  auto found = deps_.tasks->Get(r.Context(), r.PathValue("taskID"));
  if (!found || !found->has_value() || (*found)->CertificateID != r.PathValue("id")) {
    if (!found) deps_.logger->Error("get task", {{"error", found.error()}});
    pageNotFound(r, w);
    return std::nullopt;
  }
  return std::move(**found);
}

void DeployTasks::handleAddTaskForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.tasks == nullptr) return uiError(w, r, 503, "err.tasks_unavailable");
  if (!r.ParseForm()) return uiError(w, r, 400, "err.invalid_form");
  const httpd::Values& form = r.PostForm();
  std::vector<std::string> executors = uniqueNonEmpty(form.All("agent_id"));
  if (executors.empty()) return uiError(w, r, 400, "err.choose_executor_multi");
  const std::string type(form.Get("type"));
  if (deploy::Withdrawn(type)) return uiError(w, r, 400, "err.deploy.withdrawn", type);
  bool on_server = std::find(executors.begin(), executors.end(), kServerExecutor) != executors.end();
  if (on_server && !deploy::ServerCapable(type)) return uiError(w, r, 400, "err.task.agent_only", type);
  const std::string config_text(form.Get("config"));
  auto config = parseTaskConfig(config_text);
  if (!config) return uiError(w, r, 400, "err.invalid_config_json");
  if (auto valid = deployments_.Deployers().Validate(type, deploy::Options(*config)); !valid) return uiErr(w, r, 400, valid.error());

  const std::string cert_id(r.PathValue("id"));
  // One task per executor, all of them or none.
  auto created = writeInTransaction(r.Context(), "create task", [&](store::Tx& tx) -> Result<void> {
    for (const auto& executor : executors) {
      store::DeploymentTask task{.CertificateID = cert_id, .Type = type, .Config = config_text};
      if (executor == kServerExecutor) {
        task.OnServer = true;
      } else {
        task.AgentID = executor;
      }
      QV_RETURN_IF_ERROR(deps_.tasks->Create(tx, task));
      QV_RETURN_IF_ERROR(recordAuditIn(tx, r.Context(), "task_create", cert_id, type));
    }
    return Ok();
  });
  if (!created) {
    deps_.logger->Error("create task", {{"error", created.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (on_server) deployments_.startServerPass();
  if (deps_.events) deps_.events->publish("changed");
  httpd::Redirect(r, w, withNotice(CertificatePage(cert_id), "task_added"), 303);
}

void DeployTasks::handleEditTaskPage(httpd::Request& r, httpd::Response& w) {
  if (deps_.tasks == nullptr) return uiError(w, r, 503, "err.tasks_unavailable");
  std::optional<store::DeploymentTask> task = ownTask(w, r);
  if (!task) return;
  // The picker takes the task's own settings; nothing of the query reaches it.
  renderDeployPicker(w, r, task->CertificateID, editTaskPreset(*task), task->ID);
}

void DeployTasks::handleUpdateTaskForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.tasks == nullptr) return uiError(w, r, 503, "err.tasks_unavailable");
  if (!r.ParseForm()) return uiError(w, r, 400, "err.invalid_form");
  std::optional<store::DeploymentTask> task = ownTask(w, r);
  if (!task) return;
  const httpd::Values& form = r.PostForm();
  std::vector<std::string> executors = uniqueNonEmpty(form.All("agent_id"));
  if (executors.empty()) return uiError(w, r, 400, "err.choose_executor");
  const std::string& executor = executors.front();
  // A local target belongs to its agent's host; one without an agent may get one.
  if (deploy::IsLocal(task->Type) && !task->AgentID.empty() && executor != task->AgentID) {
    return uiError(w, r, 400, "err.task.local", task->Type);
  }
  const bool on_server = executor == kServerExecutor;
  if (on_server && !deploy::ServerCapable(task->Type)) return uiError(w, r, 400, "err.task.agent_only", task->Type);
  auto config = parseTaskConfig(form.Get("config"));
  if (!config) return uiError(w, r, 400, "err.invalid_config_json");

  // The page never shows a stored secret: a field left out keeps it, one
  // sent empty replaces it.
  if (auto entry = CatalogEntry(task->Type)) {
    auto stored = parseTaskConfig(task->Config);
    for (const auto& field : entry->Fields) {
      if (!field.Secret || config->contains(field.Key) || !stored) continue;
      if (auto it = stored->find(field.Key); it != stored->end()) (*config)[field.Key] = it->second;
    }
  }
  const deploy::Options options(*config);
  if (auto valid = deployments_.Deployers().Validate(task->Type, options); !valid) return uiErr(w, r, 400, valid.error());

  try {
    task->Config = options.dump();
  } catch (const nlohmann::json::exception& e) {
    deps_.logger->Error("update task", {{"error", e.what()}});
    return uiError(w, r, 500, "err.internal");
  }
  task->OnServer = on_server;
  task->AgentID = on_server ? "" : executor;
  auto updated = writeInTransaction(r.Context(), "update task", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.tasks->Update(tx, *task));
    return recordAuditIn(tx, r.Context(), "task_update", task->CertificateID, task->Type);
  });
  if (!updated) {
    deps_.logger->Error("update task", {{"error", updated.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (task->OnServer) deployments_.startServerPass();
  if (deps_.events) deps_.events->publish("changed");
  httpd::Redirect(r, w, CertificatePage(task->CertificateID), 303);
}

void DeployTasks::handleDeleteTaskForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.tasks == nullptr) return uiError(w, r, 503, "err.tasks_unavailable");
  const std::string cert_id(r.PathValue("id"));
  auto found = deps_.tasks->Get(r.Context(), r.PathValue("taskID"));
  if (!found) {
    deps_.logger->Error("delete task", {{"error", found.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  // Gone already: what the operator wanted, and nothing to record.
  if (!found->has_value()) return httpd::Redirect(r, w, CertificatePage(cert_id), 303);
  // Only through its own certificate's page, so the audit names the right one.
  if ((*found)->CertificateID != cert_id) return pageNotFound(r, w);
  auto deleted = writeInTransaction(r.Context(), "delete task", [&](store::Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(bool gone, deps_.tasks->Delete(tx, (*found)->ID));
    if (!gone) return Ok();
    return recordAuditIn(tx, r.Context(), "task_delete", cert_id, (*found)->ID);
  });
  if (!deleted) {
    deps_.logger->Error("delete task", {{"error", deleted.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  httpd::Redirect(r, w, CertificatePage(cert_id), 303);
}

void DeployTasks::handleRedeployTask(httpd::Request& r, httpd::Response& w) {
  if (deps_.tasks == nullptr) return uiError(w, r, 503, "err.tasks_unavailable");
  std::optional<store::DeploymentTask> task = ownTask(w, r);
  if (!task) return;
  auto reset = writeInTransaction(r.Context(), "redeploy task", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.tasks->Redeploy(tx, task->ID));
    return recordAuditIn(tx, r.Context(), "task_redeploy", task->CertificateID, task->Type);
  });
  if (!reset) {
    deps_.logger->Error("redeploy task", {{"error", reset.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  if (task->OnServer) deployments_.startServerPass();
  if (deps_.events) deps_.events->publish("changed");
  (void)r.ParseForm();
  httpd::Redirect(r, w, RedeployReturn(r).value_or(CertificatePage(task->CertificateID)), 303);
}

}  // namespace quorvane::web
