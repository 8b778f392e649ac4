// Store figures at the scale of a large installation: 10,000 certificates,
// 30,000 deployment tasks over 1,000 agents, secrets sealed as in production.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "crypto/cipher.h"
#include "store/certificate_repo.h"
#include "scheduler/timing_internal.h"
#include "store/conventions.h"
#include "store/db.h"
#include "sync_setting.h"
#include "../small.h"
#include "store/deployment_task_repo.h"
#include "../temp_dir.h"

namespace quorvane::store {
namespace {

const int kCertificates = ::quorvane::bench::Size(10'000, 200);
constexpr int kTasksPerCertificate = 3;
const int kAgents = ::quorvane::bench::Size(1'000, 20);
const int kResultsPerRun = ::quorvane::bench::Size(1'000, 40);
// The server's handler threads on this machine (4 per core): 1,000 agents
// reporting at once are served by that many writers at a time.
constexpr int kWriters = 32;

struct Fixture {
  base::TempDir dir = ::quorvane::bench::TempDir("store-bench");
  std::filesystem::path path = dir.Path() / "quorvane.db";
  base::Context ctx = base::Context::Background();
  crypto::Cipher cipher = crypto::NewCipher(base::Secret(std::string(crypto::kKeySize, 'b'))).value();
  DB db = DB::Open("sqlite", path.string()).value();
  CertificateRepo certs{db, &cipher};
  DeploymentTaskRepo tasks = [&] {
    DeploymentTaskRepo r(db);
    r.WithSealer(&cipher).WithRetry({.Interval = std::chrono::minutes(5), .MaxInterval = std::chrono::hours(6)});
    return r;
  }();
  std::vector<std::string> agents;
  std::vector<std::string> task_ids;
  std::vector<base::Time> task_expiry;

  Fixture() {
    auto must = [](auto&& result, const char* what) {
      if (!result) {
        fmt::print(stderr, "{}: {}\n", what, result.error().Message());
        std::abort();
      }
    };
    must(db.Migrate(ctx), "migrate");
    // Filling the database is not what is measured: skip the syncs while it runs.
    // NORMAL beside the store's full sync: what a commit costs that does not wait for the disk.
    synchronous = 1;
    must(db.Exec(ctx, "PRAGMA synchronous = OFF"), "pragma");
    for (int i = 0; i < kAgents; i++) {
      agents.push_back(NewID());
      must(db.Exec(ctx, "INSERT INTO agents (id, name, status, created_at) VALUES (?, ?, 'online', ?)", agents.back(),
                   fmt::format("host-{:04d}", i), "2025-01-01T00:00:00Z"),
           "insert agent");
    }
    const base::Time now = base::RealClock::Get().Now();
    for (int i = 0; i < kCertificates; i++) {
      Certificate c{.CommonName = fmt::format("svc{:05d}.example.com", i),
                    .SANs = {fmt::format("www.svc{:05d}.example.com", i)},
                    .CADirURL = "https://acme-v02.api.letsencrypt.org/directory",
                    .AccountEmail = "ops@example.com",
                    .EABHMAC = i % 10 == 0 ? "eab-hmac-key" : ""};
      base::Time not_after = now + std::chrono::hours(24 * (1 + i % 90));
      switch (i % 20) {
        case 0: c.Status = "pending"; not_after = base::Time{}; break;
        case 1: c.Status = "error"; c.LastError = "order failed"; break;
        case 2: c.Status = "active"; c.Source = "imported"; break;
        default: c.Status = "active"; break;
      }
      c.NotAfter = not_after;
      must(certs.Create(ctx, c), "insert certificate");
      for (int k = 0; k < kTasksPerCertificate; k++) {
        DeploymentTask t{.CertificateID = c.ID,
                         .Type = k == 0 ? "file" : "nginx",
                         .Config = R"({"path":"/etc/ssl/site.pem","key_path":"/etc/ssl/site.key","reload":"systemctl reload nginx"})",
                         .AgentID = agents[static_cast<std::size_t>((i * kTasksPerCertificate + k) % kAgents)],
                         .SortOrder = k};
        must(tasks.Create(ctx, t), "insert task");
        // Nine in ten tasks have delivered the current certificate.
        if ((i + k) % 10 != 0) must(tasks.RecordDeployResult(ctx, t.ID, not_after, "", ""), "record");
        task_ids.push_back(t.ID);
        task_expiry.push_back(not_after);
      }
    }
    SetSynchronous(synchronous);
    must(db.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }

  // The setting the plain runs use (NORMAL); the FullSync runs use the store's own.
  std::int64_t synchronous = 0;
  std::int64_t Synchronous() { return bench::Synchronous(db, ctx); }
  void SetSynchronous(std::int64_t level) { bench::SetSynchronous(db, ctx, level); }

  double FileMiB() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    auto wal = std::filesystem::file_size(path.string() + "-wal", ec);
    if (ec) wal = 0;
    return static_cast<double>(size + wal) / (1024.0 * 1024.0);
  }
};

Fixture& Shared() {
  static auto* fixture = new Fixture();
  return *fixture;
}

void BM_ListRenewable(benchmark::State& state) {
  auto& f = Shared();
  std::size_t n = 0;
  for (auto _ : state) {
    auto list = f.certs.ListRenewable(f.ctx);
    n = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_ListRenewable)->Unit(benchmark::kMillisecond);

// A scheduler pass's decision: the candidates that can be due, each judged
// by the due rule as the store hands it out.
std::size_t DueNow(Fixture& f, std::size_t& candidates) {
  auto now = base::RealClock::Get().Now();
  std::size_t due = 0;
  candidates = 0;
  auto read = f.certs.EachRenewable(f.ctx, now, [&](const RenewalCandidate& c) -> Result<void> {
    candidates++;
    due += scheduler::due(c, now) ? 1 : 0;
    return Ok();
  });
  if (!read) std::abort();
  return due;
}

void Pass(benchmark::State& state) {
  auto& f = Shared();
  std::size_t candidates = 0, due = 0;
  for (auto _ : state) benchmark::DoNotOptimize(due = DueNow(f, candidates));
  state.counters["rows"] = static_cast<double>(candidates);
  state.counters["due"] = static_cast<double>(due);
}

// Before any renewal time is kept: every active candidate judged by its dates.
void BM_PassByDates(benchmark::State& state) { Pass(state); }
BENCHMARK(BM_PassByDates)->Unit(benchmark::kMillisecond);

// What the first pass does once: work out and keep every renewal time.
void BM_KeepRenewalTimes(benchmark::State& state) {
  auto& f = Shared();
  std::size_t n = 0;
  for (auto _ : state) {
    auto unknown = f.certs.ListRenewAtUnknown(f.ctx).value();
    for (auto& c : unknown) c.RenewAt = scheduler::renewAt(c);
    if (!f.certs.KeepRenewAt(f.ctx, unknown)) state.SkipWithError("keep failed");
    n = unknown.size();
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_KeepRenewalTimes)->Unit(benchmark::kMillisecond)->Iterations(1);

// Every later pass: the kept times compared in the engine.
void BM_ListRenewableDue(benchmark::State& state) { Pass(state); }
BENCHMARK(BM_ListRenewableDue)->Unit(benchmark::kMillisecond);

void BM_AgentDueTasks(benchmark::State& state) {
  auto& f = Shared();
  std::size_t i = 0;
  for (auto _ : state) {
    auto due = f.tasks.ListByAgent(f.ctx, f.agents[i++ % f.agents.size()]);
    benchmark::DoNotOptimize(due);
  }
}
BENCHMARK(BM_AgentDueTasks)->Unit(benchmark::kMillisecond);

void BM_Record1000Results(benchmark::State& state) {
  auto& f = Shared();
  std::size_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kResultsPerRun; i++, next++) {
      std::size_t t = (next * 7919) % f.task_ids.size();
      auto done = f.tasks.RecordDeployResult(f.ctx, f.task_ids[t], f.task_expiry[t], i % 4 == 0 ? "connection refused" : "",
                                             i % 4 == 0 ? R"([{"k":"err.deploy.connect"}])" : "");
      if (!done) state.SkipWithError(done.error().Message().c_str());
    }
  }
}
BENCHMARK(BM_Record1000Results)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same with every commit waiting for its sync, as the store writes.
void BM_Record1000ResultsFullSync(benchmark::State& state) {
  auto& f = Shared();
  f.SetSynchronous(2);
  BM_Record1000Results(state);
  f.SetSynchronous(f.synchronous);
}
BENCHMARK(BM_Record1000ResultsFullSync)->Unit(benchmark::kMillisecond)->Iterations(5);

// 1,000 results recorded at once by kWriters threads, every commit waiting
// for the disk as the store writes; transactions that wait share a commit
// (group) or each commit alone, as every commit did before (alone).
void Record1000ResultsConcurrently(benchmark::State& state, int group_limit) {
  auto& f = Shared();
  f.SetSynchronous(2);
  f.db.LimitGroupForTest(group_limit);
  std::size_t base = 0;
  for (auto _ : state) {
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&] {
        for (int i = next++; i < kResultsPerRun; i = next++) {
          std::size_t t = ((base + static_cast<std::size_t>(i)) * 7919) % f.task_ids.size();
          auto done = f.tasks.RecordDeployResult(f.ctx, f.task_ids[t], f.task_expiry[t],
                                                 i % 4 == 0 ? "connection refused" : "",
                                                 i % 4 == 0 ? R"([{"k":"err.deploy.connect"}])" : "");
          if (!done) failures++;
        }
      });
    }
    for (auto& w : writers) w.join();
    base += kResultsPerRun;
    if (failures > 0) state.SkipWithError("record failed");
  }
  f.db.LimitGroupForTest(0);
  f.SetSynchronous(f.synchronous);
}
void BM_Record1000ResultsConcurrentAlone(benchmark::State& state) { Record1000ResultsConcurrently(state, 1); }
void BM_Record1000ResultsConcurrentGroup(benchmark::State& state) { Record1000ResultsConcurrently(state, 0); }
BENCHMARK(BM_Record1000ResultsConcurrentAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Record1000ResultsConcurrentGroup)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Keeps each benchmark's mean real time for the figure lines.
class FigureReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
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
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& f = quorvane::store::Shared();
  double all = reporter.Millis("BM_ListRenewable"), due = reporter.Millis("BM_ListRenewableDue");
  fmt::print("figure store_list_renewable_10k_certs: {:.2f} ms\n", due);
  fmt::print("ratio store_list_renewable_vs_goal_3ms: {:.2f}\n", due / 3);
  double dates = reporter.Millis("BM_PassByDates");
  fmt::print("figure store_renewal_pass_by_dates: {:.2f} ms\n", dates);
  fmt::print("ratio store_renewal_pass_kept_vs_dates: {:.3f}\n", due / dates);
  fmt::print("figure store_keep_renewal_times_once: {:.1f} ms\n",
             reporter.Millis("BM_KeepRenewalTimes/iterations:1"));
  fmt::print("figure store_list_renewable_every_candidate: {:.2f} ms\n", all);
  fmt::print("ratio store_list_renewable_due_vs_every_candidate: {:.3f}\n", due / all);
  fmt::print("figure store_agent_due_tasks: {:.3f} ms\n", reporter.Millis("BM_AgentDueTasks"));
  double record = reporter.Millis("BM_Record1000Results/iterations:5");
  double record_full = reporter.Millis("BM_Record1000ResultsFullSync/iterations:5");
  fmt::print("figure store_record_1000_results: {:.1f} ms\n", record);
  fmt::print("figure store_record_1000_results_full_sync: {:.1f} ms\n", record_full);
  fmt::print("ratio store_record_1000_results_vs_full_sync: {:.3f}\n", record / record_full);
  double alone = reporter.Millis("BM_Record1000ResultsConcurrentAlone/iterations:3/real_time");
  double group = reporter.Millis("BM_Record1000ResultsConcurrentGroup/iterations:5/real_time");
  fmt::print("figure store_record_1000_results_{}_writers_each_commit_alone: {:.1f} ms\n", quorvane::store::kWriters, alone);
  fmt::print("figure store_record_1000_results_{}_writers_group_commit: {:.1f} ms\n", quorvane::store::kWriters, group);
  fmt::print("ratio store_record_1000_results_group_vs_alone: {:.3f}\n", group / alone);
  fmt::print("ratio store_record_1000_results_group_vs_goal_500ms: {:.3f}\n", group / 500);
  fmt::print("figure store_db_file_size: {:.1f} MiB\n", f.FileMiB());
  benchmark::Shutdown();
  return 0;
}
