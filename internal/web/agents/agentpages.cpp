#include "web/agents/agentpages.h"

#include <utility>

#include "web/agents/enroll_internal.h"
#include "web/agents/found_cache_internal.h"
#include "web/agents/plan_cache_internal.h"
#include "web/core/http.h"

namespace quorvane::web {

agentCaches newAgentCaches() {
  return agentCaches{.reports = std::make_shared<reportCache>(), .planCerts = std::make_shared<planCertCache>()};
}

AgentPages::AgentPages(core::Deps& deps, agentPagesOptions options)
    : core::Wing(deps),
      apps_(*options.apps),
      install_(*options.install),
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
      reports_(std::move(options.caches.reports)),
      planCerts_(std::move(options.caches.planCerts)) {}

AgentPages::~AgentPages() = default;

void AgentPages::SetWebNameVerifierForTest(std::unique_ptr<webNameVerifier> verifier) {
  webNames_ = std::move(verifier);
}

}  // namespace quorvane::web
