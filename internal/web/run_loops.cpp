#include "base/wake.h"
#include "web/server.h"

namespace quorvane::web {

// The deployment runs and the agent upkeep join these loops with their
// handlers; until then there is no work to schedule, so no task is started.
void Server::StartServerTasks(const base::Context&, base::TaskGroup&, base::Duration) {}

void Server::StartAgentMaintenance(const base::Context&, base::TaskGroup&, base::Duration) {}

}  // namespace quorvane::web
