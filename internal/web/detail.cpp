// Agent display names and the agent choices of the certificate forms.

#include <algorithm>

#include <fmt/format.h>

#include "logging/logging.h"
#include "store/agent_repo.h"
#include "web/certificates_internal.h"
#include "web/views/agents.h"
#include "web/views/certs.h"

namespace quorvane::web {

std::string agentDisplayName(const store::Agent& agent) {
  std::string_view host = agent.Hostname;
  std::string_view short_host = host.substr(0, host.find('.'));
  std::string base = agent.Name;
  if (base.empty() && !agent.Application.empty()) {
    base = agent.Application;
    if (!short_host.empty()) base += fmt::format(" ({})", short_host);
  }
  if (base.empty()) base = short_host;
  if (base.empty()) base = agent.ID;
  if (agent.Number > 0) return fmt::format("Agent {:03d} ({})", agent.Number, base);
  return base;
}

bool canPlaceHTTP01(const store::Agent& agent) {
  return std::find(agent.Capabilities.begin(), agent.Capabilities.end(), kHTTP01WebrootCapability) !=
         agent.Capabilities.end();
}

std::map<std::string, std::string> Server::agentNames(const base::Context& ctx) const {
  std::map<std::string, std::string> out;
  if (agents_ == nullptr) return out;
  auto listed = agents_->List(ctx);
  if (!listed) return out;
  for (const auto& agent : *listed) out.emplace(agent.ID, agentDisplayName(agent));
  return out;
}

std::vector<views::AgentOption> Server::agentOptions(const base::Context& ctx) const {
  std::vector<views::AgentOption> out;
  if (agents_ == nullptr) return out;
  auto listed = agents_->List(ctx);
  if (!listed) return out;
  out.reserve(listed->size());
  for (const auto& agent : *listed) out.push_back({.ID = agent.ID, .Name = agentDisplayName(agent)});
  return out;
}

std::vector<views::HTTPAgentOption> Server::httpAgentOptions(const base::Context& ctx) const {
  std::vector<views::HTTPAgentOption> out;
  if (agents_ == nullptr || challenges_ == nullptr) return out;
  auto listed = agents_->List(ctx);
  if (!listed) {
    logger_->Error("list agents", {{"error", listed.error()}});
    return out;
  }
  out.reserve(listed->size());
  for (const auto& agent : *listed) {
    out.push_back({.ID = agent.ID, .Name = agentDisplayName(agent), .Supported = canPlaceHTTP01(agent)});
  }
  return out;
}

}  // namespace quorvane::web
