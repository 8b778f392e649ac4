// The server's deployment loop and the one recorder of deployment results:
// one pass over 1,000 due server "file" tasks (wall time, the time per task
// spent outside the target, threads), and recordTaskResult on a database of
// 10,000 certificates and 30,000 tasks while 1,000 agent results arrive at
// once on a worker pool the size of the web server's; then 1,000 results
// for certificates of one local intermediate CA, each revoking the issuance
// its target replaced, against the same results with that setting off.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../store/sync_setting.h"
#include "../median.h"
#include "../small.h"
#include "base/context.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "deploy/deployer.h"
#include "deploy/file_deployer.h"
#include "i18n/catalog.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "localca/keys.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "ossl/ossl.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/channel_repo.h"
#include "store/db.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "store/local_ca_repo.h"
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
// The intermediate's register: every result's two issuances, the rest
// earlier leaves of other rows, revoked, so each signed list is a long one.
const int kRegister = ::quorvane::bench::Size(10000, 200);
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
  std::unique_ptr<localca::Issuer> issuer;
  std::unique_ptr<Server> server;

  explicit Bed(bool local_ca = false) {
    Must(db.Migrate(ctx), "migrate");
    tasks.WithRetry({.Interval = std::chrono::minutes(5), .MaxInterval = std::chrono::hours(6)});
    auto quiet = logging::New("error", "text", std::make_shared<logging::LineBuffer>());
    notifier = std::make_unique<notify::Dispatcher>(&repos.channels, &repos.rules, cipher, quiet);
    ServerOptions o;
    o.UseRepos(repos);
    o.cipher = &cipher;
    o.notifier = notifier.get();
    o.logger = quiet;
    if (local_ca) {
      issuer = std::make_unique<localca::Issuer>(&repos.localCAs, &cipher, base::RealClock::Get());
      o.localCA = issuer.get();
      o.localCAs = &repos.localCAs;
    }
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

// Every result of due recorded at once on the worker pool, outcome giving
// each one's report.
struct AtOnce {
  double Wall = 0;             // seconds
  std::vector<double> Millis;  // each recording, sorted
  int Failures = 0;
  double Median() const { return Millis[Millis.size() / 2]; }
  double P99() const { return Millis[Millis.size() * 99 / 100]; }
};

AtOnce RecordAtOnce(Bed& bed, const std::vector<store::DeploymentTask>& due,
                    const std::function<taskOutcome(std::size_t)>& outcome) {
  AtOnce out;
  out.Millis.resize(due.size());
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
        taskOutcome report = outcome(i);
        auto start = SteadyClock::now();
        auto recorded = bed.server->deployments().recordTaskResult(base::Context::Background(), due[i], std::move(report));
        out.Millis[i] = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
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
  out.Wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::sort(out.Millis.begin(), out.Millis.end());
  out.Failures = failures.load();
  return out;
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

  // One in ten reports a failure; the rest a success.
  const AtOnce run = RecordAtOnce(bed, due, [](std::size_t i) {
    return i % 10 == 0 ? taskOutcome{.ErrorText = "nginx -t failed", .Errors = i18n::Text({i18n::Raw("nginx -t failed")})}
                       : taskOutcome{.Success = true, .Message = "deployed"};
  });
  const double wall = run.Wall;
  const double median = run.Median();
  const double p99 = run.P99();
  fmt::print("figure record_task_result_1000_at_once_wall: {:.3f} s\n", wall);
  fmt::print("figure record_task_result_median: {:.3f} ms\n", median);
  fmt::print("figure record_task_result_p99: {:.3f} ms\n", p99);
  fmt::print("figure record_task_result_failures: {} results\n", run.Failures);
  fmt::print("figure record_task_result_workers: {} threads\n", kWorkers);
}


// A root and its intermediate, stored as the server creates them; gives the
// intermediate.
store::LocalCA AddCAs(Bed& bed) {
  const base::Clock& clock = base::RealClock::Get();
  auto stored = [&](const localca::Issued& issued, store::LocalCA ca) {
    ca.CertificatePEM = issued.CertPEM;
    ca.KeyType = localca::KeyTypeOf(*X509_get0_pubkey(issued.Cert.get()));
    ca.KeyEnc = Must(bed.cipher.Encrypt(issued.KeyPEM.View()), "seal CA key");
    ca.NotAfter = ossl::NotAfter(*issued.Cert);
    Must(bed.repos.localCAs.Create(bed.ctx, ca), "insert CA");
    return ca;
  };
  localca::Issued root = Must(localca::NewRoot(clock, {.Name = "Bench Root", .Years = 10}), "root");
  store::LocalCA root_row = stored(root, {.Name = "Bench Root", .Purpose = "any"});
  ossl::PKeyPtr root_key = Must(localca::ParseKey(root.KeyPEM.View()), "root key");
  localca::Issued inter = Must(
      localca::NewIntermediate(clock, *root.Cert, *root_key, {.Name = "Bench Issuing", .Purpose = "tls", .Years = 5}),
      "intermediate");
  return stored(inter, {.Name = "Bench Issuing", .ParentID = root_row.ID, .Purpose = "tls",
                        .ChainPEM = root_row.CertificatePEM});
}

// kResults certificates of one intermediate, each issued twice with its one
// agent task due, the setting for superseded issuances as on says; the
// register filled up to kRegister with revoked leaves of other rows.
struct Superseding {
  std::unique_ptr<Bed> bed = std::make_unique<Bed>(true);
  store::LocalCA ca;
  std::vector<store::DeploymentTask> due;

  explicit Superseding(bool on) {
    Bed& b = *bed;
    const std::int64_t own_sync = store::bench::Synchronous(b.db, b.ctx);
    store::bench::SetSynchronous(b.db, b.ctx, 0);
    ca = AddCAs(b);
    for (std::size_t i = 0; i < kResults; i++) {
      store::Agent a{.Name = fmt::format("host-{:04d}", i), .Hostname = fmt::format("host-{:04d}.example.com", i)};
      Must(b.agents.Create(b.ctx, a), "insert agent");
      store::Certificate c{.CommonName = fmt::format("app{:04d}.corp.example", i), .KeyType = "ec256",
                           .Source = "internal", .LocalCAID = ca.ID, .ValidityDays = 90, .Purpose = "tls-server"};
      c.Status = "active";
      c.RevokeSuperseded = on;
      Must(b.certs.Create(b.ctx, c), "insert certificate");
      // The first issuance is the one its target still holds.
      for (int k = 0; k < 2; k++) {
        localca::IssueResult issued = Must(b.issuer->Issue(b.ctx, c, [&](store::Tx& tx, const localca::IssueResult& res) {
          return b.certs.StoreMaterial(tx, c.ID, {res.CertPEM, res.ChainPEM, res.KeyEnc});
        }), "issue");
        Must(b.certs.MarkRenewed(b.ctx, c.ID, issued.NotAfter), "mark renewed");
      }
      store::DeploymentTask t{.CertificateID = c.ID,
                              .Type = "nginx",
                              .Config = R"({"path":"/etc/ssl/site.pem","key_path":"/etc/ssl/site.key"})",
                              .AgentID = a.ID};
      Must(b.tasks.Create(b.ctx, t), "insert task");
      due.push_back(t);
    }
    const base::Time now = base::RealClock::Get().Now();
    const int filler = kRegister - 2 * static_cast<int>(kResults);
    Must(b.db.Exec(b.ctx,
                   "INSERT INTO local_ca_issued (ca_id, serial, certificate_id, common_name, not_after, issued_at, "
                   "revoked_at, reason) "
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "SELECT ?, ltrim(lower(hex(randomblob(16))), '0'), 'row' || i, 'leaf' || i, ?, ?, ?, i % 4 FROM n",
                   filler, ca.ID, base::FormatRFC3339(now + std::chrono::days(60)),
                   base::FormatRFC3339(now - std::chrono::days(30)), base::FormatRFC3339(now - std::chrono::days(1))),
         "fill register");
    Must(b.issuer->SignCRL(b.ctx, ca.ID), "first list");
    store::bench::SetSynchronous(b.db, b.ctx, own_sync);
    Must(b.db.Exec(b.ctx, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }

  std::int64_t Count(const std::string& sql) {
    store::Conn conn = Must(bed->db.Acquire(bed->ctx), "count");
    store::Stmt st = Must(conn.Prepare(sql), "count");
    if (!Must(st.Step(), "count")) Fail("count gave no row");
    return st.Int(0);
  }
};

void SupersededResults() {
  // A running server has read its message catalogues long before: the
  // recordings' texts are not what is measured.
  (void)i18n::Loaded();
  auto deployed = [](std::size_t) { return taskOutcome{.Success = true, .Message = "deployed"}; };
  // Each result's holds that wrote: its transactions, each waiting for a
  // sync (shared or not), and the group steps left by them, which wait for
  // none of their own.
  auto per_result = [](std::uint64_t writes) { return static_cast<double>(writes) / static_cast<double>(kResults); };
  // One pair of runs swings with whatever else the machine does: the two
  // settings run alternately, on fresh stores, and the ratio is the median
  // of the pairs' ratios.
  const int rounds = ::quorvane::bench::Size(5, 1);
  std::vector<double> off_walls, on_walls, off_p99s, on_p99s, ratios, off_writes, on_writes, lists;
  int failures = 0;
  std::int64_t fewest_revoked = -1;
  std::unique_ptr<Superseding> last;
  for (int round = 0; round < rounds; round++) {
    last.reset();
    AtOnce off;
    {
      Superseding s(false);
      const std::uint64_t before = s.bed->db.Writes();
      off = RecordAtOnce(*s.bed, s.due, deployed);
      off_writes.push_back(per_result(s.bed->db.Writes() - before));
    }
    auto s = std::make_unique<Superseding>(true);
    const std::int64_t lists_before = Must(s->bed->repos.localCAs.CRL(s->bed->ctx, s->ca.ID), "list").Number;
    const std::uint64_t writes_before = s->bed->db.Writes();
    AtOnce on = RecordAtOnce(*s->bed, s->due, deployed);
    on_writes.push_back(per_result(s->bed->db.Writes() - writes_before));
    lists.push_back(static_cast<double>(
        Must(s->bed->repos.localCAs.CRL(s->bed->ctx, s->ca.ID), "list").Number - lists_before));
    const std::int64_t revoked =
        s->Count("SELECT COUNT(*) FROM local_ca_issued WHERE reason = 4 AND certificate_id NOT LIKE 'row%'");
    fewest_revoked = fewest_revoked < 0 ? revoked : std::min(fewest_revoked, revoked);
    failures += off.Failures + on.Failures;
    off_walls.push_back(off.Wall);
    on_walls.push_back(on.Wall);
    off_p99s.push_back(off.P99());
    on_p99s.push_back(on.P99());
    ratios.push_back(on.Wall / off.Wall);
    last = std::move(s);
  }
  Superseding& s = *last;
  const std::int64_t listed = s.Count("SELECT COUNT(*) FROM local_ca_issued WHERE revoked_at IS NOT NULL");
  // The anchor: one signing of the register as it now stands, median of three.
  std::vector<double> signs;
  for (int k = 0; k < 3; k++) {
    auto start = SteadyClock::now();
    Must(s.bed->issuer->SignCRL(s.bed->ctx, s.ca.ID), "sign");
    signs.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }

  fmt::print("figure deploy_results_1000_supersede_rounds: {} pairs\n", rounds);
  fmt::print("figure deploy_results_1000_supersede_off_wall: {:.3f} s\n", ::quorvane::bench::Median(off_walls));
  fmt::print("figure deploy_results_1000_supersede_off_p99: {:.3f} ms\n", ::quorvane::bench::Median(off_p99s));
  fmt::print("figure deploy_results_1000_supersede_on_wall: {:.3f} s\n", ::quorvane::bench::Median(on_walls));
  fmt::print("figure deploy_results_1000_supersede_on_p99: {:.3f} ms\n", ::quorvane::bench::Median(on_p99s));
  fmt::print("figure deploy_results_1000_supersede_off_writes_per_result: {:.2f} transactions\n", ::quorvane::bench::Median(off_writes));
  fmt::print("figure deploy_results_1000_supersede_on_writes_per_result: {:.2f} transactions\n", ::quorvane::bench::Median(on_writes));
  fmt::print("figure deploy_results_1000_supersede_failures: {} results\n", failures);
  fmt::print("figure deploy_results_1000_supersede_revoked: {} issuances\n", fewest_revoked);
  fmt::print("figure deploy_results_1000_supersede_lists_signed: {:.0f} lists\n", ::quorvane::bench::Median(lists));
  fmt::print("figure deploy_results_register_10000_sign_crl: {:.1f} ms\n", ::quorvane::bench::Median(signs));
  fmt::print("figure deploy_results_register_10000_listed: {} entries\n", listed);
  fmt::print("figure deploy_results_1000_supersede_ratio_lowest: {:.3f} times\n",
             *std::min_element(ratios.begin(), ratios.end()));
  fmt::print("figure deploy_results_1000_supersede_ratio_highest: {:.3f} times\n",
             *std::max_element(ratios.begin(), ratios.end()));
  fmt::print("ratio deploy_results_1000_supersede_vs_off: {:.3f}\n", ::quorvane::bench::Median(ratios));
}

}  // namespace
}  // namespace quorvane::web

// QV_DEPLOY_BENCH_ONLY=superseded runs only the superseded revocations, for
// profiling them without the other parts' samples.
int main() {
  const char* only = std::getenv("QV_DEPLOY_BENCH_ONLY");
  const bool all = only == nullptr || *only == '\0';
  if (all) {
    quorvane::web::OnePass();
    quorvane::web::AgentResults();
  }
  if (all || std::string_view(only) == "superseded") quorvane::web::SupersededResults();
  return 0;
}
