#include "web/certs/dashboard.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctime.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages.h"
#include "web/certs/certpages_internal.h"
#include "web/certs/dashboard_internal.h"
#include "web/core/http.h"
#include "web/views/dashboard.h"

namespace quorvane::web {

Dashboard::Dashboard(core::Deps& deps, const store::DB* db)
    : core::Wing(deps), dashboardReads_(std::make_unique<sharedRead<dashboardRead>>(db)) {}

Dashboard::~Dashboard() = default;

namespace {

constexpr int kDashboardExpiryDays = 30;
constexpr std::size_t kDashboardRecent = 5;

// The window counts calendar days where the operator lives, so a change to
// or from summer time moves its end by the hour the clocks move.
base::Time AddLocalDays(base::Time t, int days) {
  using std::chrono::system_clock;
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  base::LocalFields(secs, tm);
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  const std::time_t later = std::mktime(&tm);
  return system_clock::from_time_t(later) + (t - system_clock::from_time_t(secs));
}

int DeployRank(std::string_view status) {
  if (status == "failed") return 0;
  if (status == "pending") return 1;
  return 2;
}

}  // namespace

dashboardRead Dashboard::readDashboard(const base::Context& ctx) const {
  dashboardRead out;
  // Only the columns the page shows: every request reads the whole list.
  std::vector<store::Certificate> certs;
  auto listed = deps_.certs->EachShown(ctx, [&](const store::Certificate& c) -> Result<void> {
    certs.push_back(c);
    return Ok();
  });
  if (!listed) {
    out.Certs = std::move(listed).error();
    return out;
  }
  out.Certs = std::move(certs);
  // Only the recent rows carry counts, and only certificates of their own.
  const bool counts = std::ranges::any_of(*out.Certs, [](const store::Certificate& c) { return !c.IsCA; });
  readDashboardTasks(ctx, out, counts);
  return out;
}

void Dashboard::readDashboardTasks(const base::Context& ctx, dashboardRead& out, bool counts) const {
  // With the tasks listed the counts come from their rows, filled in below;
  // the store counts them only when the tasks could not be listed.
  if (deps_.tasks != nullptr) {
    if (auto listed = deps_.tasks->ListWithoutConfig(ctx)) {
      out.Tasks = std::move(*listed);
      if (counts) out.AgentCounts.emplace();
    } else {
      deps_.logger->Error("list tasks", {{"error", listed.error()}});
      if (counts) {
        if (auto got = deps_.tasks->AgentCountByCertificate(ctx); got) {
          out.AgentCounts = std::move(*got);
        } else {
          deps_.logger->Error("agent counts", {{"error", got.error()}});
        }
      }
    }
  }
  if (deps_.agents != nullptr) {
    if (auto agents = deps_.agents->List(ctx); agents) {
      for (const auto& agent : *agents) out.AgentNames.emplace(agent.ID, agentDisplayName(agent));
      out.Agents = std::move(*agents);
    }
  }
  // The list comes by certificate, so each certificate's tasks are one run.
  for (std::size_t begin = 0; begin < out.Tasks.size();) {
    std::size_t end = begin + 1;
    while (end < out.Tasks.size() && out.Tasks[end].CertificateID == out.Tasks[begin].CertificateID) end++;
    out.TaskRuns.emplace(out.Tasks[begin].CertificateID, std::pair(begin, end));
    if (out.AgentCounts) {
      auto run = std::span(out.Tasks).subspan(begin, end - begin);
      if (auto n = distinctAgents(run); n > 0) out.AgentCounts->emplace(run.front().CertificateID, n);
    }
    begin = end;
  }
}

namespace {

std::span<const store::DeploymentTask> tasksOf(const dashboardRead& read, const std::string& cert_id) {
  auto run = read.TaskRuns.find(cert_id);
  if (run == read.TaskRuns.end()) return {};
  return std::span(read.Tasks).subspan(run->second.first, run->second.second - run->second.first);
}

}  // namespace

std::vector<views::DashboardDeployment> Dashboard::dashboardDeployments(const base::Context& ctx,
                                                                       const std::vector<store::Certificate>& certs,
                                                                       const dashboardRead& read) const {
  const taskRowTexts texts = taskRowTextsIn(ctx);
  const base::Time at = now().Now();
  auto rank = [](const store::DeploymentTask& task) {
    return DeployRank(views::TaskRow::DeployStatusOf(task.LastDeployAt, task.LastDeployError));
  };
  std::vector<std::span<const store::DeploymentTask>> groups;
  groups.reserve(certs.size());
  std::size_t total = 0;
  for (const store::Certificate& c : certs) {
    groups.push_back(tasksOf(read, c.ID));
    total += groups.back().size();
  }
  // One pass per rank in list order gives the stable order by rank without
  // sorting tens of thousands of rows; each row is built once, in place.
  std::vector<views::DashboardDeployment> out;
  out.reserve(total);
  for (int r = 0; r < 3; r++) {
    for (std::size_t i = 0; i < certs.size(); i++) {
      for (const store::DeploymentTask& task : groups[i]) {
        if (rank(task) != r) continue;
        views::DashboardDeployment& d = out.emplace_back(views::DashboardDeployment{
            .CertID = certs[i].ID, .Domain = certs[i].CommonName, .Task = taskRow(texts, task, read.AgentNames)});
        d.Task.HeldUntil = staggerHeldUntil(task, groups[i], at);
      }
    }
  }
  return out;
}

void Dashboard::handleDashboard(httpd::Request& r, httpd::Response& w) {
  views::User user = requestUser(r);
  // Not the request's own end: other requests may be waiting for this read.
  const base::Context read_ctx = base::WithoutCancel(r.Context());
  std::shared_ptr<const dashboardRead> read = dashboardReads_->Get([&] { return readDashboard(read_ctx); });
  if (!read->Certs) {
    deps_.logger->Error("dashboard list", {{"error", read->Certs.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  const std::vector<store::Certificate>& certs = *read->Certs;
  views::DashboardData data;
  const base::Time at = now().Now();
  const base::Time expiry_end = AddLocalDays(at, kDashboardExpiryDays);
  std::vector<const store::Certificate*> newest;
  for (const store::Certificate& c : certs) {
    data.Total++;
    if (c.Status == store::kStatusError) data.Errored++;
    if (c.Status == store::kStatusActive) data.Active++;
    if (!base::IsZero(c.NotAfter) && c.NotAfter < expiry_end) data.Expiring++;
    if (!c.IsCA) newest.push_back(&c);
  }
  // Only the first few are kept: a partial sort, with the list position
  // breaking ties as a stable sort would, and no copy of the other records.
  const std::size_t kept = std::min(newest.size(), kDashboardRecent);
  std::partial_sort(newest.begin(), newest.begin() + static_cast<std::ptrdiff_t>(kept), newest.end(),
                    [](const store::Certificate* a, const store::Certificate* b) {
                      return a->CreatedAt != b->CreatedAt ? a->CreatedAt > b->CreatedAt : a < b;
                    });
  base::Context ctx = uiContext(r);
  const taskRowTexts texts = taskRowTextsIn(ctx);
  data.Recent.reserve(kept);
  for (std::size_t i = 0; i < kept; i++) {
    views::CertRow row = certRow(*newest[i]);
    if (read->AgentCounts) {
      auto count = read->AgentCounts->find(row.ID);
      row.AgentCount = count == read->AgentCounts->end() ? 0 : count->second;
      appendTaskRows(row.Tasks, tasksOf(*read, row.ID), texts, read->AgentNames, at);
    }
    data.Recent.push_back(std::move(row));
  }
  data.Deployments = dashboardDeployments(ctx, certs, *read);
  if (read->Agents) {
    data.AgentsTotal = static_cast<std::int64_t>(read->Agents->size());
    data.AgentsOnline = std::ranges::count(*read->Agents, std::string_view("online"), &store::Agent::Status);
  }
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) {
    views::DashboardPage(c, now(), std::move(data), user)(out);
  });
}

}  // namespace quorvane::web
