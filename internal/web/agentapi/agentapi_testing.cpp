#include "web/agentapi/agentapi_testing.h"

#include "base/context.h"
#include "web/agentapi/agentapi.h"
#include "web/core/core.h"
#include "web/views/agents.h"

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

std::size_t SetupLinks(Server& s) { return s.agentAPI().programs().SetupLinksForTest(); }

Result<std::string> NewSetupLink(Server& s, std::string pkg, std::string file) {
  return s.agentAPI().programs().newSetupLink(std::make_shared<const std::string>(std::move(pkg)), std::move(file));
}

Result<std::string> SetupPackage(Server& s, std::string_view platform, const views::EnrollInfo& info) {
  QV_ASSIGN_OR_RETURN(auto pkg, s.agentAPI().programs().buildSetupPackage(base::Context::Background(), platform, info));
  return pkg.File + "\n" + *pkg.Bytes;
}

}  // namespace quorvane::web::testing
