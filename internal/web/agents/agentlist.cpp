// The agent list's counts, service chips, filter bar and sort.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "base/strings.h"
#include "i18n/casefold.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/deployment_task_repo.h"
#include "web/agents/agentapps_internal.h"
#include "web/agents/agentinstall.h"
#include "web/agents/agentlist_internal.h"
#include "web/agents/bulksetup_internal.h"
#include "web/agents/agentpages.h"
#include "web/certs/certpages.h"
#include "web/agents/found_cache_internal.h"
#include "web/agents/enroll_internal.h"
#include "web/views/agents.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

// "offline" unless the stored status is exactly "online"; else "update" for
// an outdated agent.
std::string_view derivedState(const views::AgentRow& row) {
  if (row.Status != "online") return "offline";
  return row.Outdated() ? "update" : "online";
}

int stateRank(std::string_view state) {
  if (state == "offline") return 0;
  if (state == "update") return 1;
  return 2;
}

template <class T>
int cmp(const T& a, const T& b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// needle is the search text in lower case.
bool searchMatches(const views::AgentRow& row, std::string_view needle) {
  if (containsLowered(row.DisplayName(), needle) || containsLowered(row.Hostname, needle) ||
      containsLowered(row.FQDN, needle)) {
    return true;
  }
  if (row.Number > 0 && containsLowered(row.Code(), needle)) return true;
  if (containsLowered(row.OSLabel(), needle) || containsLowered(row.Version, needle) ||
      containsLowered(row.RemoteAddr, needle)) {
    return true;
  }
  for (const std::string& a : row.Addresses) {
    if (containsLowered(a, needle)) return true;
  }
  for (const views::AgentService& s : row.Services) {
    if (containsLowered(s.Label, needle) || containsLowered(s.Kind, needle)) return true;
  }
  return false;
}

std::string firstLabel(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

// The status, system and service criteria of agentMatches, without the search.
bool choicesMatch(const views::AgentRow& row, const views::AgentFilter& filter, std::string_view leave_out) {
  if (leave_out != "status" && !filter.Status.empty()) {
    std::string_view state = derivedState(row);
    if (filter.Status == "online" && state == "offline") return false;
    if (filter.Status == "update" && !row.Outdated()) return false;
    if (filter.Status == "offline" && state != "offline") return false;
  }
  if (leave_out != "os" && !filter.OS.empty() && row.OSFamily() != filter.OS) return false;
  if (leave_out != "svc" && !filter.Services.empty()) {
    bool any = std::any_of(row.Services.begin(), row.Services.end(),
                           [&](const views::AgentService& s) { return filter.HasService(s.Kind); });
    if (!any) return false;
  }
  return true;
}

}  // namespace

views::AgentRow agentRow(const store::Agent& a, bool update_pending, std::string_view server_version) {
  auto can = [&](std::string_view cap) {
    return std::find(a.Capabilities.begin(), a.Capabilities.end(), cap) != a.Capabilities.end();
  };
  return views::AgentRow{.ID = a.ID,
                         .Number = a.Number,
                         .Name = a.Name,
                         .Hostname = a.Hostname,
                         .FQDN = a.FQDN,
                         .Status = a.Status,
                         .Capabilities = a.Capabilities,
                         .LastSeen = a.LastSeenAt,
                         .CreatedAt = a.CreatedAt,
                         .Addresses = a.Addresses,
                         .RemoteAddr = a.RemoteAddr,
                         .Version = a.Version,
                         .Platform = a.Platform,
                         .Application = a.Application,
                         .CanRestart = can("restart"),
                         .CanScan = can("scan"),
                         .RestartPending = !base::IsZero(a.RestartRequestedAt),
                         .CanUpdate = can("update"),
                         .UpdatePending = update_pending,
                         .ServerVersion = std::string(server_version),
                         .CanRemove = can("remove"),
                         .RemovePending = a.RemovePending(),
                         .RemoveError = a.RemoveError,
                         .OSName = a.OSName};
}

bool onServerHostOf(const store::Agent& a, const hostIdentityInfo& host) {
  if (isLoopbackIP(a.RemoteAddr)) return true;
  if (!host.Hostname.empty() && !a.Hostname.empty() &&
      i18n::EqualFold(firstLabel(a.Hostname), firstLabel(host.Hostname))) {
    return true;
  }
  return std::any_of(a.Addresses.begin(), a.Addresses.end(),
                     [&](const std::string& addr) { return host.Addresses.contains(addr); });
}

views::AgentRow AgentPages::agentRowOf(const store::Agent& a) const {
  return agentRow(a, updating(a, deps_.clock->Now()), deps_.version);
}

bool AgentPages::onServerHost(const store::Agent& a) const { return onServerHostOf(a, hostIdentity()); }

void AgentPages::handleAgentsPage(httpd::Request& r, httpd::Response& w) {
  const CurrentUser user = userFrom(r.Context()).value_or(CurrentUser{});
  std::vector<views::AgentRow> rows;
  if (deps_.agents != nullptr) {
    auto listed = deps_.agents->List(r.Context());
    if (!listed) {
      deps_.logger->Error("list agents", {{"error", listed.error()}});
      return uiError(w, r, 500, "err.internal");
    }
    rows.reserve(listed->size());
    for (const store::Agent& a : *listed) {
      views::AgentRow row = agentRowOf(a);
      row.OnServer = onServerHost(a);
      rows.push_back(std::move(row));
    }
    addAgentListData(r.Context(), rows);
  }
  views::AgentQuery query;
  for (const auto& [key, values] : r.Query()) query.emplace(key, values);
  AgentListResult list = agentListView(std::move(rows), views::ParseAgentFilter(query));
  views::AgentsPageData data{.Rows = std::move(list.Rows), .List = std::move(list.View), .Enroll = enrollInfo(r, user)};
  // Commands, installations and their messages are administrators' business;
  // an installation's message comes before a command's.
  if (user.Role == "admin") {
    data.Jobs = install_.installJobs();
    std::tie(data.Flash, data.FlashError) = install_.agentsFlash(r);
    if (data.Flash.empty()) {
      data.Flash = commandFlash(r);
      data.FlashError = false;
    }
  }
  views::User page_user = requestUser(r);
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) { views::AgentsPage(c, page_user, data)(out); });
}

std::vector<views::AgentService> agentServices(const std::vector<reportApp>& apps,
                                               const std::set<std::string>& hidden) {
  // Each chip beside its lower-case label, the sort key.
  std::vector<std::pair<std::string, views::AgentService>> keyed;
  std::set<std::string, std::less<>> kinds;
  for (const reportApp& app : apps) {
    if (app.Kind.empty() || app.Kind == "tlsport") continue;
    if (kinds.contains(app.Kind) || hidden.contains(app.Key)) continue;
    kinds.insert(app.Kind);
    views::AgentService chip{.Kind = app.Kind, .Label = discover::Label(app.Kind)};
    std::string key = i18n::ToLower(chip.Label);
    keyed.emplace_back(std::move(key), std::move(chip));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<views::AgentService> chips;
  chips.reserve(keyed.size());
  for (auto& [key, chip] : keyed) chips.push_back(std::move(chip));
  return chips;
}

bool agentMatches(const views::AgentRow& row, const views::AgentFilter& filter, std::string_view leave_out) {
  return choicesMatch(row, filter, leave_out) && (filter.Q.empty() || searchMatches(row, i18n::ToLower(filter.Q)));
}

AgentListResult agentListView(std::vector<views::AgentRow> rows, const views::AgentFilter& filter) {
  AgentListResult out;
  views::AgentListView& view = out.View;
  view.Filter = filter;
  view.Total = static_cast<std::int64_t>(rows.size());
  std::map<std::string, std::size_t, std::less<>> facet_at;
  // The search applies to every count, so it runs once per row.
  const std::string needle = i18n::ToLower(filter.Q);
  std::vector<bool> found;
  found.reserve(rows.size());
  for (const views::AgentRow& row : rows) {
    const bool hit = filter.Q.empty() || searchMatches(row, needle);
    found.push_back(hit);
    if (hit && choicesMatch(row, filter, "status")) {
      ++view.Status[""];
      ++view.Status[row.Status == "online" ? "online" : "offline"];
      if (row.Outdated()) ++view.Status["update"];
    }
    if (hit && choicesMatch(row, filter, "os")) {
      ++view.OS[""];
      if (std::string family = row.OSFamily(); !family.empty()) ++view.OS[family];
    }
    const bool counts = hit && choicesMatch(row, filter, "svc");
    for (const views::AgentService& s : row.Services) {
      auto [it, added] = facet_at.try_emplace(s.Kind, view.Services.size());
      if (added) view.Services.push_back({.Value = s.Kind, .Label = s.Label, .Count = 0});
      if (counts) ++view.Services[it->second].Count;
    }
  }
  for (const std::string& kind : filter.Services) {
    if (facet_at.try_emplace(kind, view.Services.size()).second) {
      view.Services.push_back({.Value = kind, .Label = discover::Label(kind), .Count = 0});
    }
  }
  std::stable_sort(view.Services.begin(), view.Services.end(),
                   [](const views::AgentFacet& a, const views::AgentFacet& b) {
                     if (a.Count != b.Count) return a.Count > b.Count;
                     return i18n::ToLower(a.Label) < i18n::ToLower(b.Label);
                   });

  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (found[i] && choicesMatch(rows[i], filter, "")) out.Rows.push_back(std::move(rows[i]));
  }
  const std::string key = filter.SortKey();
  const bool desc = filter.Desc;
  std::stable_sort(out.Rows.begin(), out.Rows.end(), [&](const views::AgentRow& a, const views::AgentRow& b) {
    int c = compareAgents(key, a, b);
    if (c != 0) return desc ? c > 0 : c < 0;
    return a.Number < b.Number;
  });
  return out;
}

int compareAgents(std::string_view key, const views::AgentRow& a, const views::AgentRow& b) {
  if (key == "host") return cmp(i18n::ToLower(a.DisplayName()), i18n::ToLower(b.DisplayName()));
  if (key == "os") return cmp(i18n::ToLower(a.OSLabel()), i18n::ToLower(b.OSLabel()));
  if (key == "seen") return cmp(a.LastSeen, b.LastSeen);
  if (key == "status") return cmp(stateRank(derivedState(a)), stateRank(derivedState(b)));
  if (key == "version") return compareVersions(a.Version, b.Version);
  if (key == "services") return cmp(a.Services.size(), b.Services.size());
  if (key == "deployments") {
    if (int c = cmp(a.DeployFailed, b.DeployFailed); c != 0) return c;
    return cmp(a.Deployments, b.Deployments);
  }
  return cmp(a.Number, b.Number);
}

std::vector<unsigned long long> versionParts(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (std::size_t cut = v.find_first_of("-+ "); cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<unsigned long long> parts;
  for (std::string_view piece : base::Split(v, ".")) {
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) break;
    unsigned long long n = 0;
    // A number too long to hold stops the parts like any other piece that
    // is not a plain count.
    if (std::from_chars(piece.data(), piece.data() + piece.size(), n).ec != std::errc()) break;
    parts.push_back(n);
  }
  return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
  std::vector<unsigned long long> pa = versionParts(a);
  std::vector<unsigned long long> pb = versionParts(b);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (int c = cmp(pa[i], pb[i]); c != 0) return c;
  }
  if (int c = cmp(pa.size(), pb.size()); c != 0) return c;
  return cmp(a, b);
}

void AgentPages::addAgentListData(const base::Context& ctx, std::vector<views::AgentRow>& rows) const {
  // Reports are taken from the digests kept between requests: a report's
  // text is read and decoded again only when it changed.
  std::map<std::string, store::InventoryState> states;
  reportCache::Digests digests;
  if (deps_.agents != nullptr) {
    if (auto read = deps_.agents->InventoryStates(ctx); read) {
      states = std::move(*read);
      digests = reports_->Current(ctx, *deps_.agents, states, *deps_.logger).Found;
    } else {
      deps_.logger->Error("list agent scans", {{"error", read.error()}});
    }
  }
  std::map<std::string, store::AgentDeployCount> counts;
  if (deps_.tasks != nullptr) {
    Result<std::map<std::string, store::AgentDeployCount>> got = deps_.tasks->CountByAgent(ctx);
    if (got) {
      counts = std::move(*got);
    } else {
      deps_.logger->Error("count deployments by agent", {{"error", got.error()}});
    }
  }
  for (views::AgentRow& row : rows) {
    if (auto it = counts.find(row.ID); it != counts.end()) {
      row.Deployments = it->second.Total;
      row.DeployFailed = it->second.Failed;
    }
    // No digest: no report, or one that does not decode; the row has no chips.
    auto digest = digests.find(row.ID);
    if (digest == digests.end() || digest->second == nullptr) continue;
    row.Services = agentServices(digest->second->Apps, states[row.ID].Ignored);
  }
}

bool containsLowered(std::string_view haystack, std::string_view lowered_needle) {
  return i18n::ToLower(haystack).find(lowered_needle) != std::string::npos;
}

}  // namespace quorvane::web
