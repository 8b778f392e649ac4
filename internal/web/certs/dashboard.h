#pragma once

// The dashboard: its counts, the newest certificates and the deployments,
// from one read that overlapping requests share.

#include <memory>
#include <vector>

#include "base/context.h"
#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane {
namespace store {
struct Certificate;
class DB;
}  // namespace store
namespace web::views {
struct DashboardDeployment;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

struct dashboardRead;
template <class T>
class sharedRead;

// Its state is the shared read; thread-safe.
class Dashboard final : public core::Wing {
 public:
  // db lets overlapping requests share one read; may be null.
  Dashboard(core::Deps& deps, const store::DB* db);
  ~Dashboard();

  void handleDashboard(httpd::Request& r, httpd::Response& w);

 private:
  // One entry per task row of each of certs (in their order, then the
  // task order), failed first, then pending, then ok; from read.
  std::vector<views::DashboardDeployment> dashboardDeployments(const base::Context& ctx,
                                                               const std::vector<store::Certificate>& certs,
                                                               const dashboardRead& read) const;
  // The dashboard's store rows, read on their own; failures logged as the
  // dashboard's answers need.
  dashboardRead readDashboard(const base::Context& ctx) const;
  // Its task rows, agents and, when counts, the agent counts, into out.
  void readDashboardTasks(const base::Context& ctx, dashboardRead& out, bool counts) const;

  // Shared by dashboard requests that overlap between two writes.
  std::unique_ptr<sharedRead<dashboardRead>> dashboardReads_;
};

}  // namespace quorvane::web
