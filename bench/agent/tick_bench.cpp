// One poll cycle of an enrolled agent on a kept connection: the heartbeat
// and the task fetch, as the tick sends them. Prints the median wall time
// and the process's CPU time per cycle.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agent.h"
#include "config/config.h"

namespace {

double CPUMillis() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;
  if (argc != 3) {
    std::fprintf(stderr, "usage: quorvane_agent_bench_tick AGENT_YAML CYCLES\n");
    return 2;
  }
  auto cfg = config::Load(argv[1], {});
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  auto logger = logging::New("error", "text");
  auto a = agentcmd::newAgent(cfg->Agent, logger, base::RealClock::Get(), agentcmd::realHostFacts());
  auto ctx = base::Context::Background();
  if (auto r = a->ensureEnrolled(ctx); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  int cycles = std::atoi(argv[2]);
  auto cycle = [&]() -> bool {
    auto beat = a->heartbeat(ctx);
    auto tasks = a->doRequest(ctx, "GET", "/api/v1/agents/" + agentcmd::pathSegment(a->id) + "/tasks", std::nullopt, nullptr);
    if (!beat || !tasks) {
      std::fprintf(stderr, "%s\n", (!beat ? beat.error() : tasks.error()).Message().c_str());
      return false;
    }
    return true;
  };
  if (!cycle()) return 1;  // opens the connection
  std::vector<double> wall;
  double cpu0 = CPUMillis();
  for (int i = 0; i < cycles; i++) {
    auto t0 = std::chrono::steady_clock::now();
    if (!cycle()) return 1;
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  double cpu = (CPUMillis() - cpu0) / cycles;
  std::sort(wall.begin(), wall.end());
  std::printf("wall_median_ms %.3f\ncpu_per_cycle_ms %.3f\n", wall[wall.size() / 2], cpu);
  return 0;
}
