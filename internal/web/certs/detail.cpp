// Agent display names and the agent choices of the certificate forms; the
// task rows, history and validation label of the certificate detail page,
// and the agent counts of the certificate list.

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "deploy/catalog.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "store/certificate_repo.h"
#include "web/certs/certpages.h"
#include "web/core/admin_services.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages_internal.h"
#include "web/core/primary_address_internal.h"
#include "web/views/agents.h"
#include "web/views/cert_pages.h"
#include "web/views/certs.h"
#include "web/views/frame.h"
#include "web/views/text.h"

namespace quorvane::web {

bool canPlaceHTTP01(const store::Agent& agent) {
  return std::find(agent.Capabilities.begin(), agent.Capabilities.end(), kHTTP01WebrootCapability) !=
         agent.Capabilities.end();
}

std::map<std::string, std::string> CertPages::agentNames(const base::Context& ctx) const {
  std::map<std::string, std::string> out;
  if (deps_.agents == nullptr) return out;
  auto listed = deps_.agents->List(ctx);
  if (!listed) return out;
  for (const auto& agent : *listed) out.emplace(agent.ID, agentDisplayName(agent));
  return out;
}

std::vector<views::AgentOption> CertPages::agentOptions(const base::Context& ctx) const {
  std::vector<views::AgentOption> out;
  if (deps_.agents == nullptr) return out;
  auto listed = deps_.agents->List(ctx);
  if (!listed) return out;
  out.reserve(listed->size());
  for (const auto& agent : *listed) out.push_back({.ID = agent.ID, .Name = agentDisplayName(agent)});
  return out;
}

std::vector<views::HTTPAgentOption> CertPages::httpAgentOptions(const base::Context& ctx) const {
  std::vector<views::HTTPAgentOption> out;
  if (deps_.agents == nullptr || challenges_ == nullptr) return out;
  auto listed = deps_.agents->List(ctx);
  if (!listed) {
    deps_.logger->Error("list agents", {{"error", listed.error()}});
    return out;
  }
  out.reserve(listed->size());
  for (const auto& agent : *listed) {
    out.push_back({.ID = agent.ID, .Name = agentDisplayName(agent), .Supported = canPlaceHTTP01(agent)});
  }
  return out;
}

namespace {

// The catalogue's labels, built once: a list page asks for thousands of rows.
const std::map<std::string, deployTypeLabel, std::less<>>& catalogLabels() {
  static const std::map<std::string, deployTypeLabel, std::less<>> labels = [] {
    std::map<std::string, deployTypeLabel, std::less<>> out;
    for (auto& entry : deploy::Catalog()) {
      std::string logo = entry.LogoCode.empty() ? entry.Type : entry.LogoCode;
      out.emplace(entry.Type, deployTypeLabel{.Label = std::move(entry.Label), .Logo = std::move(logo)});
    }
    return out;
  }();
  return labels;
}

}  // namespace

std::int64_t distinctAgents(std::span<const store::DeploymentTask> tasks) {
  std::vector<std::string_view> agents;
  for (const auto& task : tasks) {
    if (!task.AgentID.empty()) agents.push_back(task.AgentID);
  }
  std::ranges::sort(agents);
  return std::ranges::distance(agents.begin(), std::ranges::unique(agents).begin());
}

void appendTaskRows(std::vector<views::TaskRow>& out, std::span<const store::DeploymentTask> tasks,
                    const taskRowTexts& texts, const std::map<std::string, std::string>& names, base::Time now) {
  out.reserve(out.size() + tasks.size());
  for (const auto& task : tasks) {
    views::TaskRow row = taskRow(texts, task, names);
    row.HeldUntil = staggerHeldUntil(task, tasks, now);
    out.push_back(std::move(row));
  }
}

namespace {

// The rows' counts and task lists; the task rows move into the rows.
void fillAgentCounts(std::vector<views::CertRow>& rows, const std::map<std::string, std::int64_t>& counts,
                     certTaskRows& tasks) {
  for (auto& row : rows) {
    auto count = counts.find(row.ID);
    row.AgentCount = count == counts.end() ? 0 : count->second;
    auto group = tasks.ByCert.find(row.ID);
    if (group == tasks.ByCert.end()) {
      row.Tasks.clear();
    } else {
      row.Tasks = std::move(group->second);
    }
  }
}

}  // namespace

taskRowTexts taskRowTextsIn(const base::Context& ctx) {
  taskRowTexts texts{.Server = views::T(ctx, "detail.executor_server"),
                     .Removed = views::T(ctx, "detail.executor_removed")};
  if (const std::string& address = primaryAddress(); !address.empty()) texts.Server += " (" + address + ")";
  return texts;
}

views::TaskRow taskRow(const taskRowTexts& texts, const store::DeploymentTask& task,
                       const std::map<std::string, std::string>& names) {
  views::TaskRow row;
  row.ID = task.ID;
  row.Type = task.Type;
  row.Config = task.Config;
  if (task.OnServer) {
    row.Agent = texts.Server;
  } else if (!task.AgentID.empty()) {
    if (auto name = names.find(task.AgentID); name != names.end()) row.Agent = name->second;
  } else {
    row.Agent = texts.Removed;
  }
  row.SortIdx = task.SortOrder;
  row.LastDeployAt = task.LastDeployAt;
  row.LastDeployError = task.LastDeployError;
  row.LastDeployErrorMsg = task.LastDeployErrorMsg;
  row.NextRetryAt = task.NextRetryAt;
  deployTypeLabel label = deployLabel(task.Type);
  row.Label = std::move(label.Label);
  row.Logo = std::move(label.Logo);
  return row;
}

views::TaskRow taskRow(const base::Context& ctx, const store::DeploymentTask& task,
                       const std::map<std::string, std::string>& names) {
  return taskRow(taskRowTextsIn(ctx), task, names);
}

base::Time staggerHeldUntil(const store::DeploymentTask& task, std::span<const store::DeploymentTask> siblings,
                            base::Time now) {
  const base::Duration gap = deploy::StaggerGap(task.Type);
  if (gap <= base::Duration::zero()) return {};
  const bool due = task.LastDeployAt == base::Time{} || !task.LastDeployError.empty();
  if (!due) return {};
  base::Time latest{};
  for (const auto& other : siblings) {
    if (other.ID == task.ID || other.Type != task.Type) continue;
    latest = std::max({latest, other.ClaimedAt, other.LastDeployAt});
  }
  if (latest == base::Time{} || task.ClaimedAt > latest) return {};
  base::Time until = latest + gap;
  return until > now ? until : base::Time{};
}

deployTypeLabel deployLabel(std::string_view type) {
  const auto& labels = catalogLabels();
  if (auto found = labels.find(type); found != labels.end()) return found->second;
  return {.Label = std::string(type), .Logo = std::string(type)};
}

std::vector<views::HistoryRow> CertPages::historyRows(const base::Context& ctx, std::string_view cert_id) const {
  std::vector<views::HistoryRow> out;
  if (deps_.history == nullptr) return out;
  auto listed = deps_.history->ListByCertificate(ctx, cert_id);
  if (!listed) {
    deps_.logger->Error("history list", {{"error", listed.error()}});
    return out;
  }
  out.reserve(listed->size());
  for (auto& entry : *listed) {
    out.push_back({.Event = std::move(entry.Event),
                   .Detail = std::move(entry.Detail),
                   .DetailMsg = std::move(entry.DetailMsg),
                   .CreatedAt = entry.CreatedAt});
  }
  return out;
}

std::vector<views::TaskRow> CertPages::taskRows(const base::Context& ctx, std::string_view cert_id) const {
  std::vector<views::TaskRow> out;
  if (deps_.tasks == nullptr) return out;
  auto listed = deps_.tasks->ListByCertificate(ctx, cert_id);
  if (!listed) {
    deps_.logger->Error("tasks list", {{"error", listed.error()}});
    return out;
  }
  appendTaskRows(out, *listed, taskRowTextsIn(ctx), agentNames(ctx), now().Now());
  return out;
}

certTaskRows CertPages::tasksByCertificate(const base::Context& ctx) const {
  certTaskRows out;
  if (deps_.tasks == nullptr) return out;
  auto listed = deps_.tasks->ListWithoutConfig(ctx);
  if (!listed) {
    deps_.logger->Error("list tasks", {{"error", listed.error()}});
    return out;
  }
  out.Listed = true;
  if (listed->empty()) return out;
  const taskRowTexts texts = taskRowTextsIn(ctx);
  const auto names = agentNames(ctx);
  const base::Time at = now().Now();
  // The list comes by certificate, so each certificate's tasks are one run.
  std::span<const store::DeploymentTask> all(*listed);
  for (std::size_t begin = 0; begin < all.size();) {
    std::size_t end = begin + 1;
    while (end < all.size() && all[end].CertificateID == all[begin].CertificateID) end++;
    std::span<const store::DeploymentTask> run = all.subspan(begin, end - begin);
    appendTaskRows(out.ByCert[run.front().CertificateID], run, texts, names, at);
    if (auto n = distinctAgents(run); n > 0) out.AgentCounts.emplace(run.front().CertificateID, n);
    begin = end;
  }
  return out;
}

void CertPages::applyAgentCounts(const base::Context& ctx, std::vector<views::CertRow>& rows) const {
  if (deps_.tasks == nullptr || rows.empty()) return;
  certTaskRows tasks = tasksByCertificate(ctx);
  if (tasks.Listed) return fillAgentCounts(rows, tasks.AgentCounts, tasks);
  // The store counts them only when the tasks could not be listed.
  auto counts = deps_.tasks->AgentCountByCertificate(ctx);
  if (!counts) {
    deps_.logger->Error("agent counts", {{"error", counts.error()}});
    return;
  }
  fillAgentCounts(rows, *counts, tasks);
}

views::CertDetail CertPages::certDetail(const httpd::Request& r, const store::Certificate& cert, bool operate) {
  base::Context ctx = uiContext(r);
  const bool own_file = cert.Imported() || cert.Internal();
  views::CertDetail d;
  d.Cert = certRow(cert);
  d.Account = cert.AccountEmail;
  std::string key_type = cert.KeyType;
  if (!own_file) {
    if (acme::ParsedKeyType parsed = acme::ParseKeyType(key_type); parsed.OK) key_type = parsed.KeyType;
  }
  d.KeyType = views::KeyTypeName(key_type);
  d.CADir = cert.CADirURL;
  d.DNS = cert.DNSProvider;
  d.HTTPValidation = httpValidationLabel(ctx, cert);
  if (own_file) {
    d.Issuer = cert.Issuer;
    d.Purpose = cert.Purpose;
    d.ValidityDays = cert.ValidityDays;
    auto material = deps_.certs->GetMaterial(ctx, cert.ID);
    d.HasKey = material && !material->PrivateKeyEnc.empty();
  }
  d.Revocation = admin_->certRevocation(ctx, cert);
  d.History = historyRows(ctx, cert.ID);
  d.Tasks = taskRows(ctx, cert.ID);
  d.Agents = agentOptions(ctx);
  // Only those who may act on a failure see its report or its outcome.
  if (operate) {
    admin_->addProblemDialogs(ctx, cert, d.Tasks);
    problemFlashResult flash = problemFlash(r);
    d.Flash = std::move(flash.Text);
    d.FlashError = flash.Error;
    d.ProblemReopen = std::move(flash.TaskID);
  }
  return d;
}

void CertPages::handleCertificateDetail(httpd::Request& r, httpd::Response& w) {
  auto cert = deps_.certs->Get(r.Context(), r.PathValue("id"));
  if (!cert) return pageNotFound(r, w);
  views::User user = requestUser(r);
  views::CertDetail d = certDetail(r, *cert, user.CanOperate());
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) {
    views::CertificateDetailPage(c, now(), std::move(d), user)(out);
  });
}

std::string CertPages::httpValidationLabel(const base::Context& ctx, const store::Certificate& cert) const {
  if (cert.ChallengeType != acme::kHTTP01) return "";
  if (!cert.HTTPAgentID.empty()) {
    std::string agent = cert.HTTPAgentID;
    if (deps_.agents != nullptr) {
      auto found = deps_.agents->Get(ctx, cert.HTTPAgentID);
      if (!found) {
        deps_.logger->Error("list agents", {{"error", found.error()}});
      } else if (found->has_value()) {
        agent = agentDisplayName(**found);
      } else {
        agent = views::T(ctx, "detail.http.agent_gone", cert.HTTPAgentID);
      }
    }
    return views::T(ctx, "detail.http.agent", cert.HTTPWebroot, agent);
  }
  if (cert.HTTPWebroot.empty()) return views::T(ctx, "detail.http.listener");
  return views::T(ctx, "detail.http.server", cert.HTTPWebroot);
}

}  // namespace quorvane::web
