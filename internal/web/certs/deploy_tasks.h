#pragma once

// The deployment tasks of a certificate: the deploy picker for a new or an
// edited task, and the forms that add, change, delete and deploy a task
// again.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane {
namespace store {
struct Certificate;
struct DeploymentTask;
}  // namespace store
namespace web::views {
struct DeployPickerData;
struct DeployPreset;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

class Deployments;
struct editAgents;

// The deploy preset of one application in an agent's last scan for cert;
// nullopt when the scan names no such application.
using scanPresetFunc = std::function<std::optional<views::DeployPreset>(
    const base::Context& ctx, std::string_view agent_id, std::string_view app, std::string_view scan,
    const store::Certificate* cert)>;

// Holds no state of its own; the services it calls are borrowed. Thread-safe.
class DeployTasks final : public core::Wing {
 public:
  // deployments validates the settings and runs the server's tasks; it must
  // outlive this object. scan_preset reads the agent pages' application
  // plans.
  DeployTasks(core::Deps& deps, Deployments& deployments, scanPresetFunc scan_preset);

  // Handlers of the web interface, in the order of the route table.
  void handleDeployPickerPage(httpd::Request& r, httpd::Response& w);
  void handleAddTaskForm(httpd::Request& r, httpd::Response& w);
  void handleDeleteTaskForm(httpd::Request& r, httpd::Response& w);
  void handleEditTaskPage(httpd::Request& r, httpd::Response& w);
  void handleUpdateTaskForm(httpd::Request& r, httpd::Response& w);
  void handleRedeployTask(httpd::Request& r, httpd::Response& w);

  // Every deployment type some agent reports; empty when none can be read.
  std::set<std::string> supportedDeployerTypes(const base::Context& ctx) const;
  // The agents offered when a task of type run by agent_id is edited.
  editAgents editAgentOptions(const base::Context& ctx, std::string_view type, std::string_view agent_id) const;
  // The picker of a certificate (nullopt for an unknown one), for a new
  // task or for edit_task_id.
  std::optional<views::DeployPickerData> deployPickerData(const base::Context& ctx, std::string_view cert_id,
                                                          std::optional<views::DeployPreset> preset,
                                                          std::string_view edit_task_id) const;

 private:
  // The deploy picker of a certificate, for a new task or for edit_task_id.
  void renderDeployPicker(httpd::Response& w, httpd::Request& r, std::string_view cert_id,
                          std::optional<views::DeployPreset> preset, std::string_view edit_task_id);
  // The task {taskID} of the certificate {id}; nullopt after answering 404
  // when it cannot be read, does not exist or belongs to another certificate.
  std::optional<store::DeploymentTask> ownTask(httpd::Response& w, httpd::Request& r);

  Deployments& deployments_;
  scanPresetFunc scanPreset_;
};

}  // namespace quorvane::web
