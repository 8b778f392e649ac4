#pragma once

// Server-run deployments and the recording of every deployment result:
// the deployment loop, the task forms and the agent API go through it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "base/wake.h"
#include "i18n/message.h"
#include "store/certificate.h"
#include "web/core/wing.h"

namespace quorvane {
namespace base {
class TaskGroup;
}
namespace crypto {
class Cipher;
}
namespace deploy {
class Registry;
}
namespace notify {
class Dispatcher;
}
namespace store {
struct DeploymentTask;
struct TaskDelivery;
}
}  // namespace quorvane

namespace quorvane::web {

// How long one deployment may take on the server.
inline constexpr base::Duration kServerDeployLimit = std::chrono::minutes(5);

// A task's certificate as a deployment needs it.
struct taskCert {
  store::Certificate Cert;
  std::string CertificatePEM;
  std::string ChainPEM;
  // Empty when the certificate has no stored key.
  base::Secret PrivateKeyPEM;
  // The revision of the material above (store::Material::Rev).
  std::int64_t MaterialRev = 0;
};

// What one run of a task came to.
struct taskOutcome {
  bool Success = false;
  // English text of a success.
  std::string Message;
  // English text of a failure; ignored on success. A failure without text
  // is recorded as "msg.deploy.failed".
  std::string ErrorText;
  // The success and the failure as stored messages; either may be empty.
  i18n::Text Messages;
  i18n::Text Errors;
  // The expiry of the material that was deployed. Without it (agent
  // reports carry none) the certificate's expiry when recording counts.
  std::optional<base::Time> DeployedNotAfter;
  // The revision of the material that was deployed; without it the
  // certificate's current material counts as delivered.
  std::optional<std::int64_t> DeployedMaterialRev;
};

// Each value trimmed; empty values and repeats dropped; first occurrences in order.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& values);

class AdminServices;

// The deployment targets, the server's deployment loop and the recorder of
// results. No HTTP: the pages and the agent API call it. Thread-safe.
class Deployments final : public core::Wing {
 public:
  // cipher deciphers the stored keys (absent: a task whose certificate has a
  // key is not run); notifier is told of failures and recoveries (absent:
  // no one is); admin revokes what a deployment superseded and must outlive
  // this object.
  Deployments(core::Deps& deps, crypto::Cipher* cipher, notify::Dispatcher* notifier, AdminServices* admin);
  ~Deployments();

  // The deployment targets; the server program adds its own during start-up.
  deploy::Registry& Deployers();

  // Runs passes every interval in tasks, and sooner when startServerPass
  // asks; ends with ctx.
  void StartServerTasks(const base::Context& ctx, base::TaskGroup& tasks, base::Duration interval);
  // One pass over the due server-run deployment tasks, one task after
  // another, stopping before the next task once ctx ends. Returns at once
  // while another pass runs.
  void RunServerTasks(const base::Context& ctx);
  // Asks the deployment loop for a pass soon: the pass runs in the loop's
  // task, so it ends with the server and is joined with it. Without a
  // running loop nothing happens.
  void startServerPass();
  // The task's certificate with its material and the deciphered key;
  // nullopt when the certificate or its material cannot be read, or a
  // stored key cannot be deciphered (logged).
  std::optional<taskCert> loadTaskCert(const base::Context& ctx, const store::DeploymentTask& task) const;
  // The same from a task read with its material (the agent's poll), taking
  // the texts out of delivery; the record holds the certificate's ID and
  // common name only.
  std::optional<taskCert> deliveryCert(store::TaskDelivery& delivery) const;
  // Stores the outcome of a run of task (server or agent) with the history
  // and the rescan request in one transaction, then notifies on the first
  // failure and on recovery and tells open pages. run_cert is the task's
  // certificate as the run read it; without it (an agent's report) it is
  // read here. Returns the error of storing, with nothing stored.
  Result<void> recordTaskResult(const base::Context& ctx, const store::DeploymentTask& task, taskOutcome outcome,
                                const store::Certificate* run_cert = nullptr);

  // Test hook: the services that revoke superseded certificates.
  void SetAdminServicesForTest(AdminServices* admin);

 private:
  // Deploys one task on the server and records the outcome.
  void runServerTask(const base::Context& ctx, const store::DeploymentTask& task);
  // Deciphers the stored key into out; false, logged, when it cannot.
  bool decipherTaskKey(const store::DeploymentTask& task, std::string_view key_enc, taskCert& out) const;

  crypto::Cipher* cipher_ = nullptr;
  notify::Dispatcher* notifier_ = nullptr;
  AdminServices* admin_ = nullptr;
  std::unique_ptr<deploy::Registry> deployers_;
  // One pass of server-run deployment tasks at a time; only ever tried.
  base::Mutex serverTasks_;
  // Hurries the deployment loop.
  base::Wake serverTasksWake_;
};

}  // namespace quorvane::web
