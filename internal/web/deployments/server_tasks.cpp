// The deployments the server runs itself: the loop, one pass, one task,
// the material a task deploys, and the recording of every deployment
// result, whether the server or an agent ran it.

#include "web/deployments/deployments.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "crypto/cipher.h"
#include "deploy/catalog.h"
#include "deploy/deployer.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "web/core/admin_services.h"
#include "web/core/http.h"

namespace quorvane::web {

std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    std::string_view v = base::TrimSpace(value);
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.emplace_back(v);
  }
  return out;
}

namespace {

// A failure of one stored message, in English and in stored form.
taskOutcome FailureOf(const i18n::Msg& msg) {
  return taskOutcome{.ErrorText = msg.String(), .Errors = i18n::Text({msg})};
}

}  // namespace

Deployments::Deployments(core::Deps& deps, crypto::Cipher* cipher, notify::Dispatcher* notifier, AdminServices* admin)
    : core::Wing(deps),
      cipher_(cipher),
      notifier_(notifier),
      admin_(admin),
      deployers_(std::make_unique<deploy::Registry>(deploy::DefaultRegistry())) {}

Deployments::~Deployments() = default;

deploy::Registry& Deployments::Deployers() { return *deployers_; }

void Deployments::SetAdminServicesForTest(AdminServices* admin) { admin_ = admin; }

void Deployments::StartServerTasks(const base::Context& ctx, base::TaskGroup& tasks, base::Duration interval) {
  tasks.Go([this, ctx, interval] {
    base::Every(ctx, now(), interval, &serverTasksWake_, [this](const base::Context& pass) { RunServerTasks(pass); });
  });
}

void Deployments::startServerPass() { serverTasksWake_.Notify(); }

void Deployments::RunServerTasks(const base::Context& ctx) {
  if (deps_.tasks == nullptr || deps_.certs == nullptr || deployers_ == nullptr) return;
  std::unique_lock lock(serverTasks_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto due = deps_.tasks->ListPendingServer(ctx);
  if (!due) {
    deps_.logger->Error("list server deployment tasks", {{"error", due.error()}});
    return;
  }
  for (const auto& task : *due) {
    if (ctx.Done()) return;
    runServerTask(ctx, task);
  }
}

void Deployments::runServerTask(const base::Context& ctx, const store::DeploymentTask& task) {
  std::optional<taskCert> material = loadTaskCert(ctx, task);
  if (!material) return;
  const std::string& domain = material->Cert.CommonName;

  taskOutcome outcome;
  if (!deploy::ServerCapable(task.Type)) {
    outcome = FailureOf(i18n::M("msg.deploy.not_on_server", task.Type));
  } else if (auto options = parseTaskConfig(task.Config); !options) {
    outcome = FailureOf(i18n::M("msg.deploy.invalid_config", options.error().Message()));
  } else {
    deploy::Bundle bundle{.Domain = domain,
                          .CertificatePEM = material->CertificatePEM,
                          .PrivateKeyPEM = std::move(material->PrivateKeyPEM),
                          .IssuerPEM = material->ChainPEM};
    auto [limited, release] = base::WithTimeout(ctx, kServerDeployLimit);
    auto done = deployers_->Deploy(limited, task.Type, deploy::Options(*options), bundle);
    release();
    if (done) {
      outcome = taskOutcome{.Success = true, .Message = done->Message, .Messages = done->Text};
    } else {
      outcome = taskOutcome{.ErrorText = done.error().Message(), .Errors = i18n::ErrorText(done.error())};
    }
  }
  // What was installed, not what the store holds by the time the run ends:
  // a renewal meanwhile leaves the task due for the new certificate.
  outcome.DeployedNotAfter = material->Cert.NotAfter;
  outcome.DeployedMaterialRev = material->MaterialRev;

  if (outcome.Success) {
    deps_.logger->Info("server deployment done", {{"task", task.ID}, {"type", task.Type}, {"domain", domain}});
  } else if (ctx.Done()) {
    // Cut short by the server's shutdown, not refused by the target: the
    // task stays due for the next start and counts no failure.
    deps_.logger->Info("server deployment interrupted", {{"task", task.ID}, {"type", task.Type}, {"domain", domain}});
    return;
  } else {
    deps_.logger->Warn("server deployment failed",
                  {{"task", task.ID}, {"type", task.Type}, {"domain", domain}, {"error", outcome.ErrorText}});
  }
  // A finished run is recorded even when the server stops meanwhile.
  if (auto recorded = recordTaskResult(base::WithoutCancel(ctx), task, std::move(outcome), &material->Cert);
      !recorded) {
    deps_.logger->Error("record server deploy result", {{"task", task.ID}, {"error", recorded.error()}});
  }
}

std::optional<taskCert> Deployments::loadTaskCert(const base::Context& ctx, const store::DeploymentTask& task) const {
  if (deps_.certs == nullptr) return std::nullopt;
  auto cert = deps_.certs->Get(ctx, task.CertificateID);
  if (!cert) return std::nullopt;
  auto material = deps_.certs->GetMaterial(ctx, task.CertificateID);
  if (!material) return std::nullopt;
  taskCert out{.Cert = std::move(*cert),
               .CertificatePEM = std::move(material->CertificatePEM),
               .ChainPEM = std::move(material->ChainPEM),
               .MaterialRev = material->Rev};
  if (!decipherTaskKey(task, material->PrivateKeyEnc, out)) return std::nullopt;
  return out;
}

std::optional<taskCert> Deployments::deliveryCert(store::TaskDelivery& delivery) const {
  taskCert out{.CertificatePEM = std::move(delivery.CertificatePEM),
               .ChainPEM = std::move(delivery.ChainPEM),
               .MaterialRev = delivery.MaterialRev};
  out.Cert.ID = delivery.Task.CertificateID;
  out.Cert.CommonName = std::move(delivery.CommonName);
  if (!decipherTaskKey(delivery.Task, delivery.PrivateKeyEnc, out)) return std::nullopt;
  return out;
}

bool Deployments::decipherTaskKey(const store::DeploymentTask& task, std::string_view key_enc, taskCert& out) const {
  if (key_enc.empty()) return true;
  // Deploying without the key would overwrite the target's key file with nothing.
  if (cipher_ == nullptr) {
    deps_.logger->Error("decrypt key for deployment task failed",
                   {{"task", task.ID}, {"error", "no secret cipher configured for the stored key"}});
    return false;
  }
  auto key = cipher_->Decrypt(key_enc);
  if (!key) {
    deps_.logger->Error("decrypt key for deployment task failed", {{"task", task.ID}, {"error", key.error()}});
    return false;
  }
  out.PrivateKeyPEM = std::move(*key);
  return true;
}

Result<void> Deployments::recordTaskResult(const base::Context& ctx, const store::DeploymentTask& task,
                                           taskOutcome outcome, const store::Certificate* run_cert) {
  if (deps_.tasks == nullptr) return Error("record deploy result: deployment tasks unavailable");
  if (!outcome.Success && outcome.ErrorText.empty()) {
    taskOutcome failed = FailureOf(i18n::M("msg.deploy.failed"));
    outcome.ErrorText = std::move(failed.ErrorText);
    outcome.Errors = std::move(failed.Errors);
  }
  if (outcome.Success) {
    outcome.ErrorText.clear();
    outcome.Errors = {};
  }

  // A report's certificate is read here, once; a run's was read for the run.
  std::optional<store::Certificate> read;
  if (run_cert == nullptr && deps_.certs != nullptr) {
    auto got = deps_.certs->Get(ctx, task.CertificateID);
    if (!got && !got.error().Is(store::ErrNoRows)) return Error::Wrap("record deploy result", std::move(got).error());
    if (got) read = std::move(*got);
  }
  const store::Certificate* cert = run_cert != nullptr ? run_cert : (read ? &*read : nullptr);
  base::Time not_after = cert != nullptr ? cert->NotAfter : base::Time{};
  if (outcome.DeployedNotAfter) not_after = *outcome.DeployedNotAfter;

  const std::string errors = outcome.Errors.Encode();
  // A success may complete the delivery of the current certificate: the
  // revocation of what it superseded is prepared before the transaction and
  // joins it, so the result, the revocation, the rescan request and the
  // history cost one wait for the database and are stored together or not
  // at all.
  inTransaction revoke_in;
  if (outcome.Success && admin_ != nullptr && cert != nullptr) revoke_in = admin_->revokeSupersededIn(ctx, *cert);
  afterCommit revoked;
  auto stored = writeInTransaction(ctx, "record deploy result", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.tasks->RecordDeployResult(tx, task.ID, not_after, outcome.ErrorText, errors,
                                                       outcome.DeployedMaterialRev));
    if (revoke_in) revoked = revoke_in(tx);
    if (outcome.Success && !task.AgentID.empty() && deps_.agents != nullptr) {
      // A rescan that cannot be asked for costs the result nothing.
      auto asked = tx.Savepoint([&]() -> Result<void> {
        QV_RETURN_IF_ERROR(deps_.agents->RequestScan(tx, task.AgentID));
        return Ok();
      });
      if (!asked) {
        deps_.logger->Warn("request scan after deployment failed", {{"agent", task.AgentID}, {"error", asked.error()}});
      }
    }
    // History goes only with its certificate: a report that outlived it
    // leaves none.
    if (deps_.history == nullptr || cert == nullptr) return Ok();
    return deps_.history->Add(tx, store::HistoryEntry{
                                      .CertificateID = task.CertificateID,
                                      .Event = std::string(outcome.Success ? store::kEventDeployed
                                                                           : store::kEventDeployFailed),
                                      .Detail = outcome.Success ? outcome.Message : outcome.ErrorText,
                                      .DetailMsg = outcome.Success ? outcome.Messages.Encode() : errors,
                                  });
  });
  if (!stored) return stored;
  // The wait for a list holding the revocation, after the commit: a signing
  // started meanwhile by another result may already cover it.
  if (revoked) revoked(ctx);

  if (notifier_ != nullptr) {
    // The first failure of a series and the first success after one.
    if (outcome.Success == (task.DeployFailures > 0)) {
      notify::Event ev{.Trigger = std::string(notify::TriggerDeployFailed),
                       .Resolved = outcome.Success,
                       .CommonName = cert == nullptr || cert->CommonName.empty() ? task.CertificateID
                                                                                 : cert->CommonName,
                       .Link = "/certificates/" + task.CertificateID};
      if (!outcome.Success) {
        ev.Detail = outcome.ErrorText;
        ev.DetailText = errors;
      }
      ev.Facts.emplace(notify::FactTargetType, task.Type);
      if (!task.AgentID.empty() && deps_.agents != nullptr) {
        if (auto agent = deps_.agents->Get(ctx, task.AgentID); agent && agent->has_value()) {
          ev.Facts.emplace(notify::FactAgent, agentDisplayName(**agent));
        }
      }
      notifier_->Dispatch(ctx, ev);
    } else {
      notifier_->PushStatusSoon();
    }
  }

  if (deps_.events) deps_.events->publish("certificates");
  return Ok();
}

}  // namespace quorvane::web
