#include "base/wake.h"
#include "web/server.h"

namespace quorvane::web {

// The agent upkeep joins these loops with its handlers; until then there is
// no work to schedule, so no task is started.
void Server::StartAgentMaintenance(const base::Context&, base::TaskGroup&, base::Duration) {}

}  // namespace quorvane::web
