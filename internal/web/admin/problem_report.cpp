// Problem reports of failed deployment tasks: the report's input from the
// task, its certificate, its agent and its configuration, the preview
// dialogs of the detail page, and the form that sends the report to the
// maker or saves it as a file.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hostport.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "deploy/catalog.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "problemreport/problemreport.h"
#include "store/agent_repo.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/settings_repo.h"
#include "version/version.h"
#include "web/admin/admin.h"
#include "web/core/admin_services.h"
#include "web/core/http.h"
#include "web/views/certs.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kInstallIDSetting = "install_id";

// Parts of a lower-case configuration key that mark its value as a secret.
constexpr std::array<std::string_view, 8> kSecretKeyParts = {"password", "token",   "secret", "passphrase",
                                                             "api_key",  "apikey", "auth",   "credential"};
// Parts that mark a value naming a host of the installation.
constexpr std::array<std::string_view, 6> kHostKeyParts = {"host", "url", "server", "address", "endpoint", "fqdn"};

bool containsAny(std::string_view text, std::span<const std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

struct namesAndSecrets {
  std::vector<std::string> Names;
  std::vector<std::string> Secrets;
};

// The hosts a task's configuration names, added to names, and the values
// it holds that a report must never show.
namesAndSecrets configNamesAndSecrets(std::string_view type, std::string_view config, std::vector<std::string> names) {
  namesAndSecrets out{.Names = std::move(names), .Secrets = {}};
  auto parsed = parseTaskConfig(config);
  if (!parsed) return out;
  std::vector<std::string> secret_keys;
  for (const auto& info : deploy::Catalog()) {
    if (info.Type != type) continue;
    for (const auto& field : info.Fields) {
      if (field.Secret) secret_keys.push_back(field.Key);
    }
  }
  for (const auto& [key, value] : *parsed) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) continue;
    // A user name and password in front of a host, and a URL's path and
    // query, are secrets under any key.
    for (auto& secret : problemreport::URLSecretsOf(text)) out.Secrets.push_back(std::move(secret));
    std::string lower = base::ToLowerASCII(key);
    bool secret = std::find(secret_keys.begin(), secret_keys.end(), key) != secret_keys.end() ||
                  containsAny(lower, kSecretKeyParts) || lower == "private_key" || lower == "script";
    if (secret) {
      out.Secrets.push_back(text);
    } else if (containsAny(lower, kHostKeyParts)) {
      if (auto host = problemreport::HostOf(text); !host.empty()) out.Names.push_back(std::move(host));
    }
  }
  return out;
}

// The flash code of a failed send.
std::string_view problemErrorCode(const Error& err) {
  if (err.Is(problemreport::ErrNotReachable)) return "network";
  if (const auto* refusal = err.Find<problemreport::HTTPError>(); refusal != nullptr && refusal->Status == 429) {
    return "throttled";
  }
  return "other";
}

class problemDialogServices final : public AdminServices {
 public:
  problemDialogServices(std::unique_ptr<AdminServices> inner, problemReports& reports)
      : inner_(std::move(inner)), reports_(reports) {}

  Result<std::vector<knownCA>> knownCAs(const base::Context& ctx) override { return inner_->knownCAs(ctx); }
  void linkImported(const base::Context& ctx, const std::vector<knownCA>& cas) override {
    inner_->linkImported(ctx, cas);
  }
  bool canRenewImported(const base::Context& ctx) override { return inner_->canRenewImported(ctx); }
  caDomainSplit caDomainGroup(const base::Context& ctx, std::vector<views::CertRow> rows) override {
    return inner_->caDomainGroup(ctx, std::move(rows));
  }
  std::optional<views::CertRevocation> certRevocation(const base::Context& ctx, const store::Certificate& cert) override {
    return inner_->certRevocation(ctx, cert);
  }
  Result<std::int64_t> revokeCertificate(const base::Context& ctx, const store::Certificate& cert, std::int64_t reason,
                                         bool reissue) override {
    return inner_->revokeCertificate(ctx, cert, reason, reissue);
  }
  void revokeSupersededIfDeployed(const base::Context& ctx, const store::Certificate& cert) override {
    inner_->revokeSupersededIfDeployed(ctx, cert);
  }
  inTransaction revokeSupersededIn(const base::Context& ctx, const store::Certificate& cert) override {
    return inner_->revokeSupersededIn(ctx, cert);
  }
  void addProblemDialogs(const base::Context& ctx, const store::Certificate& cert,
                         std::vector<views::TaskRow>& rows) override {
    reports_.addProblemDialogs(ctx, cert, rows);
  }

 private:
  std::unique_ptr<AdminServices> inner_;
  problemReports& reports_;
};

}  // namespace

std::unique_ptr<AdminServices> withProblemDialogs(std::unique_ptr<AdminServices> inner, problemReports& reports) {
  return std::make_unique<problemDialogServices>(std::move(inner), reports);
}

problemReports::problemReports(core::Deps& deps, problemSettings settings)
    : deps_(deps), settings_(std::move(settings)) {}

std::string problemReports::installID(const base::Context& ctx) {
  if (deps_.settings == nullptr) return "";
  base::MutexLock lock(installMu_);
  auto stored = deps_.settings->Get(ctx, kInstallIDSetting);
  if (!stored) return "";
  if (stored->has_value() && !(*stored)->empty()) return **stored;
  auto bytes = base::RandomBytes(16);
  if (!bytes) return "";
  std::string id = ossl::Hex(*bytes, ossl::HexCase::Lower);
  if (auto saved = deps_.settings->Set(ctx, kInstallIDSetting, id); !saved) {
    deps_.logger->Error("store installation id", {{"error", saved.error()}});
    return "";
  }
  return id;
}

problemreport::ReportInput problemReports::problemInput(const base::Context& ctx, const store::Certificate* cert,
                                                        const store::DeploymentTask& task, std::string_view comment) {
  problemreport::ReportInput in;
  in.Version = deps_.version;
  in.InstallID = installID(ctx);
  in.Target = task.Type;
  in.OnServer = task.OnServer;
  in.Error = task.LastDeployError;
  in.Failures = task.DeployFailures;
  in.Comment = std::string(comment);
  i18n::Text stored = i18n::DecodeText(task.LastDeployErrorMsg);
  for (const auto& msg : stored.Msgs()) {
    if (msg.Key.empty()) continue;
    in.ErrorKey = msg.Key;
    break;
  }
  std::vector<std::string> names;
  if (cert != nullptr) {
    names.push_back(cert->CommonName);
    names.insert(names.end(), cert->SANs.begin(), cert->SANs.end());
  }
  if (task.OnServer) {
    in.Platform = version::Platform();  // a server task runs inside this very program
  } else if (!task.AgentID.empty() && deps_.agents != nullptr) {
    auto found = deps_.agents->Get(ctx, task.AgentID);
    if (found && found->has_value()) {
      const store::Agent& a = **found;
      in.AgentVersion = a.Version;
      in.Platform = a.Platform;
      for (const auto* n : {&a.Name, &a.Hostname, &a.FQDN}) {
        if (!n->empty()) names.push_back(*n);
      }
      names.insert(names.end(), a.Addresses.begin(), a.Addresses.end());
      if (auto hp = base::SplitHostPort(a.RemoteAddr); hp && !hp->Host.empty()) names.push_back(hp->Host);
    }
  }
  auto found = configNamesAndSecrets(task.Type, task.Config, std::move(names));
  in.Names = std::move(found.Names);
  in.Secrets = std::move(found.Secrets);
  return in;
}

std::optional<views::ProblemDialog> problemReports::problemDialog(const base::Context& ctx,
                                                                  const store::Certificate& cert,
                                                                  const store::DeploymentTask& task) {
  if (task.LastDeployError.empty()) return std::nullopt;
  problemreport::ReportInput in = problemInput(ctx, &cert, task, "");
  views::ProblemDialog d;
  d.Redacted = problemreport::Build(in, true).JSON();
  d.Plain = problemreport::Build(in, false).JSON();
  if (auto marker = problemMarker(ctx, task.ID); marker && marker->Error == task.LastDeployError) {
    d.ReportedID = marker->ID;
    d.ReportedAt = marker->At;
  }
  return d;
}

void problemReports::addProblemDialogs(const base::Context& ctx, const store::Certificate& cert,
                                       std::vector<views::TaskRow>& rows) {
  if (deps_.tasks == nullptr) return;
  for (auto& row : rows) {
    if (row.LastDeployError.empty()) continue;
    auto task = deps_.tasks->Get(ctx, row.ID);
    if (!task || !task->has_value()) continue;
    row.Problem = problemDialog(ctx, cert, **task);
  }
}

std::optional<problemMarkerResult> problemReports::problemMarker(const base::Context& ctx,
                                                                 std::string_view task_id) const {
  if (deps_.settings == nullptr) return std::nullopt;
  auto stored = deps_.settings->Get(ctx, store::ProblemReportSetting(task_id));
  if (!stored || !stored->has_value()) return std::nullopt;
  auto doc = nlohmann::json::parse(**stored, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("id");
  auto at = text("at");
  auto error = text("error");
  if (!id || !at || !error || !problemreport::ValidID(*id)) return std::nullopt;
  auto when = base::ParseRFC3339(*at);
  if (!when) return std::nullopt;
  return problemMarkerResult{.ID = std::move(*id), .At = *when, .Error = std::move(*error)};
}

Result<std::string> problemReports::send(const base::Context& ctx, const problemreport::Report& report) const {
  if (settings_.Endpoint.empty()) {
    return Error::Wrap(problemreport::ErrNotReachable.Text, Error("no problem-report endpoint is set"))
        .Tag(problemreport::ErrNotReachable);
  }
  auto [limited, cancel] = base::WithTimeout(ctx, settings_.Deadline);
  auto sent = problemreport::Send(limited, nullptr, settings_.Endpoint, report);
  cancel();
  return sent;
}

Result<void> problemReports::storeMarker(const base::Context& ctx, const store::DeploymentTask& task,
                                         std::string_view id) const {
  if (deps_.settings == nullptr) return Ok();
  nlohmann::ordered_json marker = {{"id", id},
                                   {"at", base::FormatRFC3339((deps_.clock != nullptr ? *deps_.clock
                                                                                      : base::RealClock::Get())
                                                                  .Now())},
                                   {"error", task.LastDeployError}};
  return deps_.settings->Set(ctx, store::ProblemReportSetting(task.ID),
                             marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Admin::handleProblemReport(httpd::Request& r, httpd::Response& w) {
  std::string cert_id(r.PathValue("id"));
  std::string task_id(r.PathValue("taskID"));
  std::string back = "/certificates/" + cert_id;
  if (problems_ == nullptr || deps_.tasks == nullptr || deps_.certs == nullptr) {
    uiError(w, r, 503, "err.tasks_unavailable");
    return;
  }
  const base::Context& ctx = r.Context();
  auto task = deps_.tasks->Get(ctx, task_id);
  if (!task || !task->has_value() || (*task)->CertificateID != cert_id) {
    uiError(w, r, 404, "problem.err.task_not_found");
    return;
  }
  if ((*task)->LastDeployError.empty()) {
    httpd::Redirect(r, w, back, 303);
    return;
  }
  auto cert = deps_.certs->Get(ctx, cert_id);
  if (!cert) {
    uiError(w, r, 404, "err.cert_not_found");
    return;
  }
  problemreport::ReportInput in = problems_->problemInput(ctx, &*cert, **task, r.FormValue("comment"));
  problemreport::Report report = problemreport::Build(in, r.FormValue("replace") == "1");

  if (r.FormValue("action") == "download") {
    base::CivilTime today = base::ToLocal(timeNow());
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"quorvane-problem-{:04}-{:02}-{:02}.json\"",
                                                      today.Year, today.Month, today.Day));
    w.Header().Set("Cache-Control", "no-store");
    recordAudit(ctx, "problem_report_file", cert_id, (*task)->Type);
    w.WriteHeader(200);
    (void)w.Write(report.JSON());
    return;
  }

  auto sent = problems_->send(ctx, report);
  if (!sent) {
    deps_.logger->Warn("problem report not sent", {{"task", task_id}, {"error", sent.error()}});
    httpd::Values q;
    q.Add("problem_error", problemErrorCode(sent.error()));
    q.Add("problem_task", task_id);
    httpd::Redirect(r, w, back + "?" + q.Encode(), 303);
    return;
  }
  if (auto stored = problems_->storeMarker(ctx, **task, *sent); !stored) {
    deps_.logger->Error("store problem report marker", {{"task", task_id}, {"error", stored.error()}});
  }
  recordAudit(ctx, "problem_report", cert_id, *sent + " " + (*task)->Type);
  httpd::Values q;
  q.Add("reported", *sent);
  httpd::Redirect(r, w, back + "?" + q.Encode(), 303);
}

}  // namespace quorvane::web
