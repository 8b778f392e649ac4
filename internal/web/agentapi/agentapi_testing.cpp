#include "web/agentapi/agentapi_testing.h"

#include "base/context.h"
#include "web/agentapi/agentapi.h"
#include "web/core/core.h"

namespace quorvane::web::testing {

AgentHandler AgentRouteHandler(std::string_view pattern) {
  for (const auto& route : RouteTable::kAgent) {
    if (route.Pattern == pattern) return route.Handler;
  }
  QV_CHECK(false, "tests name the agent API's routes as the route table spells them");
  return nullptr;
}

void UseRenewals(Server& s, scheduler::RenewalWatcher* renewals) { s.agentAPI().SetRenewalsForTest(renewals); }

void UseChallenges(Server& s, agentchallenge::Broker* broker, std::chrono::nanoseconds wait) {
  s.agentAPI().SetChallengesForTest(broker, wait);
}

void UseUpdates(Server& s, selfupdate::Updates* updates) { s.SetUpdatesForTest(updates); }

signedProgram SignedProgram(Server& s, const agentPlatform& p) {
  return s.agentAPI().programs().signedAgentProgram(base::Context::Background(), p);
}

Result<std::shared_ptr<const std::string>> SetupProgram(Server& s, const agentPlatform& p) {
  return s.agentAPI().programs().agentProgram(base::Context::Background(), p);
}

std::size_t HeldPrograms(Server& s) { return s.agentAPI().programs().HeldProgramsForTest(); }

}  // namespace quorvane::web::testing
