#pragma once

// For benchmarks and tests outside the web layer: a server's agent pages,
// found certificates and agent applications (through Server::agentPages(),
// foundPages() and agentApps()) with the plans, the list's helpers, the
// found caches and the enrolment facts behind them.

#include "web/agents/agentapps_internal.h"
#include "web/agents/agentapps.h"
#include "web/agents/agentlist_internal.h"
#include "web/agents/agentpages.h"
#include "web/agents/enroll_internal.h"
#include "web/agents/found_cache_internal.h"
#include "web/agents/foundpages.h"
#include "web/server.h"
