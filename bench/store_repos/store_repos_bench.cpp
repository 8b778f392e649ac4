// Agent and audit figures at the scale of a large installation: 1,000 agents
// with a 100 KB discovery report each, and 200,000 audit entries.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/must_testing.h"
#include "base/timefmt.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/conventions.h"
#include "store/db.h"
#include "../store/sync_setting.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane::store {
namespace {

using quorvane::base::testing::Must;

const int kAgents = ::quorvane::bench::Size(1'000, 20);
constexpr std::size_t kInventoryBytes = 100 * 1024;
const int kAuditEntries = ::quorvane::bench::Size(200'000, 6'000);
constexpr int kActors = 20;

// A discovery report of about kInventoryBytes, different for every agent.
std::string Inventory(int agent) {
  std::string out = R"({"scanned_at":"2026-03-01T00:00:00Z","duration_ms":812,"platform":"linux/amd64","apps":[)";
  for (int app = 0; out.size() < kInventoryBytes - 300; app++) {
    if (app > 0) out += ',';
    out += fmt::format(
        R"({{"kind":"nginx","name":"site-{0}-{1}","source":"/etc/nginx/sites-enabled/site-{1}.conf","port":{2},)"
        R"("names":["site{1}.host{0}.example.com","www.site{1}.host{0}.example.com"],)"
        R"("cert_file":"/etc/ssl/site-{1}.pem","thumbprint":"{3:040X}"}})",
        agent, app, 8000 + app, static_cast<unsigned long long>(agent) * 7919u + static_cast<unsigned>(app));
  }
  out += R"(],"errors":[],"trust_checked":true})";
  return out;
}

struct Fixture {
  base::TempDir dir = ::quorvane::bench::TempDir("store-repos-bench");
  std::filesystem::path path = dir.Path() / "quorvane.db";
  base::Context ctx = base::Context::Background();
  DB db = DB::Open("sqlite", path.string()).value();
  AgentRepo agents{db};
  AuditRepo audit{db};
  std::vector<std::string> ids;

  Fixture() {
    Must(db.Migrate(ctx), "migrate");
    // Filling the database is not what is measured: skip the syncs while it runs.
    Must(db.Exec(ctx, "PRAGMA synchronous = OFF"), "pragma");
    for (int i = 0; i < kAgents; i++) {
      Agent a{.Name = fmt::format("host-{:04d}", i), .Hostname = fmt::format("host-{:04d}.corp.example", i),
              .Status = "online", .Capabilities = {"file", "nginx", "apache", "http01-webroot", "scan"},
              .SecretHash = std::string(64, 'a')};
      Must(agents.Create(ctx, a), "create agent");
      Must(agents.Heartbeat(ctx, a.ID, {.Hostname = a.Hostname, .Capabilities = a.Capabilities, .Version = "1.4.2",
                                        .Platform = "linux/amd64", .Addresses = {"10.0.0.1", "fe80::1"},
                                        .RemoteAddr = "10.0.0.1", .OSName = "Debian GNU/Linux 12"}),
           "heartbeat");
      Must(agents.SetInventory(ctx, a.ID, Inventory(i)), "inventory");
      Must(agents.SetAppIgnored(ctx, a.ID, "nginx|site-0", true), "ignore");
      ids.push_back(a.ID);
    }
    {
      auto tx = db.Begin(ctx);
      Must(tx, "begin");
      const base::Time start = base::RealClock::Get().Now() - std::chrono::hours(24 * 365);
      for (int i = 0; i < kAuditEntries; i++) {
        // Entries arrive in time order, two and a half minutes apart on average.
        Must(tx->Exec("INSERT INTO audit_log (id, actor, action, target, detail, detail_msg, created_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)",
                      NewID(), i % 7 == 0 ? std::string("scheduler") : fmt::format("user{:02d}", i % kActors),
                      i % 3 == 0 ? "certificate.renewed" : "certificate_update",
                      fmt::format("svc{:05d}.example.com", i % 10'000), "certificate renewed until 2026-06-01",
                      R"([{"k":"msg.audit.renewed","a":["2026-06-01"]}])",
                      base::FormatRFC3339(start + std::chrono::seconds(157) * i)),
             "insert audit");
      }
      Must(tx->Commit(), "commit");
    }
    Must(db.Exec(ctx, "PRAGMA synchronous = FULL"), "pragma");
    Must(db.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }

  // The setting the plain runs use (NORMAL); the synced runs use the store's own.
  std::int64_t synchronous = 1;
  std::int64_t Synchronous() { return bench::Synchronous(db, ctx); }
  void SetSynchronous(std::int64_t level) { bench::SetSynchronous(db, ctx, level); }
};

Fixture& Shared() {
  static auto* fixture = new Fixture();
  return *fixture;
}

// One agent's heartbeat: record what it reports and hand out its commands,
// in one transaction with the default synchronous commit.
void BM_Heartbeat(benchmark::State& state) {
  auto& f = Shared();
  std::size_t i = 0;
  HeartbeatInfo info{.Hostname = "", .Capabilities = {"file", "nginx", "apache", "http01-webroot", "scan"},
                     .Version = "1.4.2", .Platform = "linux/amd64", .Addresses = {"10.0.0.1", "fe80::1"},
                     .RemoteAddr = "10.0.0.1", .OSName = "Debian GNU/Linux 12"};
  for (auto _ : state) {
    auto cmds = f.agents.Heartbeat(f.ctx, f.ids[(i++ * 7919) % f.ids.size()], info);
    if (!cmds) state.SkipWithError(cmds.error().Message().c_str());
    benchmark::DoNotOptimize(cmds);
  }
}
BENCHMARK(BM_Heartbeat)->Unit(benchmark::kMillisecond);

// The audit page's read: the 5,000 newest entries, and those of one user.
void BM_AuditFindNewest(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto rows = f.audit.Find(f.ctx, {.Limit = 5000});
    if (!rows || rows->size() != 5000) state.SkipWithError("audit find");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_AuditFindNewest)->Unit(benchmark::kMillisecond);

void BM_AuditFindActor(benchmark::State& state) {
  auto& f = Shared();
  const base::Time since = base::RealClock::Get().Now() - std::chrono::hours(24 * 30);
  for (auto _ : state) {
    auto rows = f.audit.Find(f.ctx, {.Actor = "user03", .Since = since, .Limit = 5000});
    if (!rows) state.SkipWithError("audit find");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_AuditFindActor)->Unit(benchmark::kMillisecond);

void BM_AuditActors(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto actors = f.audit.Actors(f.ctx);
    if (!actors) state.SkipWithError("audit actors");
    benchmark::DoNotOptimize(actors);
  }
}
BENCHMARK(BM_AuditActors)->Unit(benchmark::kMillisecond);

// The agent list's reads: every agent record (no reports), the counts the
// page header shows, and every agent's report for the service chips.
void BM_ListAgents(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto list = f.agents.List(f.ctx);
    if (!list || list->size() != static_cast<std::size_t>(kAgents)) state.SkipWithError("list agents");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListAgents)->Unit(benchmark::kMillisecond);

void BM_AgentCounts(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto counts = f.agents.Counts(f.ctx);
    if (!counts || counts->Total != kAgents) state.SkipWithError("count agents");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_AgentCounts)->Unit(benchmark::kMillisecond);

void BM_AgentScans(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto scans = f.agents.Scans(f.ctx);
    if (!scans || scans->size() != static_cast<std::size_t>(kAgents)) state.SkipWithError("agent scans");
    benchmark::DoNotOptimize(scans);
  }
}
BENCHMARK(BM_AgentScans)->Unit(benchmark::kMillisecond);

HeartbeatInfo TypicalHeartbeat() {
  return {.Hostname = "", .Capabilities = {"file", "nginx", "apache", "http01-webroot", "scan"}, .Version = "1.4.2",
          .Platform = "linux/amd64", .Addresses = {"10.0.0.1", "fe80::1"}, .RemoteAddr = "10.0.0.1",
          .OSName = "Debian GNU/Linux 12"};
}

// The time of each of count heartbeats of distinct agents, sent by writers
// threads at once with every commit waiting for the disk (the store's
// setting); group_limit 1 commits each alone, as every commit did before,
// 0 lets waiting heartbeats share a commit. Sorted, in milliseconds.
std::vector<double> HeartbeatTimes(int count, int writers, int group_limit) {
  auto& f = Shared();
  f.SetSynchronous(2);
  f.db.LimitGroupForTest(group_limit);
  const HeartbeatInfo info = TypicalHeartbeat();
  std::vector<double> times;
  std::mutex mu;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; w++) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      for (int i = next++; i < count; i = next++) {
        auto start = std::chrono::steady_clock::now();
        auto cmds = f.agents.Heartbeat(f.ctx, f.ids[(static_cast<std::size_t>(i) * 7919) % f.ids.size()], info);
        if (!cmds) std::abort();
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      std::lock_guard lock(mu);
      times.insert(times.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  f.db.LimitGroupForTest(0);
  f.SetSynchronous(f.synchronous);
  std::sort(times.begin(), times.end());
  return times;
}

double Quantile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? -1 : sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

// Keeps each benchmark's mean real time for the figure lines.
class FigureReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Millis(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace quorvane::store

int main(int argc, char** argv) {
  using quorvane::store::FigureReporter;
  benchmark::Initialize(&argc, argv);
  quorvane::store::Shared();  // build the data before the first timing
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("figure store_agent_heartbeat: {:.3f} ms\n", reporter.Millis("BM_Heartbeat"));
  // One at a time, each heartbeat waits for a sync of its own however it commits.
  auto single = quorvane::store::HeartbeatTimes(quorvane::bench::Size(500, 20), 1, 0);
  fmt::print("figure store_agent_heartbeat_single_p50: {:.3f} ms\n", quorvane::store::Quantile(single, 0.5));
  fmt::print("ratio store_agent_heartbeat_single_p50_vs_goal_1ms: {:.3f}\n", quorvane::store::Quantile(single, 0.5));
  // 1,000 agents at once, through the server's 32 handler threads.
  const int at_once = quorvane::bench::Size(1000, 64);
  auto alone = quorvane::store::HeartbeatTimes(at_once, 32, 1);
  auto group = quorvane::store::HeartbeatTimes(at_once, 32, 0);
  for (auto [name, times] : {std::pair{"each_commit_alone", &alone}, std::pair{"group_commit", &group}}) {
    fmt::print("figure store_agent_heartbeat_1000_at_once_{}_p50: {:.3f} ms\n", name, quorvane::store::Quantile(*times, 0.5));
    fmt::print("figure store_agent_heartbeat_1000_at_once_{}_p99: {:.3f} ms\n", name, quorvane::store::Quantile(*times, 0.99));
  }
  fmt::print("ratio store_agent_heartbeat_1000_at_once_p50_group_vs_alone: {:.3f}\n",
             quorvane::store::Quantile(group, 0.5) / quorvane::store::Quantile(alone, 0.5));
  fmt::print("ratio store_agent_heartbeat_1000_at_once_group_p50_vs_goal_1ms: {:.3f}\n", quorvane::store::Quantile(group, 0.5));
  fmt::print("figure store_audit_find_newest_5000_of_200k: {:.2f} ms\n", reporter.Millis("BM_AuditFindNewest"));
  fmt::print("figure store_audit_find_one_actor_30_days: {:.2f} ms\n", reporter.Millis("BM_AuditFindActor"));
  fmt::print("figure store_audit_actors: {:.2f} ms\n", reporter.Millis("BM_AuditActors"));
  fmt::print("figure store_list_1000_agents: {:.2f} ms\n", reporter.Millis("BM_ListAgents"));
  fmt::print("figure store_agent_counts: {:.3f} ms\n", reporter.Millis("BM_AgentCounts"));
  fmt::print("figure store_agent_scans_1000x100KB: {:.1f} ms\n", reporter.Millis("BM_AgentScans"));
  benchmark::Shutdown();
  return 0;
}
