#pragma once

// The applications an agent's scan found: their plans against the managed
// certificates and the agent's tasks, the deploy preset of one of them,
// hiding and showing one, and bulk setup of the chosen ones.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpd/handler.h"
#include "web/agents/agentshared.h"
#include "web/core/wing.h"

namespace quorvane {
namespace deploy {
class Registry;
}
namespace discover {
struct App;
struct Report;
}  // namespace discover
namespace store {
struct Agent;
struct Certificate;
struct DeploymentTask;
}  // namespace store
namespace web::views {
struct DeployPreset;
}
}  // namespace quorvane

namespace quorvane::web {

class CertPages;
class planCache;
class planReportCache;
struct appAction;
struct appPlans;
struct bulkResult;

// Its state is the plans' caches. Thread-safe.
class AgentApps final : public core::Wing {
 public:
  // certs stores the certificates bulk setup makes, deployers checks its
  // tasks; both must outlive this object. planCerts is the certificates'
  // names it shares with the agent pages.
  AgentApps(core::Deps& deps, CertPages& certs, deploy::Registry& deployers,
            std::shared_ptr<planCertCache> planCerts);
  ~AgentApps();

  void handleBulkSetup(httpd::Request& r, httpd::Response& w);
  void handleIgnoreApp(httpd::Request& r, httpd::Response& w);

  // The plan of the agent's stored report against the managed certificates
  // and the agent's tasks, and the deploy preset of one application of it.
  // Neither fails; see agentapps_internal.h. The decoded report and the
  // certificates' names come from caches that follow the store's change
  // signals; the hidden keys are read on every call, and a plan made from
  // equal inputs before is handed out again, shared: a plan never changes
  // once built, so a caller copies what it would change. Never null.
  std::shared_ptr<const appPlans> agentAppPlans(const base::Context& ctx, const store::Agent& agent,
                                                const std::vector<store::DeploymentTask>& tasks) const;
  // Hands the report an upload stored, as the upload decoded it, to the
  // plans' kept reports, so that the next view of a recently viewed agent
  // decodes nothing; at and rev as SetInventory answered them, bytes the
  // length of the stored text.
  void reportStored(std::string_view agent_id, base::Time at, std::int64_t rev, std::size_t bytes,
                    discover::Report report);
  std::optional<views::DeployPreset> scanPreset(const base::Context& ctx, std::string_view agent_id,
                                                std::string_view app, std::string_view scan,
                                                const store::Certificate* cert) const;

 private:
  // A new certificate for names from the template, prepared and stored
  // with its audit entry as every way in stores one
  // (CertPages::prepareCertificate; "no template" without one).
  Result<store::Certificate> createFromTemplate(const base::Context& ctx, const store::Certificate* tmpl,
                                                const std::vector<std::string>& names);
  // One bulk run over the chosen plan positions, storing as it goes.
  bulkResult bulkSetup(const base::Context& ctx, std::string_view agent_id, const std::vector<discover::App>& apps,
                       const store::Certificate* tmpl, const std::vector<appAction>& plans,
                       const std::vector<std::size_t>& chosen, std::vector<store::DeploymentTask> tasks);

  CertPages& certs_;
  deploy::Registry& deployers_;
  // The certificates and agents' decoded reports the application plans
  // match, and the plans themselves, kept between page views.
  std::shared_ptr<planCertCache> planCerts_;
  std::shared_ptr<planReportCache> planReports_;
  std::shared_ptr<planCache> plans_;
};

}  // namespace quorvane::web
