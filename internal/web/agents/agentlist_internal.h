#pragma once

// The agent list's in-memory work on the rows of one request: service chips,
// the filter test, the filter bar's counts and facets, and the sort.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discover/report.h"
#include "web/views/agents.h"

namespace quorvane::store {
struct Agent;
}

namespace quorvane::web {

struct hostIdentityInfo;
struct reportApp;

// The list's row of an agent; OnServer, Services and the counts stay unset.
views::AgentRow agentRow(const store::Agent& agent, bool update_pending, std::string_view server_version);
// Whether the agent runs on this host: a loopback remote address, the first
// label of its host name (letter case aside), or one of host's addresses.
bool onServerHostOf(const store::Agent& agent, const hostIdentityInfo& host);

// The chips of a report's applications: one per kind that is not empty,
// not "tlsport" and not only found hidden, sorted by lower-case label.
std::vector<views::AgentService> agentServices(const std::vector<reportApp>& apps,
                                               const std::set<std::string>& hidden);

// Whether haystack, lower-cased (i18n::ToLower), holds lowered_needle, which
// the caller lower-cased once for all the texts it searches.
bool containsLowered(std::string_view haystack, std::string_view lowered_needle);

// Whether row passes filter; leave_out names one criterion ("status", "os"
// or "svc") that is not applied. The search is always applied.
bool agentMatches(const views::AgentRow& row, const views::AgentFilter& filter, std::string_view leave_out);

struct AgentListResult {
  std::vector<views::AgentRow> Rows;
  views::AgentListView View;
};
// The rows that pass filter, sorted stably, and the filter bar's data.
AgentListResult agentListView(std::vector<views::AgentRow> rows, const views::AgentFilter& filter);

// -1, 0 or 1 by key ascending; an unknown key compares numbers.
int compareAgents(std::string_view key, const views::AgentRow& a, const views::AgentRow& b);

// The leading numeric parts of a version: "v1.0.15.195+c74531c" gives 1, 0, 15, 195.
std::vector<unsigned long long> versionParts(std::string_view version);
// By numeric parts; with equal common parts fewer parts first, then the texts.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace quorvane::web
