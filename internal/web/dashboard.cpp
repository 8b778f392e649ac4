#include <algorithm>
#include <chrono>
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
#include "web/certpages_internal.h"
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

std::vector<views::DashboardDeployment> Server::dashboardDeployments(const std::vector<store::Certificate>& certs,
                                                                     const certTaskRows& tasks) const {
  // Three buckets in list order give the stable order by rank without
  // sorting tens of thousands of rows.
  using entry = std::pair<const store::Certificate*, const views::TaskRow*>;
  std::vector<entry> ranked[3];
  std::size_t total = 0;
  for (const store::Certificate& c : certs) {
    auto group = tasks.ByCert.find(c.ID);
    if (group == tasks.ByCert.end()) continue;
    for (const views::TaskRow& row : group->second) {
      ranked[DeployRank(row.DeployStatus())].emplace_back(&c, &row);
      total++;
    }
  }
  std::vector<views::DashboardDeployment> out;
  out.reserve(total);
  for (const auto& bucket : ranked) {
    for (const auto& [c, row] : bucket) out.push_back({.CertID = c->ID, .Domain = c->CommonName, .Task = *row});
  }
  return out;
}

std::vector<views::DashboardDeployment> Server::dashboardDeployments(const base::Context& ctx,
                                                                     const std::vector<store::Certificate>& certs) const {
  return dashboardDeployments(certs, tasksByCertificate(ctx));
}

void Server::handleDashboard(httpd::Request& r, httpd::Response& w) {
  views::User user = requestUser(r);
  auto listed = listCertificates(r.Context());
  if (!listed) {
    logger_->Error("dashboard list", {{"error", listed.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  views::DashboardData data;
  const base::Time at = now().Now();
  const base::Time expiry_end = AddLocalDays(at, kDashboardExpiryDays);
  std::vector<const store::Certificate*> newest;
  for (const store::Certificate& c : *listed) {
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
  std::vector<store::Certificate> recent;
  for (std::size_t i = 0; i < kept; i++) recent.push_back(*newest[i]);
  data.Recent = toRows(recent, kDashboardRecent);

  base::Context ctx = uiContext(r);
  // One read of the task rows serves both the recent rows and the deployment list.
  const certTaskRows tasks = tasksByCertificate(ctx);
  applyAgentCounts(ctx, data.Recent, tasks);
  data.Deployments = dashboardDeployments(*listed, tasks);

  if (agents_ != nullptr) {
    if (auto agents = agents_->List(r.Context()); agents) {
      data.AgentsTotal = static_cast<std::int64_t>(agents->size());
      data.AgentsOnline = std::ranges::count(*agents, std::string_view("online"), &store::Agent::Status);
    }
  }
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) {
    views::DashboardPage(c, now(), std::move(data), user)(out);
  });
}

}  // namespace quorvane::web
