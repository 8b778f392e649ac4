#include "web/agentapi/agentapi.h"

#include <utility>

#include "discover/report.h"
#include "store/agent_repo.h"
#include "web/agentapi/programs.h"
#include "web/views/agents.h"

namespace quorvane::web {

AgentAPI::AgentAPI(core::Deps& deps, Deployments& deployments, agentPrograms& programs, Inputs inputs)
    : core::Wing(deps),
      deployments_(deployments),
      programs_(programs),
      enrollToken_(inputs.EnrollToken),
      agentCA_(inputs.AgentCA),
      challenges_(inputs.Challenges),
      renewals_(inputs.Renewals),
      enrollInfo_(std::move(inputs.EnrollInfo)),
      reportStored_(std::move(inputs.ReportStored)) {}

AgentAPI::~AgentAPI() = default;

agentPrograms& AgentAPI::programs() { return programs_; }

void AgentAPI::SetRenewalsForTest(scheduler::RenewalWatcher* renewals) { renewals_ = renewals; }

void AgentAPI::SetChallengesForTest(agentchallenge::Broker* challenges, std::chrono::nanoseconds wait) {
  challenges_ = challenges;
  challengePollWait_ = wait;
}

}  // namespace quorvane::web
