// Agent display names and the agent choices of the certificate forms; the
// task rows, history and validation label of the certificate detail page,
// and the agent counts of the certificate list.

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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

std::int64_t distinctAgentIDs(std::vector<std::string_view>& ids) {
  std::erase(ids, std::string_view());
  std::ranges::sort(ids);
  return std::ranges::distance(ids.begin(), std::ranges::unique(ids).begin());
}

std::int64_t distinctAgents(std::span<const store::DeploymentTask> tasks) {
  std::vector<std::string_view> agents;
  agents.reserve(tasks.size());
  for (const auto& task : tasks) agents.push_back(task.AgentID);
  return distinctAgentIDs(agents);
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

taskRowTexts taskRowTextsIn(const base::Context& ctx) {
  taskRowTexts texts{.Server = views::T(ctx, "detail.executor_server"),
                     .Removed = views::T(ctx, "detail.executor_removed")};
  if (const std::string& address = primaryAddress(); !address.empty()) texts.Server += " (" + address + ")";
  return texts;
}

namespace {

// Who runs a task, as shown: the server, the agent's name (empty for an
// agent that is not known), or the removed agent's text.
template <class Names, class ID>
std::string_view taskExecutor(const taskRowTexts& texts, bool on_server, const ID& agent_id, const Names& names) {
  if (on_server) return texts.Server;
  if (agent_id.empty()) return texts.Removed;
  if (auto name = names.find(agent_id); name != names.end()) return name->second;
  return {};
}

}  // namespace

views::TaskRow taskRow(const taskRowTexts& texts, const store::DeploymentTask& task,
                       const std::map<std::string, std::string>& names) {
  views::TaskRow row;
  row.ID = task.ID;
  row.Type = task.Type;
  row.Config = task.Config;
  row.Agent = taskExecutor(texts, task.OnServer, task.AgentID, names);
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

scratchLease listScratchPool::Take() {
  std::unique_ptr<taskListScratch> scratch;
  {
    base::MutexLock lock(mu_);
    scratch = std::move(spare_);
  }
  if (!scratch) scratch = std::make_unique<taskListScratch>();
  return scratchLease(scratch.release(), scratchReturn{this});
}

void scratchReturn::operator()(taskListScratch* scratch) const {
  Pool->Give(std::unique_ptr<taskListScratch>(scratch));
}

void listScratchPool::Give(std::unique_ptr<taskListScratch> scratch) {
  if (scratch->Rows.capacity() > kMaxKeptRows || scratch->Tasks.capacity() > kMaxKeptTasks ||
      scratch->Texts.capacity() > kMaxKeptTexts) {
    return;
  }
  scratch->Clear();
  base::MutexLock lock(mu_);
  if (!spare_) spare_ = std::move(scratch);
}

namespace {

std::uint64_t hashHigh(std::size_t hash) { return static_cast<std::uint64_t>(hash) & 0xFFFF'FFFF'0000'0000ULL; }

}  // namespace

void rowIndex::Build(const std::vector<views::CertRow>& rows) {
  Clear();
  ends_.reserve(rows.size());
  for (const views::CertRow& row : rows) {
    ids_.append(row.ID);
    ends_.push_back(static_cast<std::uint32_t>(ids_.size()));
  }
  slots_.assign(std::bit_ceil(std::max<std::size_t>(rows.size() * 2, 16)), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < rows.size(); i++) {
    const std::size_t hash = std::hash<std::string_view>{}(rows[i].ID);
    std::size_t at = hash & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = hashHigh(hash) | static_cast<std::uint64_t>(i + 1);
  }
}

std::optional<std::uint32_t> rowIndex::Find(std::string_view id) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  const std::size_t hash = std::hash<std::string_view>{}(id);
  for (std::size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
    if (hashHigh(slots_[at]) != hashHigh(hash)) continue;
    const auto row = static_cast<std::uint32_t>((slots_[at] & 0xFFFF'FFFF) - 1);
    if (idOf(row) == id) return row;
  }
  return std::nullopt;
}

void rowIndex::Clear() {
  slots_.clear();
  ids_.clear();
  ends_.clear();
}

std::string_view rowIndex::idOf(std::uint32_t row) const {
  const std::uint32_t begin = row == 0 ? 0 : ends_[row - 1];
  return std::string_view(ids_).substr(begin, ends_[row] - begin);
}

namespace {

// The English label, logo and stagger of each type met so far in one list:
// a few types over thousands of tasks.
class typeLabels {
 public:
  const deployTypeLabel& Of(std::string_view type) { return find(type).Label; }
  bool Staggers(std::string_view type) { return find(type).Staggers; }

 private:
  struct known {
    std::string Type;
    deployTypeLabel Label;
    bool Staggers = false;
  };
  const known& find(std::string_view type) {
    for (const known& k : seen_) {
      if (k.Type == type) return k;
    }
    return seen_.emplace_back(known{.Type = std::string(type),
                                    .Label = deployLabel(type),
                                    .Staggers = deploy::StaggerGap(type) > base::Duration::zero()});
  }
  std::vector<known> seen_;
};

// Reads every task of a listed row into scratch, texts kept beside them;
// tasks of certificates not among the rows (created since) are skipped.
Result<void> readListedTasks(const base::Context& ctx, const store::DeploymentTaskRepo& repo,
                             const std::vector<views::CertRow>& rows, taskListScratch& scratch) {
  scratch.RowsByID.Build(rows);
  return repo.EachShown(ctx, [&](const store::ShownTask& t) -> Result<void> {
    const std::optional<std::uint32_t> row = scratch.RowsByID.Find(t.CertificateID);
    if (!row) return Ok();
    scratch.Tasks.push_back({.Row = *row,
                             .SortOrder = t.SortOrder,
                             .OnServer = t.OnServer,
                             .ID = scratch.Keep(t.ID),
                             .Type = scratch.Keep(t.Type),
                             .AgentID = scratch.Keep(t.AgentID),
                             .CreatedAt = scratch.Keep(t.CreatedAt),
                             .LastDeployError = scratch.Keep(t.LastDeployError),
                             .LastDeployErrorMsg = scratch.Keep(t.LastDeployErrorMsg),
                             .LastDeployAt = t.LastDeployAt,
                             .NextRetryAt = t.NextRetryAt,
                             .ClaimedAt = t.ClaimedAt});
    return Ok();
  });
}

// Orders the tasks read row by row in scratch.Order (their indexes), each
// row's in the order of ListByCertificate: sort order, then the stored
// creation time as text, then the table's order. Counted first, so that
// each is placed once.
void orderListedTasks(std::size_t rows, taskListScratch& scratch) {
  std::vector<std::uint32_t>& ends = scratch.RunEnds;
  ends.assign(rows, 0);
  for (const listedTask& t : scratch.Tasks) ends[t.Row]++;
  std::uint32_t at = 0;
  for (std::uint32_t& end : ends) {
    at += end;
    end = at - end;  // the start for now; placing moves it to the end
  }
  scratch.Order.resize(scratch.Tasks.size());
  for (std::uint32_t i = 0; i < scratch.Tasks.size(); i++) scratch.Order[ends[scratch.Tasks[i].Row]++] = i;
  const auto before = [&](std::uint32_t i, std::uint32_t j) {
    const listedTask& a = scratch.Tasks[i];
    const listedTask& b = scratch.Tasks[j];
    if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
    if (int c = scratch.View(a.CreatedAt).compare(scratch.View(b.CreatedAt)); c != 0) return c < 0;
    return i < j;
  };
  std::uint32_t begin = 0;
  for (std::uint32_t end : ends) {
    if (end - begin > 1) std::sort(scratch.Order.begin() + begin, scratch.Order.begin() + end, before);
    begin = end;
  }
}

// The stagger holds of one certificate's tasks (their indexes in run), where
// a type staggers.
void holdStaggered(std::span<const std::uint32_t> run, const taskListScratch& scratch, typeLabels& labels,
                   std::span<views::TaskRow> out, base::Time now) {
  const bool staggers =
      std::ranges::any_of(run, [&](std::uint32_t i) { return labels.Staggers(scratch.View(scratch.Tasks[i].Type)); });
  if (!staggers) return;
  std::vector<store::DeploymentTask> siblings;
  siblings.reserve(run.size());
  for (std::uint32_t i : run) {
    const listedTask& t = scratch.Tasks[i];
    siblings.push_back({.ID = std::string(scratch.View(t.ID)),
                        .Type = std::string(scratch.View(t.Type)),
                        .LastDeployAt = t.LastDeployAt,
                        .LastDeployError = std::string(scratch.View(t.LastDeployError)),
                        .ClaimedAt = t.ClaimedAt});
  }
  for (std::size_t i = 0; i < siblings.size(); i++) out[i].HeldUntil = staggerHeldUntil(siblings[i], siblings, now);
}

}  // namespace

void CertPages::applyAgentCounts(const base::Context& ctx, std::vector<views::CertRow>& rows) const {
  if (deps_.tasks == nullptr || rows.empty()) return;
  applyAgentCounts(ctx, rows, *listScratch_->Take());
}

void CertPages::applyAgentCounts(const base::Context& ctx, std::vector<views::CertRow>& rows,
                                 taskListScratch& scratch) const {
  if (deps_.tasks == nullptr || rows.empty()) return;
  if (auto read = readListedTasks(ctx, *deps_.tasks, rows, scratch); !read) {
    deps_.logger->Error("list tasks", {{"error", read.error()}});
    // The store counts them only when the tasks could not be listed.
    auto counts = deps_.tasks->AgentCountByCertificate(ctx);
    if (!counts) deps_.logger->Error("agent counts", {{"error", counts.error()}});
    for (auto& row : rows) {
      row.Tasks.clear();
      auto count = counts ? counts->find(row.ID) : std::map<std::string, std::int64_t>::iterator{};
      row.AgentCount = counts && count != counts->end() ? count->second : 0;
    }
    return;
  }
  orderListedTasks(rows.size(), scratch);
  const taskRowTexts texts = taskRowTextsIn(ctx);
  const auto names = agentNames(ctx);
  std::unordered_map<std::string_view, std::string_view> name_of;
  name_of.reserve(names.size());
  for (const auto& [id, name] : names) name_of.emplace(id, name);
  typeLabels labels;
  const base::Time at = now().Now();
  std::vector<std::string_view> agent_ids;
  std::span<const std::uint32_t> all(scratch.Order);
  std::uint32_t begin = 0;
  for (std::size_t i = 0; i < rows.size(); i++) {
    views::CertRow& row = rows[i];
    const std::uint32_t end = scratch.RunEnds[i];
    std::span<const std::uint32_t> run = all.subspan(begin, end - begin);
    begin = end;
    row.Tasks.clear();
    row.AgentCount = 0;
    if (run.empty()) continue;
    row.Tasks.reserve(run.size());
    agent_ids.clear();
    for (std::uint32_t at_task : run) {
      const listedTask& t = scratch.Tasks[at_task];
      const std::string_view agent_id = scratch.View(t.AgentID);
      agent_ids.push_back(agent_id);
      views::TaskRow& task = row.Tasks.emplace_back();
      task.ID = scratch.View(t.ID);
      task.Type = scratch.View(t.Type);
      task.Agent = taskExecutor(texts, t.OnServer, agent_id, name_of);
      task.SortIdx = t.SortOrder;
      task.LastDeployAt = t.LastDeployAt;
      task.LastDeployError = scratch.View(t.LastDeployError);
      task.LastDeployErrorMsg = scratch.View(t.LastDeployErrorMsg);
      task.NextRetryAt = t.NextRetryAt;
      const deployTypeLabel& label = labels.Of(task.Type);
      task.Label = label.Label;
      task.Logo = label.Logo;
    }
    holdStaggered(run, scratch, labels, row.Tasks, at);
    row.AgentCount = distinctAgentIDs(agent_ids);
  }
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
