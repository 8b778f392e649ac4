// Renewal at scale: every certificate of a bulk import due at once. 1,000
// ACME certificates against pebble (HTTP-01 through the shared listener) and
// 10,000 certificates of the local CA, each through the scheduler and the
// renewer as the server runs them. Reports the time until all are active,
// the peak number of threads and the peak resident memory of the process.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "acme/http_challenge_server.h"
#include "acme/transport.h"
#include "base/file.h"
#include "crypto/cipher.h"
#include "localca/issuer.h"
#include "logging/logging.h"
#include "peers/pebble.h"
#include "scheduler/renew_testing.h"
#include "scheduler/renewer.h"
#include "scheduler/scheduler.h"
#include "store/account_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/history_repo.h"
#include "store/local_ca_repo.h"
#include "../pebble.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane::renewbench {
namespace {

const int kACMECertificates = ::quorvane::bench::Size(1'000, 10);
const int kLocalCertificates = ::quorvane::bench::Size(10'000, 50);

template <class R>
auto Must(R&& result, std::string_view what) {
  if (!result) {
    fmt::print(stderr, "{}: {}\n", what, result.error().Message());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(result).value();
}

// A field of /proc/self/status in its unit ("Threads", "VmHWM" in kB).
long ProcStatus(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Samples the thread count while a run lasts; resets the peak-memory mark at the start.
class Peaks {
 public:
  Peaks() {
    std::ofstream("/proc/self/clear_refs") << "5";
    sampler_ = std::thread([this] {
      while (!stop_) {
        threads_ = std::max(threads_.load(), ProcStatus("Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void Stop() {
    stop_ = true;
    sampler_.join();
  }
  long Threads() const { return threads_; }
  double PeakMiB() const { return static_cast<double>(ProcStatus("VmHWM")) / 1024.0; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> threads_{0};
  std::thread sampler_;
};

// One database with the server's repositories, filled with certificates
// that are all due, and the scheduler over them.
struct Installation {
  base::TempDir dir = ::quorvane::bench::TempDir("renew-bench");
  base::Context ctx = base::Context::Background();
  crypto::Cipher cipher = crypto::NewCipher(base::Secret(std::string(crypto::kKeySize, 'b'))).value();
  store::DB db = store::DB::Open("sqlite", (dir.Path() / "quorvane.db").string()).value();
  store::CertificateRepo certs{db, &cipher};
  store::HistoryRepo history{db};
  store::AuditRepo audit{db};
  store::AccountRepo accounts{db};
  store::LocalCARepo cas{db};
  localca::Issuer issuer{&cas, &cipher, base::RealClock::Get()};
  scheduler::Renewer renewer{accounts, certs, cipher};

  std::mutex mu;
  std::condition_variable cv;
  int active = 0, failed = 0;
  // When the last RenewAll began.
  std::chrono::steady_clock::time_point started;

  Installation() { Must(db.Migrate(ctx), "migrate"); }

  void Fill(int n, const std::function<store::Certificate(int)>& make) {
    // Filling is not what is measured: no syncs while it runs.
    std::string sync = Must(Scalar("PRAGMA synchronous"), "read synchronous");
    Must(db.Exec(ctx, "PRAGMA synchronous = OFF"), "pragma");
    for (int i = 0; i < n; i++) {
      store::Certificate c = make(i);
      Must(certs.Create(ctx, c), "create certificate");
    }
    Must(db.Exec(ctx, "PRAGMA synchronous = " + sync), "pragma");
  }

  // n certificates <prefix>NNNNN.internal.test of a stored issuing CA, which
  // the renewer issues from.
  void FillLocalCA(int n, std::string_view prefix) {
    auto ca = Must(scheduler::testing::StoredIssuingCA(ctx, cas, cipher, base::RealClock::Get()), "CA");
    renewer.WithLocalCA(&issuer);
    Fill(n, [&](int i) {
      return store::Certificate{.CommonName = fmt::format("{}{:05d}.internal.test", prefix, i), .KeyType = "ec256",
                                .Source = "internal", .LocalCAID = ca.Issuing.ID, .ValidityDays = 90,
                                .Purpose = "tls-server"};
    });
  }

  Result<std::string> Scalar(std::string_view sql) {
    QV_ASSIGN_OR_RETURN(store::Conn conn, db.Acquire(ctx));
    QV_ASSIGN_OR_RETURN(store::Stmt st, conn.Prepare(sql));
    QV_ASSIGN_OR_RETURN(bool row, st.Step());
    return row ? st.Text(0) : "";
  }

  // Runs the scheduler until every certificate has an outcome; the seconds
  // it took, or nullopt when any renewal failed.
  std::optional<double> RenewAll(int n, Peaks& peaks) {
    scheduler::Scheduler sched(
        {.Certs = &certs,
         .History = &history,
         .Audit = &audit,
         .Logger = logging::New("error", "text"),
         .Renew = [this](const base::Context& c, const store::Certificate& cert) { return renewer.Renew(c, cert); },
         .Notify =
             [this](const base::Context&, const scheduler::Notice& notice) {
               std::lock_guard lock(mu);
               if (notice.Trigger == scheduler::kTriggerRenewFailed) {
                 ++failed;
               } else if (notice.Trigger != scheduler::kTriggerExpiring) {
                 ++active;
               }
               cv.notify_all();
             }},
        base::RealClock::Get());
    auto [run_ctx, cancel] = base::WithCancel(ctx);
    started = std::chrono::steady_clock::now();
    std::thread loop([&sched, rc = run_ctx] { sched.Run(rc); });
    bool ended = false;
    {
      // Bounded: a pebble that stalled (see OneRequestAtATime) ends the run.
      std::unique_lock lock(mu);
      ended = cv.wait_for(lock, std::chrono::minutes(10), [&] { return active + failed >= n; });
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    peaks.Stop();
    cancel();
    loop.join();
    if (!ended) {
      fmt::print(stderr, "{} of {} renewals ended within 10 minutes\n", active + failed, n);
      return std::nullopt;
    }
    if (failed > 0) {
      fmt::print(stderr, "{} of {} renewals failed\n", failed, n);
      return std::nullopt;
    }
    auto still = Must(Scalar("SELECT COUNT(*) FROM certificates WHERE status <> 'active'"), "count");
    if (still != "0") {
      fmt::print(stderr, "{} certificates are not active\n", still);
      return std::nullopt;
    }
    return seconds;
  }
};

// Pebble 2.4 deadlocks under overlapping requests (its handlers take the
// store's lock and an order's or authorisation's lock in differing orders),
// so it gets one request at a time. The orders still overlap in everything
// else: validation, polling, key generation and storing.
class OneRequestAtATime final : public acme::Transport {
 public:
  explicit OneRequestAtATime(std::unique_ptr<acme::Transport> inner) : inner_(std::move(inner)) {}
  Result<acme::HTTPResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                                std::string_view body, std::string_view content_type) override {
    std::lock_guard lock(mu_);
    return inner_->Do(ctx, method, url, body, content_type);
  }
  // Orders share directory, accounts and nonces as the server's do.
  acme::SessionCache* Sessions() override { return inner_->Sessions(); }

 private:
  std::unique_ptr<acme::Transport> inner_;
  std::mutex mu_;
};

// The seconds until all kLocalCertificates local CA certificates are active;
// group_limit 1 commits every transaction alone, as the store did before, 0
// lets concurrent renewals share their commits.
std::optional<double> RenewLocalCA(int group_limit, std::string_view name) {
  Installation inst;
  inst.db.LimitGroupForTest(group_limit);
  inst.FillLocalCA(kLocalCertificates, "host");
  Peaks peaks;
  std::optional<double> seconds = inst.RenewAll(kLocalCertificates, peaks);
  if (!seconds) return std::nullopt;
  fmt::print("figure renew_localca_10k_all_active_{}: {:.1f} s\n", name, *seconds);
  fmt::print("figure renew_localca_10k_peak_threads_{}: {} threads\n", name, peaks.Threads());
  fmt::print("figure renew_localca_10k_peak_rss_{}: {:.0f} MiB\n", name, peaks.PeakMiB());
  return seconds;
}

// What one local CA renewal asks of the store, over kCountedRenewals of
// them: the statements it prepares (DB::TraceForTest) and the transactions
// that wrote (DB::Writes; each waits for a sync, shared or not).
const int kCountedRenewals = ::quorvane::bench::Size(200, 20);

bool CountLocalCA() {
  Installation inst;
  inst.FillLocalCA(kCountedRenewals, "count");
  std::atomic<long> statements{0};
  inst.db.TraceForTest([&](std::string_view) { statements++; });
  std::uint64_t writes_before = inst.db.Writes();
  Peaks peaks;
  if (!inst.RenewAll(kCountedRenewals, peaks)) return false;
  inst.db.TraceForTest(nullptr);
  double writes = static_cast<double>(inst.db.Writes() - writes_before);
  // The pass's candidate list and the final count are shared by all.
  fmt::print("figure renew_localca_statements_per_renewal: {:.2f} statements\n",
             static_cast<double>(statements) / kCountedRenewals);
  fmt::print("figure renew_localca_write_transactions_per_renewal: {:.2f} transactions\n",
             writes / kCountedRenewals);
  return true;
}

// group_only leaves out the run with every commit alone (for profiling).
bool BenchLocalCA(bool group_only) {
  if (!CountLocalCA()) return false;
  if (group_only) return RenewLocalCA(0, "group_commit").has_value();
  auto alone = RenewLocalCA(1, "each_commit_alone");
  auto group = RenewLocalCA(0, "group_commit");
  if (!alone || !group) return false;
  fmt::print("ratio renew_localca_10k_group_vs_alone: {:.3f}\n", *group / *alone);
  fmt::print("ratio renew_localca_10k_group_vs_goal_20s: {:.3f}\n", *group / 20);
  return true;
}

// n certificates host<prefix>NNNN.bench.test renewed at once from pebble,
// HTTP-01 through the shared listener on port; the seconds until all are
// active, or nullopt.
// one_at_a_time hands pebble one request at a time (OneRequestAtATime),
// else only its new orders, all before anything else (NewOrdersFirst); then
// all_created (may be null) gets the seconds until pebble had created them.
std::optional<double> RenewFromPebble(const peers::Pebble& pebble, int port, int n, std::string_view prefix,
                                      Peaks& peaks, bool one_at_a_time = true, double* all_created = nullptr) {
  acme::HTTPChallengeServer listener("127.0.0.1", std::to_string(port));
  Installation inst;
  std::shared_ptr<acme::Transport> transport;
  std::shared_ptr<::quorvane::bench::NewOrdersFirst> gate;
  if (one_at_a_time) {
    transport = std::make_shared<OneRequestAtATime>(
        Must(acme::NewHTTPTransport({.CAFile = pebble.TLSCAFile()}), "transport"));
  } else {
    gate = std::make_shared<::quorvane::bench::NewOrdersFirst>(
        Must(acme::SharedHTTPTransport(pebble.TLSCAFile()), "transport"), n);
    transport = gate;
  }
  inst.renewer.WithHTTPSolver(&listener).WithACMEOptions({.CAFile = pebble.TLSCAFile(), .TransportForTest = transport});
  inst.Fill(n, [&](int i) {
    return store::Certificate{.CommonName = fmt::format("host{}{:04d}.bench.test", prefix, i), .ChallengeType = "http-01",
                              .CADirURL = pebble.DirectoryURL(), .AccountEmail = "bench@example.test"};
  });
  std::optional<double> seconds = inst.RenewAll(n, peaks);
  if (seconds && gate && all_created != nullptr) {
    *all_created = std::chrono::duration<double>(gate->CreatedAt() - inst.started).count();
  }
  return seconds;
}

// The same from a pebble that waits up to kPacedSleep - 1 seconds before
// each validation, as a public CA takes its time: the renewals wait for
// their CA together, so a batch should take about its longest wait. The
// floor is that wait (from pebble's log) plus one order through the same
// path from a pebble without the delay. As in the ACME client's benchmark,
// the orders are created one at a time first and then go on together.
const int kPacedSleep = ::quorvane::bench::Size(5, 1);

bool BenchPaced(const peers::ChallTestSrv& dns, double one_order) {
  for (auto [n, name] : {std::pair{::quorvane::bench::Size(100, 5), "100"}, std::pair{::quorvane::bench::Size(1'000, 10), "1k"}}) {
    int port = peers::FreePort();
    auto pebble = Must(peers::Pebble::Start({.DNSServer = dns.DNSAddr(),
                                             .HTTP01Port = port,
                                             .Env = {{"PEBBLE_VA_NOSLEEP", "0"},
                                                     {"PEBBLE_VA_SLEEPTIME", std::to_string(kPacedSleep)}}}),
                       "start pebble with its validation delay");
    Peaks peaks;
    double all_created = 0;
    std::optional<double> seconds =
        RenewFromPebble(*pebble, port, n, "paced", peaks, /*one_at_a_time=*/false, &all_created);
    if (!seconds) return false;
    double floor = ::quorvane::bench::LongestValidationDelay(*pebble, 0) + one_order;
    fmt::print("figure renew_acme_delay_{}_all_active: {:.2f} s (floor {:.2f} s)\n", name, *seconds, floor);
    fmt::print("figure renew_acme_delay_{}_all_created: {:.2f} s\n", name, all_created);
    fmt::print("figure renew_acme_delay_{}_peak_threads: {} threads\n", name, peaks.Threads());
    fmt::print("ratio renew_acme_delay_{}_vs_floor: {:.3f}\n", name, *seconds / floor);
  }
  return true;
}

bool BenchPebble() {
  if (!peers::HaveProgram("pebble") || !peers::HaveProgram("pebble-challtestsrv")) {
    fmt::print(stderr, "pebble is not installed; the ACME figures are left out\n");
    return true;
  }
  auto dns = Must(peers::ChallTestSrv::Start(), "start challtestsrv");
  int port = peers::FreePort();
  auto pebble = Must(peers::Pebble::Start({.DNSServer = dns->DNSAddr(), .HTTP01Port = port}), "start pebble");
  Peaks one_peaks;
  std::optional<double> one_order = RenewFromPebble(*pebble, port, 1, "one", one_peaks);
  if (!one_order) return false;
  fmt::print("figure renew_acme_one_order: {:.3f} s\n", *one_order);
  Peaks peaks;
  std::optional<double> seconds = RenewFromPebble(*pebble, port, kACMECertificates, "", peaks);
  if (!seconds) return false;
  fmt::print("figure renew_acme_1k_all_active: {:.1f} s\n", *seconds);
  fmt::print("figure renew_acme_1k_peak_threads: {} threads\n", peaks.Threads());
  fmt::print("figure renew_acme_1k_peak_rss: {:.0f} MiB\n", peaks.PeakMiB());
  return BenchPaced(*dns, *one_order);
}

}  // namespace
}  // namespace quorvane::renewbench

// "localca" runs the local CA figures only; "localca group" only its run
// with group commit.
int main(int argc, char** argv) {
  bool ok = argc > 1 && std::string_view(argv[1]) == "localca" ? true : quorvane::renewbench::BenchPebble();
  ok = quorvane::renewbench::BenchLocalCA(argc > 2 && std::string_view(argv[2]) == "group") && ok;
  return ok ? 0 : 1;
}
