// Steps of the run and the tick that the agent's other work fills: until
// then each does nothing and reports nothing.
#include "agent.h"

namespace quorvane::agentcmd {

void cleanupUpdate() {}

Result<void> agent::ensureCertificate(const base::Context&) { return Ok(); }

bool agent::reenrollIfReinstalled(const base::Context&, const Error&) { return false; }

void agent::removeNow(const base::Context&) {}

void agent::updateNow(const base::Context&) {}

}  // namespace quorvane::agentcmd
