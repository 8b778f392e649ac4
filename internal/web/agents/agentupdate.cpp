// The agent upkeep every ten minutes: fully qualified names for agents that
// report a single-label host name, the signed release kept on disk, and
// update requests for agents that stay on another version than the server.

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/inet.h"
#include "base/strings.h"
#include "base/wake.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "version/version.h"
#include "web/agentapi/programs.h"
#include "web/agents/enroll_internal.h"
#include "web/core/http.h"
#include "web/agents/agentpages.h"

namespace quorvane::web {

namespace {

constexpr std::chrono::seconds kMaintenanceEvery{600};
// An update handed out counts as under way this long.
constexpr std::chrono::seconds kUpdateUnderWay{600};
// Agents whose names are looked up at once. Each agent's addresses are
// tried in order on one worker; unanswered lookups cost 3 s each, so a
// thousand agents with two silent addresses need a few rounds of this.
constexpr std::size_t kNameLookupWorkers = 256;

bool HasCapability(const store::Agent& a, std::string_view cap) {
  return std::ranges::find(a.Capabilities, cap) != a.Capabilities.end();
}

// Not an address, or a loopback one: nothing to ask a name server.
bool LookupWorthy(std::string_view addr) {
  const std::string text(addr);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) != 127;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return !IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

void AgentPages::StartAgentMaintenance(const base::Context& ctx, base::TaskGroup& tasks, base::Duration autoUpdateDelay) {
  if (deps_.agents == nullptr) return;
  const bool release = release_;
  // A development build is in no release: it never marks or updates agents.
  const base::Duration after = release ? autoUpdateDelay : base::Duration::zero();
  tasks.Go([this, ctx, after, release] {
    bool first = true;
    base::Every(ctx, now(), kMaintenanceEvery, nullptr, [&](const base::Context& tick) {
      maintenancePass(tick, after, release && !first);
      first = false;
    });
  });
}

void AgentPages::maintenancePass(const base::Context& ctx, base::Duration after, bool refreshRelease) {
  // Keeps release.json beside the programs in step with the manager's release.
  if (refreshRelease) programs_.refreshRelease(ctx);
  resolveAgentNames(ctx);
  if (after > base::Duration::zero()) autoUpdateAgents(ctx, after, deps_.version, now().Now());
}

std::string AgentPages::ptrName(const base::Context& ctx, std::string_view addr, std::string_view host) const {
  if (!LookupWorthy(addr)) return "";
  auto names = resolver().LookupAddr(ctx, addr, kNameLookupLimit);
  if (!names) return "";
  const std::string prefix = base::ToLowerASCII(host) + ".";
  for (std::string_view n : *names) {
    if (n.ends_with('.')) n.remove_suffix(1);
    std::string name = base::ToLowerASCII(n);
    if (name.starts_with(prefix)) return name;
  }
  return "";
}

void AgentPages::resolveAgentNames(const base::Context& ctx) {
  auto list = deps_.agents->List(ctx);
  if (!list) return;
  std::vector<const store::Agent*> todo;
  for (const auto& a : *list) {
    if (!a.Hostname.empty() && a.Hostname.find('.') == std::string::npos && a.FQDN.empty()) todo.push_back(&a);
  }
  auto lookup = [&](const store::Agent& a) {
    std::vector<std::string_view> addrs = {a.RemoteAddr};
    addrs.insert(addrs.end(), a.Addresses.begin(), a.Addresses.end());
    for (std::string_view addr : addrs) {
      if (ctx.Done()) return;
      std::string name = ptrName(ctx, addr, a.Hostname);
      if (name.empty()) continue;
      if (deps_.agents->SetFQDN(ctx, a.ID, name) && deps_.events) deps_.events->publish("agents");
      return;
    }
  };
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < todo.size() && !ctx.Done(); i = next.fetch_add(1)) lookup(*todo[i]);
  };
  const std::size_t workers = std::min(kNameLookupWorkers, todo.size());
  if (workers <= 1) {
    work();
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (std::size_t i = 0; i < workers; i++) pool.emplace_back(work);
  for (auto& t : pool) t.join();
}

void AgentPages::autoUpdateAgents(const base::Context& ctx, base::Duration after, std::string_view target, base::Time now) {
  auto list = deps_.agents->List(ctx);
  if (!list) {
    deps_.logger->Error("agent auto update: list agents", {{"error", list.error()}});
    return;
  }
  for (const auto& a : *list) {
    const bool outdated = !a.Version.empty() && a.Version != target && !HasCapability(a, "glimmerant") &&
                          !HasCapability(a, "certified-app");
    base::Time since = a.OutdatedSince;
    if (outdated == base::IsZero(since)) {
      if (auto set = deps_.agents->SetOutdated(ctx, a.ID, outdated, now); !set) {
        deps_.logger->Error("agent auto update", {{"agent", a.ID}, {"error", set.error()}});
        continue;
      }
      since = outdated ? now : base::Time{};
    }
    if (!outdated || !HasCapability(a, "update") || !base::IsZero(a.UpdateRequestedAt)) continue;
    if (now - since < after) continue;
    if (!base::IsZero(a.AutoUpdateAt) && now - a.AutoUpdateAt < after) continue;
    auto requested = writeInTransaction(ctx, "agent auto update", [&](store::Tx& tx) -> Result<void> {
      QV_RETURN_IF_ERROR(deps_.agents->RequestAutoUpdate(tx, a.ID, now));
      return recordAuditIn(tx, ctx, "agent_auto_update", a.ID,
                           version::Display(a.Version) + " -> " + version::Display(target));
    });
    if (!requested) {
      deps_.logger->Error("agent auto update", {{"agent", a.ID}, {"error", requested.error()}});
      continue;
    }
    deps_.logger->Info("agent auto update requested",
                  {{"agent", agentDisplayName(a)}, {"from", a.Version}, {"to", std::string(target)}});
    if (deps_.events) deps_.events->publish("agents");
  }
}

bool AgentPages::updating(const store::Agent& agent, base::Time now) const {
  if (!base::IsZero(agent.UpdateRequestedAt)) return true;
  if (base::IsZero(agent.UpdateStartedAt) || now - agent.UpdateStartedAt >= kUpdateUnderWay) return false;
  if (agent.Version == deps_.version) return false;
  if (agent.UpdateFrom.empty()) return true;
  return agent.Version == agent.UpdateFrom;
}

}  // namespace quorvane::web
