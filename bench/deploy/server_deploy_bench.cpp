// The server's deployment loop and the one recorder of deployment results:
// one pass over 1,000 due server "file" tasks (wall time, the time per task
// spent outside the target, threads), and recordTaskResult on a database of
// 10,000 certificates and 30,000 tasks while 1,000 agent results arrive at
// once on a worker pool the size of the web server's.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../store/sync_setting.h"
#include "../small.h"
#include "base/context.h"
#include "base/file.h"
#include "crypto/cipher.h"
#include "deploy/deployer.h"
#include "deploy/file_deployer.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/channel_repo.h"
#include "store/db.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "store/repos.h"
#include "store/rule_repo.h"
#include "web/deployments/deployments_testing.h"
#include "../temp_dir.h"

namespace quorvane::web {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

const int kPassTasks = ::quorvane::bench::Size(1000, 20);
const int kCertificates = ::quorvane::bench::Size(10000, 200);
constexpr int kTasksPerCertificate = 3;
const int kAgents = ::quorvane::bench::Size(1000, 20);
const std::size_t kResults = ::quorvane::bench::Size<std::size_t>(1000, 40);
// The web server's handler pool on this machine: 4 per core, at least 16.
const int kWorkers = std::max(16, 4 * static_cast<int>(std::thread::hardware_concurrency()));

[[noreturn]] void Fail(const std::string& what) {
  fmt::print(stderr, "server deploy bench: {}\n", what);
  std::exit(1);
}

template <class T>
T Must(quorvane::Result<T> r, const char* step) {
  if (!r) Fail(std::string(step) + ": " + r.error().Message());
  return std::move(r).value();
}
void Must(quorvane::Result<void> r, const char* step) {
  if (!r) Fail(std::string(step) + ": " + r.error().Message());
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// The built-in file target, timed, so the pass's own cost can be told apart.
class TimedFile final : public deploy::Deployer {
 public:
  deploy::Capabilities Capabilities() const override { return inner_.Capabilities(); }
  quorvane::Result<deploy::Result> Deploy(const base::Context& ctx, const deploy::Bundle& bundle,
                                          const deploy::Options& options) const override {
    auto start = SteadyClock::now();
    auto out = inner_.Deploy(ctx, bundle, options);
    nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
    return out;
  }
  std::string Type() const override { return inner_.Type(); }
  quorvane::Result<void> Validate(const deploy::Options& options) const override { return inner_.Validate(options); }
  double Seconds() const { return static_cast<double>(nanos_.load()) / 1e9; }

 private:
  deploy::FileDeployer inner_;
  mutable std::atomic<std::int64_t> nanos_{0};
};

// A database with the server's repositories and a web server over them.
struct Bed {
  base::TempDir dir = ::quorvane::bench::TempDir("server-deploy-bench");
  base::Context ctx = base::Context::Background();
  crypto::Cipher cipher = crypto::NewCipher(base::Secret(std::string(crypto::kKeySize, 'b'))).value();
  store::DB db = store::DB::Open("sqlite", (dir.Path() / "quorvane.db").string()).value();
  store::Repos repos{db, &cipher};
  store::CertificateRepo& certs = repos.certs;
  store::DeploymentTaskRepo& tasks = repos.tasks;
  store::AgentRepo& agents = repos.agents;
  std::unique_ptr<notify::Dispatcher> notifier;
  std::unique_ptr<Server> server;

  Bed() {
    Must(db.Migrate(ctx), "migrate");
    tasks.WithRetry({.Interval = std::chrono::minutes(5), .MaxInterval = std::chrono::hours(6)});
    auto quiet = logging::New("error", "text", std::make_shared<logging::LineBuffer>());
    notifier = std::make_unique<notify::Dispatcher>(&repos.channels, &repos.rules, cipher, quiet);
    ServerOptions o;
    o.UseRepos(repos);
    o.cipher = &cipher;
    o.notifier = notifier.get();
    o.logger = quiet;
    server = NewServer(std::move(o));
  }
  ~Bed() { notifier->Stop(); }

  store::Certificate AddCert(int i, base::Time not_after, const std::string& key_enc) {
    store::Certificate c{.CommonName = fmt::format("svc{:05d}.example.com", i),
                         .CADirURL = "https://acme-v02.api.letsencrypt.org/directory",
                         .AccountEmail = "ops@example.com",
                         .NotAfter = not_after};
    c.Status = "active";
    Must(certs.Create(ctx, c), "insert certificate");
    Must(certs.StoreMaterial(ctx, c.ID, {std::string(kLeaf), std::string(kChain), key_enc}), "store material");
    return c;
  }

  static constexpr std::string_view kLeaf = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQoLDA0ODw==\n-----END CERTIFICATE-----\n";
  static constexpr std::string_view kChain = "-----BEGIN CERTIFICATE-----\nEBESExQVFhcYGRobHB0eHw==\n-----END CERTIFICATE-----\n";
  static constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY-----\nICEiIyQlJicoKSorLC0uLw==\n-----END PRIVATE KEY-----\n";
};

void OnePass() {
  Bed bed;
  auto timed = std::make_unique<TimedFile>();
  TimedFile* file = timed.get();
  bed.server->Deployers().Register(std::move(timed));
  const base::Time expiry = base::RealClock::Get().Now() + std::chrono::days(60);
  const std::string key_enc = Must(bed.cipher.Encrypt(Bed::kKey), "seal key");
  const fs::path out = bed.dir.Path() / "out";
  for (int i = 0; i < kPassTasks; i++) {
    store::Certificate c = bed.AddCert(i, expiry, key_enc);
    store::DeploymentTask t{.CertificateID = c.ID,
                            .Type = "file",
                            .Config = nlohmann::json{{"path", (out / fmt::format("site{:04d}", i)).string()}}.dump(),
                            .OnServer = true};
    Must(bed.tasks.Create(bed.ctx, t), "insert task");
  }
  if (Must(bed.tasks.ListPendingServer(bed.ctx), "list due").size() != static_cast<std::size_t>(kPassTasks)) Fail("not every task is due");

  const int threads_before = ThreadCount();
  std::atomic<bool> done{false};
  std::atomic<int> peak{threads_before};
  std::thread sampler([&] {
    while (!done.load()) {
      int n = ThreadCount();
      int seen = peak.load();
      while (n > seen && !peak.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto start = SteadyClock::now();
  bed.server->RunServerTasks(bed.ctx);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  done = true;
  sampler.join();

  if (!Must(bed.tasks.ListPendingServer(bed.ctx), "list due").empty()) Fail("the pass left tasks due");
  const double overhead_ms = (wall - file->Seconds()) * 1000.0 / kPassTasks;
  fmt::print("figure server_pass_1000_file_tasks: {:.3f} s\n", wall);
  fmt::print("figure server_pass_target_time: {:.3f} s\n", file->Seconds());
  fmt::print("figure server_pass_overhead_per_task: {:.3f} ms\n", overhead_ms);
  // The sampler is one thread of its own; the pass runs on the caller's.
  fmt::print("figure server_pass_extra_threads: {} threads\n", peak.load() - threads_before - 1);
  fmt::print("ratio server_pass_overhead_per_task_to_goal_2ms: {:.3f}\n", overhead_ms / 2.0);
}

void AgentResults() {
  Bed bed;
  // Filling the database is not what is measured: no syncs while it runs.
  const std::int64_t own_sync = store::bench::Synchronous(bed.db, bed.ctx);
  store::bench::SetSynchronous(bed.db, bed.ctx, 0);
  std::vector<std::string> agent_ids;
  for (int i = 0; i < kAgents; i++) {
    store::Agent a{.Name = fmt::format("host-{:04d}", i), .Hostname = fmt::format("host-{:04d}.example.com", i)};
    Must(bed.agents.Create(bed.ctx, a), "insert agent");
    agent_ids.push_back(a.ID);
  }
  const base::Time now = base::RealClock::Get().Now();
  std::vector<store::DeploymentTask> due;
  for (int i = 0; i < kCertificates; i++) {
    const base::Time expiry = now + std::chrono::hours(24 * (1 + i % 90));
    store::Certificate c = bed.AddCert(i, expiry, "");
    for (int k = 0; k < kTasksPerCertificate; k++) {
      store::DeploymentTask t{.CertificateID = c.ID,
                              .Type = k == 0 ? "file" : "nginx",
                              .Config = R"({"path":"/etc/ssl/site.pem","key_path":"/etc/ssl/site.key"})",
                              .AgentID = agent_ids[static_cast<std::size_t>((i * kTasksPerCertificate + k) % kAgents)],
                              .SortOrder = k};
      Must(bed.tasks.Create(bed.ctx, t), "insert task");
      if (due.size() < kResults && k == 1) {
        due.push_back(t);
      } else {
        Must(bed.tasks.RecordDeployResult(bed.ctx, t.ID, expiry, "", ""), "record");
      }
    }
  }
  // The store's own sync setting for what is measured.
  store::bench::SetSynchronous(bed.db, bed.ctx, own_sync);
  Must(bed.db.Exec(bed.ctx, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");

  std::vector<double> millis(due.size());
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      for (std::size_t i = next++; i < due.size(); i = next++) {
        // One in ten reports a failure; the rest a success.
        taskOutcome outcome = i % 10 == 0
                                  ? taskOutcome{.ErrorText = "nginx -t failed", .Errors = i18n::Text({i18n::Raw("nginx -t failed")})}
                                  : taskOutcome{.Success = true, .Message = "deployed"};
        auto start = SteadyClock::now();
        auto recorded = bed.server->deployments().recordTaskResult(base::Context::Background(), due[i], std::move(outcome));
        millis[i] = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
        if (!recorded) {
          if (failures++ == 0) fmt::print(stderr, "record failed: {}\n", recorded.error().Message());
        }
      }
    });
  }
  auto start = SteadyClock::now();
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : workers) t.join();
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();

  std::sort(millis.begin(), millis.end());
  const double median = millis[millis.size() / 2];
  const double p99 = millis[millis.size() * 99 / 100];
  fmt::print("figure record_task_result_1000_at_once_wall: {:.3f} s\n", wall);
  fmt::print("figure record_task_result_median: {:.3f} ms\n", median);
  fmt::print("figure record_task_result_p99: {:.3f} ms\n", p99);
  fmt::print("figure record_task_result_failures: {} results\n", failures.load());
  fmt::print("figure record_task_result_workers: {} threads\n", kWorkers);
}

}  // namespace
}  // namespace quorvane::web

int main() {
  quorvane::web::OnePass();
  quorvane::web::AgentResults();
  return 0;
}
