#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <span>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/request.h"
#include "httpd/response.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate.h"
#include "web/certificates_internal.h"
#include "web/certpages_internal.h"
#include "web/dashboard_internal.h"
#include "web/views/dashboard.h"
#include "web/web_internal.h"

namespace quorvane::web {

namespace {

constexpr int kDashboardExpiryDays = 30;
constexpr std::size_t kDashboardRecent = 5;

// The window counts calendar days where the operator lives, so a change to
// or from summer time moves its end by the hour the clocks move.
base::Time AddLocalDays(base::Time t, int days) {
  using std::chrono::system_clock;
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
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

dashboardRead Server::readDashboard(const base::Context& ctx) const {
  dashboardRead out;
  out.Certs = listCertificates(ctx);
  if (!out.Certs) return out;
  // Only the recent rows carry counts, and only certificates of their own.
  const bool counts = std::ranges::any_of(*out.Certs, [](const store::Certificate& c) { return !c.IsCA; });
  readDashboardTasks(ctx, out, counts);
  return out;
}

void Server::readDashboardTasks(const base::Context& ctx, dashboardRead& out, bool counts) const {
  if (tasks_ != nullptr) {
    if (auto listed = tasks_->ListWithoutConfig(ctx); listed) {
      out.Tasks = std::move(*listed);
    } else {
      logger_->Error("list tasks", {{"error", listed.error()}});
    }
    if (counts) {
      if (auto got = tasks_->AgentCountByCertificate(ctx); got) {
        out.AgentCounts = std::move(*got);
      } else {
        logger_->Error("agent counts", {{"error", got.error()}});
      }
    }
  }
  if (agents_ != nullptr) {
    if (auto agents = agents_->List(ctx); agents) {
      for (const auto& agent : *agents) out.AgentNames.emplace(agent.ID, agentDisplayName(agent));
      out.Agents = std::move(*agents);
    }
  }
  // The list comes by certificate, so each certificate's tasks are one run.
  for (std::size_t begin = 0; begin < out.Tasks.size();) {
    std::size_t end = begin + 1;
    while (end < out.Tasks.size() && out.Tasks[end].CertificateID == out.Tasks[begin].CertificateID) end++;
    out.TaskRuns.emplace(out.Tasks[begin].CertificateID, std::pair(begin, end));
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

std::vector<views::DashboardDeployment> Server::dashboardDeployments(const base::Context& ctx,
                                                                     const std::vector<store::Certificate>& certs,
                                                                     const dashboardRead& read) const {
  const taskRowTexts texts = taskRowTextsIn(ctx);
  const base::Time at = now().Now();
  // Three buckets in list order give the stable order by rank without
  // sorting tens of thousands of rows; each row is built once, in place.
  std::vector<views::DashboardDeployment> ranked[3];
  for (const store::Certificate& c : certs) {
    std::span<const store::DeploymentTask> tasks = tasksOf(read, c.ID);
    for (const store::DeploymentTask& task : tasks) {
      views::DashboardDeployment d{.CertID = c.ID, .Domain = c.CommonName, .Task = taskRow(texts, task, read.AgentNames)};
      d.Task.HeldUntil = staggerHeldUntil(task, tasks, at);
      ranked[DeployRank(d.Task.DeployStatus())].push_back(std::move(d));
    }
  }
  std::vector<views::DashboardDeployment> out = std::move(ranked[0]);
  out.reserve(out.size() + ranked[1].size() + ranked[2].size());
  for (auto* bucket : {&ranked[1], &ranked[2]}) std::ranges::move(*bucket, std::back_inserter(out));
  return out;
}

std::vector<views::DashboardDeployment> Server::dashboardDeployments(const base::Context& ctx,
                                                                     const std::vector<store::Certificate>& certs) const {
  dashboardRead read;
  readDashboardTasks(ctx, read, false);
  return dashboardDeployments(ctx, certs, read);
}

void Server::handleDashboard(httpd::Request& r, httpd::Response& w) {
  views::User user = requestUser(r);
  // Not the request's own end: other requests may be waiting for this read.
  const base::Context read_ctx = base::WithoutCancel(r.Context());
  std::shared_ptr<const dashboardRead> read = dashboardReads_->Get([&] { return readDashboard(read_ctx); });
  if (!read->Certs) {
    logger_->Error("dashboard list", {{"error", read->Certs.error()}});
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
  read.reset();
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) {
    views::DashboardPage(c, now(), std::move(data), user)(out);
  });
}

}  // namespace quorvane::web
