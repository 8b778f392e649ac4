// Steps of the run and the tick that the agent's other work fills: until
// then each does nothing and reports nothing.
#include "agent.h"

namespace quorvane::agentcmd {

void agent::removeNow(const base::Context&) {}

}  // namespace quorvane::agentcmd
