#pragma once

// The found certificates: the page and its badge over the agents' reports
// and the network scan's findings, the scan's stored ranges, the scan
// itself and its daily loop.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "httpd/handler.h"
#include "netscan/netscan.h"
#include "web/core/wing.h"

namespace quorvane {
namespace base {
class TaskGroup;
}
namespace discover {
struct Suggestion;
}
namespace store {
struct DeploymentTask;
}
namespace web::views {
struct FoundCert;
struct FoundData;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

class reportCache;
class managedCache;
class foundViewCache;

// Its state is the found view's caches and the network scan. Thread-safe.
class FoundPages final : public core::Wing {
 public:
  // reports is the agents' report digests it shares with the agent list.
  FoundPages(core::Deps& deps, std::shared_ptr<reportCache> reports);
  ~FoundPages();

  // The network scan's daily loop in tasks, which also runs the scans the
  // form starts; each ends with ctx.
  void StartNetScan(const base::Context& ctx, base::TaskGroup& tasks);

  void handleFoundCertificates(httpd::Request& r, httpd::Response& w);
  void handleFoundBadge(httpd::Request& r, httpd::Response& w);
  void handleScanRanges(httpd::Request& r, httpd::Response& w);
  void handleScanNow(httpd::Request& r, httpd::Response& w);

  // The whole view from the store, with the reports' digests and the
  // managed certificates taken from caches that follow the store's change
  // signals (never fails; unreadable parts contribute nothing), and the same
  // view shared, kept while its inputs stay equal.
  views::FoundData foundCertificates(const base::Context& ctx) const;
  std::shared_ptr<const views::FoundData> foundView(const base::Context& ctx) const;

  // Whether a network scan runs now.
  bool scanBusy() const;
  // Starts a scan in the task group StartNetScan gave unless one runs (or
  // there is no scan store or no group yet); whether it started one.
  bool startScan(std::string_view actor);
  // One scan of the stored ranges with its storing, log and audit.
  void runScan(const base::Context& ctx, std::string_view actor);

  // Test hook: the scan itself.
  void SetScannerForTest(
      std::function<netscan::ScanResult(const base::Context&, const std::vector<std::string>&)> scanner);

 private:
  // The stored range lines of the network scan (none without a settings
  // store or when the read fails).
  std::vector<std::string> scanRanges(const base::Context& ctx) const;
  // Fills the uses of cert that a deployment task serves; whether every
  // agent use (at least one) is served by a task whose last run did not fail.
  bool markDeployed(const base::Context& ctx, views::FoundCert& cert,
                    const std::vector<const discover::Suggestion*>& suggestions,
                    const std::map<std::string, std::vector<store::DeploymentTask>>& tasks,
                    const std::map<std::string, std::set<std::string>>& claimed) const;

  // Agents' report digests and the managed certificates with their
  // thumbprints, kept between requests of the found view.
  std::shared_ptr<reportCache> reports_;
  std::shared_ptr<managedCache> managedView_;
  std::shared_ptr<foundViewCache> foundViews_;
  mutable base::Mutex scanMu_;
  bool scanRunning_ QV_GUARDED_BY(scanMu_) = false;
  // The server's context and task group, from StartNetScan.
  base::Context scanCtx_ QV_GUARDED_BY(scanMu_) = base::Context::Background();
  base::TaskGroup* scanTasks_ QV_GUARDED_BY(scanMu_) = nullptr;
  // The scan itself; tests put one of their own in its place.
  std::function<netscan::ScanResult(const base::Context&, const std::vector<std::string>&)> scanner_;
};

}  // namespace quorvane::web
