#include "base/wake.h"
#include "web/server.h"

namespace quorvane::web {

// The deployment runs, the agent upkeep and the network scan join these
// loops with their handlers; until then there is no work to schedule, so
// no task is started.

void Server::StartAgentMaintenance(const base::Context&, base::TaskGroup&, base::Duration) {}

void Server::StartNetScan(const base::Context&, base::TaskGroup&) {}

}  // namespace quorvane::web
