// One agent maintenance pass over 1,000 agents with single-label host
// names and two addresses each, whose reverse lookups go to a name server
// that never answers: every lookup runs into its 3 s limit. Goal: the pass
// ends well inside the 10-minute tick (under 60 s).

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "peers/silent_dns.h"
#include "store/agent_repo.h"
#include "web/agents/agentpages_testing.h"
#include "web/testing.h"
#include "../small.h"

int main() {
  using namespace quorvane;
  const int kAgents = bench::Size(1000, 4);
  auto silent = peers::SilentDNS::Start();
  if (!silent) {
    std::fprintf(stderr, "silent name server: %s\n", silent.error().Message().c_str());
    return 1;
  }
  auto resolver = netscan::NewDNSResolver({(*silent)->Addr()});
  web::testing::TestServer t(web::testing::TestServerOptions{
      .Adjust = [&](web::ServerOptions& o) { o.resolver = resolver.get(); }});
  const auto ctx = base::Context::Background();
  for (int i = 0; i < kAgents; i++) {
    store::Agent a{.Hostname = fmt::format("host{}", i)};
    if (!t.agents().Create(ctx, a)) return 1;
    const std::string remote = fmt::format("10.1.{}.{}", i / 250, i % 250 + 1);
    const std::string other = fmt::format("10.2.{}.{}", i / 250, i % 250 + 1);
    if (!t.agents().Heartbeat(ctx, a.ID,
                              store::HeartbeatInfo{.Hostname = a.Hostname, .Addresses = {other}, .RemoteAddr = remote})) {
      return 1;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  t.server().agentPages().maintenancePass(base::Context::Background(), std::chrono::seconds(0), false);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("figure maintenance_pass_1000_agents_2_silent_addresses: %.1f s\n", took);
  std::printf("ratio maintenance_pass_to_60s_goal: %.3f\n", took / 60.0);
  return 0;
}
