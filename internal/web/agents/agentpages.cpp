#include "web/agents/agentpages.h"

#include <utility>

#include "remoteinstall/remoteinstall.h"
#include "web/agents/enroll_internal.h"
#include "web/agents/found_cache_internal.h"
#include "web/agents/plan_cache_internal.h"
#include "web/core/http.h"

namespace quorvane::web {

AgentPages::AgentPages(core::Deps& deps, agentPagesOptions options)
    : core::Wing(deps),
      certs_(*options.certs),
      deployers_(*options.deployers),
      enrollToken_(std::move(options.enrollToken)),
      agentCA_(options.agentCA),
      updates_(options.updates),
      resolver_(options.resolver),
      agentListenAddr_(std::move(options.agentListenAddr)),
      tlsCertFile_(std::move(options.tlsCertFile)),
      httpAddr_(std::move(options.httpAddr)),
      release_(options.release),
      programs_(std::move(options.programs)),
      webNames_(newSystemWebNameVerifier()),
      reports_(std::make_shared<reportCache>()),
      managedView_(std::make_shared<managedCache>()),
      foundViews_(std::make_shared<foundViewCache>()),
      planCerts_(std::make_shared<planCertCache>()),
      planReports_(std::make_shared<planReportCache>()),
      plans_(std::make_shared<planCache>()),
      installs_(std::make_unique<remoteinstall::Runner>(
          [events = deps.events] {
            if (events) events->publish("agents");
          },
          now())) {}

AgentPages::~AgentPages() = default;

void AgentPages::SetWebNameVerifierForTest(std::unique_ptr<webNameVerifier> verifier) {
  webNames_ = std::move(verifier);
}

void AgentPages::SetScannerForTest(
    std::function<netscan::ScanResult(const base::Context&, const std::vector<std::string>&)> scanner) {
  scanner_ = std::move(scanner);
}

}  // namespace quorvane::web
