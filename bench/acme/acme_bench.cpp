// Certificates from pebble on loopback: ORDERS orders at once for distinct
// names through HTTP-01, by our client and by lego and certbot against the
// same pebble, all answering through one web root that nginx serves on
// pebble's HTTP-01 port. Each client first registers one account and then
// orders with it, as a server renewing many certificates does (pebble 2.4
// also stalls when many accounts are created at the same moment). Ours also
// runs once through the shared listener, against a second pebble whose
// HTTP-01 port the listener takes. Then one order as a whole process for
// each client, account registration included. Each batch is also run in a
// new process of ours (cold, as the peers start), and once more by every
// client with pebble's validation delay on, where pebble sets the pace.
// The CPU seconds of each client and of pebble come from /proc.
//
//   quorvane_acme_bench [ORDERS [PEER_PARALLEL]]
//   quorvane_acme_bench single DIRECTORY_URL CA_FILE WEB_ROOT NAME   (one order; the per-process timing runs it)
//   quorvane_acme_bench orders DIRECTORY_URL CA_FILE WEB_ROOT ACCOUNT_KEY_FILE N   (the cold run's process)
//
// ACME_BENCH_OURS_ONLY=1 skips lego and certbot; ACME_BENCH_SLEEP sets
// pebble's longest validation delay for the paced runs (default 5 s).

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acme/acme.h"
#include "acme/http_challenge_server.h"
#include "acme/transport.h"
#include "base/file.h"
#include "base/process.h"
#include "peers/nginx.h"
#include "peers/pebble.h"
#include "webroot/webroot.h"
#include "../median.h"
#include "../pebble.h"
#include "../small.h"
#include "../temp_dir.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
T Must(Result<T> r, std::string_view what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().Message());
    std::exit(1);
  }
  return std::move(*r);
}

long StatusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return 0;
}

// CPU seconds (user and system) that process pid ("self" for ours) has used
// so far, all its threads, from /proc.
double ProcessCPUSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 12th and 13th fields after the command name.
  for (int i = 0; i < 13 && fields >> field; i++) {
    if (i >= 11) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of every child process that has ended and been waited for.
double ChildrenCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The CPU a run took of a process, measured from its start to Seconds().
class CPUMeter {
 public:
  explicit CPUMeter(std::string pid) : pid_(std::move(pid)), start_(ProcessCPUSeconds(pid_)) {}
  double Seconds() const { return ProcessCPUSeconds(pid_) - start_; }

 private:
  std::string pid_;
  double start_;
};

using ::quorvane::bench::LogSize;
using ::quorvane::bench::LongestValidationDelay;
using ::quorvane::bench::Median;

// Samples the thread count and the resident memory while a run lasts.
class Sampler {
 public:
  Sampler()
      : thread_([this] {
          while (!stop_) {
            peak_threads_ = std::max(peak_threads_.load(), StatusField("Threads:"));
            peak_rss_kb_ = std::max(peak_rss_kb_.load(), StatusField("VmRSS:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long PeakThreads() const { return peak_threads_; }
  double PeakRSSMiB() const { return static_cast<double>(peak_rss_kb_) / 1024.0; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_threads_{0}, peak_rss_kb_{0};
  std::thread thread_;
};

using ::quorvane::bench::NewOrdersFirst;

acme::Options OptionsFor(const std::string& ca_file, int orders) {
  acme::Options options;
  options.CAFile = ca_file;
  options.TransportForTest =
      std::make_shared<NewOrdersFirst>(Must(acme::SharedHTTPTransport(ca_file), "transport"), orders);
  return options;
}

// Runs of a client that stalled pebble are tried again, up to this often.
constexpr int kAttempts = 3;

std::string Name(int i) { return fmt::format("n{}.example.test", i); }

acme::Request OrderFor(const std::string& directory, const std::string& name) {
  acme::Request r;
  r.CADirURL = directory;
  r.Email = "bench@example.test";
  r.Domains = {name};
  r.KeyType = "ec256";
  r.ChallengeType = std::string(acme::kHTTP01);
  return r;
}

// The account the orders use, registered by a first order of its own.
base::Secret WarmUp(const std::string& directory, const acme::Options& options, acme::HTTPSolver& solver) {
  acme::Request r = OrderFor(directory, "warm-up.example.test");
  r.HTTPProvider = &solver;
  return std::move(Must(acme::Obtain(base::Context::Background(), r, options), "first order").AccountKeyPEM);
}

struct RunResult {
  int Failed = 0;
  double Seconds = 0;
  double AllCreated = 0;  // seconds until pebble had created every order
};

// Threads kept from run to run, as a server keeps its workers, so no warm
// run counts the start of its threads or the first touch of their stacks.
class Workers {
 public:
  explicit Workers(int n) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  int Size() const { return static_cast<int>(threads_.size()); }
  // Runs job(i) on every worker i; Wait returns once all have finished.
  void Start(std::function<void(int)> job) {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    left_ = Size();
    generation_++;
    start_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  void Loop(int i) {
    std::uint64_t seen = 0;
    while (true) {
      std::function<void(int)> job;
      {
        std::unique_lock lock(mu_);
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        job = job_;
      }
      job(i);
      std::lock_guard lock(mu_);
      if (--left_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable start_, done_;
  std::function<void(int)> job_;
  std::uint64_t generation_ = 0;
  int left_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// One order per worker, all at once (the first error is printed). Every
// order is ready before the clock starts, as a server's workers are:
// starting 100 threads while the first ones already work took 100 ms here.
RunResult RunOurs(Workers& workers, const std::string& directory, const acme::Options& options,
                  acme::HTTPSolver& solver, const base::Secret& account_key) {
  std::atomic<int> failed{0};
  std::mutex mu;
  std::latch ready(workers.Size()), go(1);
  workers.Start([&](int i) {
    acme::Request r = OrderFor(directory, Name(i));
    r.HTTPProvider = &solver;
    r.AccountKeyPEM = account_key.Clone();
    ready.count_down();
    go.wait();
    auto cert = acme::Obtain(base::Context::Background(), r, options);
    if (!cert && failed++ == 0) {
      std::lock_guard lock(mu);
      fmt::print(stderr, "order {} failed: {}\n", i, cert.error().Message());
    }
  });
  ready.wait();
  auto t0 = Clock::now();
  go.count_down();
  workers.Wait();
  RunResult out{.Failed = failed, .Seconds = Seconds(Clock::now() - t0)};
  if (auto gate = std::dynamic_pointer_cast<NewOrdersFirst>(options.TransportForTest)) {
    out.AllCreated = Seconds(gate->CreatedAt() - t0);
  }
  return out;
}

struct PeerSetup {
  std::string Directory, CAFile, WebRoot;
  std::filesystem::path Work;
};

std::map<std::string, std::string> PeerEnv(const PeerSetup& s) {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"HOME", s.Work.string()},
          {"LEGO_CA_CERTIFICATES", s.CAFile},
          {"REQUESTS_CA_BUNDLE", s.CAFile}};
}

// lego with its state in state/; the account is registered on the first run there.
std::vector<std::string> LegoArgs(const PeerSetup& s, const std::string& state, const std::string& name) {
  return {"lego", "--server", s.Directory, "--path", (s.Work / state).string(), "--email", "bench@example.test",
          "--accept-tos", "--key-type", "ec256", "--domains", name, "--http", "--http.webroot", s.WebRoot, "run"};
}

// certbot with its configuration in state/ (one run per folder at a time: certbot locks it).
std::vector<std::string> CertbotArgs(const PeerSetup& s, const std::string& state, const std::string& verb,
                                     const std::string& name) {
  auto dir = s.Work / state;
  std::vector<std::string> args = {"certbot", verb, "--non-interactive", "--agree-tos", "--no-eff-email", "--email",
                                   "bench@example.test", "--server", s.Directory, "--config-dir",
                                   (dir / "config").string(), "--work-dir", (dir / "work").string(), "--logs-dir",
                                   (dir / "logs").string()};
  if (verb == "certonly") {
    args.insert(args.end(), {"--webroot", "-w", s.WebRoot, "-d", name, "--key-type", "ecdsa", "--elliptic-curve",
                             "secp256r1"});
  }
  return args;
}

Result<void> RunTool(const PeerSetup& s, const std::vector<std::string>& args) {
  base::Command cmd{.Args = args, .Env = PeerEnv(s), .Dir = s.Work, .Stdin = {}, .Timeout = std::chrono::minutes(5),
                    .MaxOutput = 1u << 20};
  QV_ASSIGN_OR_RETURN(auto r, base::RunCommand(base::Context::Background(), cmd));
  if (r.ExitCode != 0) return Error(args[0] + " failed: " + r.Output);
  return Ok();
}

// Runs command(i) for every i, at most parallel at once; the number that failed.
int RunPeer(int n, int parallel, const PeerSetup& s, const std::function<std::vector<std::string>(int)>& command) {
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < std::min(parallel, n); w++) {
    workers.emplace_back([&] {
      for (int i = next++; i < n; i = next++) {
        auto r = RunTool(s, command(i));
        if (!r && failed++ == 0) fmt::print(stderr, "{}\n", r.error().Message());
      }
    });
  }
  for (auto& t : workers) t.join();
  return failed;
}

// The median wall time of three whole processes (one in the small run).
double SingleProcess(const PeerSetup& s, const std::function<std::vector<std::string>(int round)>& command) {
  std::vector<double> times;
  for (int round = 0, rounds = bench::Size(3, 1); round < rounds; round++) {
    auto t0 = Clock::now();
    auto r = RunTool(s, command(round));
    times.push_back(Seconds(Clock::now() - t0));
    if (!r) fmt::print(stderr, "{}\n", r.error().Message());
  }
  return Median(times);
}

int Single(int argc, char** argv) {
  if (argc != 6) {
    fmt::print(stderr, "usage: {} single DIRECTORY_URL CA_FILE WEB_ROOT NAME\n", argv[0]);
    return 2;
  }
  acme::Options options;
  options.CAFile = argv[3];
  webroot::Provider files(argv[4]);
  acme::Request r = OrderFor(argv[2], argv[5]);
  r.HTTPProvider = &files;
  auto cert = acme::Obtain(base::Context::Background(), r, options);
  if (!cert) {
    fmt::print(stderr, "{}\n", cert.error().Message());
    return 1;
  }
  return 0;
}

// The whole batch in a process of its own, with the account's key from a
// file, as the peers' processes start: nothing of an earlier order known.
int Orders(int argc, char** argv) {
  if (argc != 7) {
    fmt::print(stderr, "usage: {} orders DIRECTORY_URL CA_FILE WEB_ROOT ACCOUNT_KEY_FILE N\n", argv[0]);
    return 2;
  }
  webroot::Provider files(argv[4]);
  base::Secret key(Must(base::ReadFile(argv[5], 1u << 20), "account key"));
  Workers workers(std::atoi(argv[6]));
  RunResult run = RunOurs(workers, argv[2], OptionsFor(argv[3], workers.Size()), files, key);
  return run.Failed > 0 ? 1 : 0;
}

// What one client's batch cost: wall time, its CPU and pebble's.
struct Cost {
  double Wall = 0, CPU = 0, PebbleCPU = 0;
};

// The cost of run, which does its work in child processes that have ended
// when it returns; nullopt when it reports a failure.
std::optional<Cost> ChildrenCost(const peers::Pebble& pebble, const std::function<bool()>& run) {
  CPUMeter theirs(std::to_string(pebble.Pid()));
  double children = ChildrenCPUSeconds();
  auto t0 = Clock::now();
  bool ok = run();
  Cost cost{.Wall = Seconds(Clock::now() - t0), .CPU = ChildrenCPUSeconds() - children,
            .PebbleCPU = theirs.Seconds()};
  if (!ok) return std::nullopt;
  return cost;
}

Cost MedianCost(const std::vector<Cost>& runs) {
  std::vector<Cost> sorted = runs;
  std::sort(sorted.begin(), sorted.end(), [](const Cost& a, const Cost& b) { return a.Wall < b.Wall; });
  return sorted.empty() ? Cost{} : sorted[sorted.size() / 2];
}

void PrintCost(std::string_view name, const Cost& c, int orders) {
  fmt::print("figure acme_orders_{}_wall: {:.3f} s\n", name, c.Wall);
  fmt::print("figure acme_orders_{}_cpu: {:.3f} s ({:.2f} ms per order)\n", name, c.CPU, c.CPU * 1000 / orders);
  fmt::print("figure acme_orders_{}_pebble_cpu: {:.3f} s ({:.2f} ms per order)\n", name, c.PebbleCPU,
             c.PebbleCPU * 1000 / orders);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "single") return Single(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "orders") return Orders(argc, argv);
  const int orders = argc >= 2 ? std::atoi(argv[1]) : bench::Size(100, 3);
  const int repeats = bench::Size(3, 1);
  const int peer_parallel = argc >= 3 ? std::atoi(argv[2]) : orders;
  const bool ours_only = std::getenv("ACME_BENCH_OURS_ONLY") != nullptr;
  const int sleep_seconds = std::getenv("ACME_BENCH_SLEEP") ? std::atoi(std::getenv("ACME_BENCH_SLEEP")) : bench::Size(5, 1);

  auto work = ::quorvane::bench::TempDir("acme-bench");
  std::filesystem::permissions(work.Path(), std::filesystem::perms(0755));
  auto dns = Must(peers::ChallTestSrv::Start(), "challtestsrv");
  Must(peers::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-days", "1", "-subj", "/CN=localhost", "-keyout", (work.Path() / "key.pem").string(), "-out",
                       (work.Path() / "cert.pem").string()}),
       "nginx certificate");
  auto nginx = Must(peers::Nginx::Start({.CertFile = work.Path() / "cert.pem", .KeyFile = work.Path() / "key.pem",
                                         .ServeFiles = false, .WorkerProcesses = 2, .WorkerConnections = 1024,
                                         .AccessLog = false, .ExtraHTTPConfig = {}}),
                    "nginx");
  const std::string web_root = nginx->WebRoot().string();
  webroot::Provider files(web_root);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  // Every client gets pebbles of its own: a run that stalled pebble (see
  // NewOrdersFirst) cannot spoil the next client's, and is run again on a
  // fresh one. With delay, pebble waits up to that many seconds before each
  // validation (its own default is five), and so sets the pace.
  auto fresh_pebble = [&](bool own_http01_port, bool delay) {
    peers::PebbleOptions o{.DNSServer = dns->DNSAddr()};
    if (!own_http01_port) o.HTTP01Port = nginx->HTTPPort();
    o.Env.emplace("PEBBLE_AUTHZREUSE", "0");
    if (delay) {
      o.Env.emplace("PEBBLE_VA_NOSLEEP", "0");
      o.Env.emplace("PEBBLE_VA_SLEEPTIME", std::to_string(sleep_seconds));
    }
    return Must(peers::Pebble::Start(o), "pebble");
  };
  auto setup_for = [&](const peers::Pebble& p) {
    return PeerSetup{.Directory = p.DirectoryURL(), .CAFile = p.TLSCAFile(), .WebRoot = web_root, .Work = work.Path()};
  };
  // run(pebble) gives the cost of a run in which every order succeeded, or nullopt.
  auto best_of_attempts = [&](std::string_view who, bool own_port, bool delay,
                              const std::function<std::optional<Cost>(peers::Pebble&)>& run) -> Cost {
    for (int attempt = 1; attempt <= kAttempts; attempt++) {
      auto pebble = fresh_pebble(own_port, delay);
      if (auto cost = run(*pebble)) return *cost;
      fmt::print(stderr, "{}: attempt {} of {} failed\n", who, attempt, kAttempts);
    }
    fmt::print(stderr, "{}: no clean run\n", who);
    std::exit(1);
  };
  // With delay: the run's wall time against the floor pebble set, the
  // longest delay it drew plus one order's round trips.
  struct Paced {
    double Wall = 0, Floor = 0;
  };
  double one_order = 0;  // set below, before any paced run
  std::size_t timed_from = 0;  // pebble's log size when a run's timed part began
  auto paced = [&](std::string_view who, const std::function<std::optional<Cost>(peers::Pebble&)>& run) {
    Paced out;
    best_of_attempts(who, false, true, [&](peers::Pebble& pebble) -> std::optional<Cost> {
      auto cost = run(pebble);
      if (!cost) return std::nullopt;
      out.Wall = cost->Wall;
      out.Floor = LongestValidationDelay(pebble, timed_from) + one_order;
      return cost;
    });
    return out;
  };

  // Ours, warm: every order at once in this process, after one order
  // registered the account; the median of three runs, each on a pebble of
  // its own.
  long peak_threads = 0;
  double peak_rss = 0;
  std::vector<double> created;
  Workers workers(orders);
  auto ours_warm = [&](acme::HTTPSolver& solver, bool own_port, bool delay) {
    return [&, solver = &solver, own_port, delay](peers::Pebble& pebble) -> std::optional<Cost> {
      base::Secret key = WarmUp(pebble.DirectoryURL(), OptionsFor(pebble.TLSCAFile(), 1), *solver);
      acme::Options options = OptionsFor(pebble.TLSCAFile(), orders);
      Sampler sampler;
      timed_from = LogSize(pebble);
      CPUMeter ours("self"), theirs(std::to_string(pebble.Pid()));
      RunResult run = RunOurs(workers, pebble.DirectoryURL(), options, *solver, key);
      Cost cost{.Wall = run.Seconds, .CPU = ours.Seconds(), .PebbleCPU = theirs.Seconds()};
      sampler.Stop();
      if (run.Failed > 0) return std::nullopt;
      if (!delay && !own_port) {
        peak_threads = std::max(peak_threads, sampler.PeakThreads());
        peak_rss = std::max(peak_rss, sampler.PeakRSSMiB());
        created.push_back(run.AllCreated);
      }
      return cost;
    };
  };
  std::vector<Cost> warm_runs;
  for (int i = 0; i < repeats; i++) {
    warm_runs.push_back(best_of_attempts("ours", false, false, ours_warm(files, false, false)));
  }
  const Cost warm = MedianCost(warm_runs);

  // Ours, cold: the batch in a new process, as the peers run.
  auto ours_cold = [&](peers::Pebble& pebble) -> std::optional<Cost> {
    base::Secret key = WarmUp(pebble.DirectoryURL(), OptionsFor(pebble.TLSCAFile(), 1), files);
    auto key_file = work.Path() / "account.key";
    if (!base::WriteFileAtomic(key_file, key.View(), base::FileMode::OwnerOnly)) return std::nullopt;
    const PeerSetup setup = setup_for(pebble);
    return ChildrenCost(pebble, [&] {
      return RunTool(setup, {self, "orders", setup.Directory, setup.CAFile, web_root, key_file.string(),
                             std::to_string(orders)})
          .has_value();
    });
  };
  std::vector<Cost> cold_runs;
  for (int i = 0; i < repeats; i++) cold_runs.push_back(best_of_attempts("ours (cold)", false, false, ours_cold));
  const Cost cold = MedianCost(cold_runs);

  // Ours through the shared listener, on pebble's own HTTP-01 port.
  double shared = 0;
  {
    auto pebble = fresh_pebble(true, false);
    acme::HTTPChallengeServer listener("127.0.0.1", std::to_string(pebble->HTTP01Port()));
    if (auto cost = ours_warm(listener, true, false)(*pebble)) {
      shared = cost->Wall;
    } else {
      fmt::print(stderr, "ours (shared listener): orders failed\n");
    }
  }

  // One order's round trips, warm, in this process: what no batch can
  // take less than beyond the CA's delay.
  {
    auto pebble = fresh_pebble(false, false);
    acme::Options options = OptionsFor(pebble->TLSCAFile(), 1);
    base::Secret key = WarmUp(pebble->DirectoryURL(), options, files);
    std::vector<double> times;
    for (int i = 0; i < repeats; i++) {
      acme::Request r = OrderFor(pebble->DirectoryURL(), fmt::format("one{}.example.test", i));
      r.HTTPProvider = &files;
      r.AccountKeyPEM = key.Clone();
      acme::Options one = OptionsFor(pebble->TLSCAFile(), 1);
      auto t0 = Clock::now();
      Must(acme::Obtain(base::Context::Background(), r, one), "one order");
      times.push_back(Seconds(Clock::now() - t0));
    }
    one_order = Median(times);
  }

  auto single_pebble = fresh_pebble(false, false);
  const PeerSetup single_setup = setup_for(*single_pebble);
  std::vector<std::string> ours_single = {self, "single", single_setup.Directory, single_setup.CAFile, web_root,
                                          "single.example.test"};
  double single_ours = SingleProcess(single_setup, [&](int) { return ours_single; });

  // With pebble's validation delay on.
  Paced ours_paced = paced("ours (delay)", ours_warm(files, false, true));

  constexpr double kGoalCPUPerOrder = 0.0125;  // half of the 25 ms one order cost
  fmt::print("figure acme_orders_count: {} orders\n", orders);
  PrintCost("ours", warm, orders);
  std::string walls, cpus;
  for (const Cost& c : warm_runs) {
    walls += fmt::format("{:.3f} ", c.Wall);
    cpus += fmt::format(" {:.3f}", c.CPU);
  }
  fmt::print("figure acme_orders_ours_runs: {}s (cpu{} s)\n", walls, cpus);
  fmt::print("figure acme_orders_ours_all_created: {:.3f} s\n", Median(created));
  fmt::print("figure acme_orders_ours_rate: {:.1f} orders/s\n", orders / warm.Wall);
  fmt::print("figure acme_orders_ours_peak_threads: {} threads\n", peak_threads);
  fmt::print("figure acme_orders_ours_peak_rss: {:.1f} MiB\n", peak_rss);
  fmt::print("ratio acme_orders_ours_cpu_vs_pebble: {:.3f}\n", warm.CPU / warm.PebbleCPU);
  fmt::print("ratio acme_orders_ours_cpu_per_order_vs_goal_12_5ms: {:.3f}\n", warm.CPU / orders / kGoalCPUPerOrder);
  PrintCost("ours_cold", cold, orders);
  fmt::print("ratio acme_orders_ours_cold_cpu_vs_pebble: {:.3f}\n", cold.CPU / cold.PebbleCPU);
  fmt::print("ratio acme_orders_ours_cold_cpu_per_order_vs_goal_12_5ms: {:.3f}\n",
             cold.CPU / orders / kGoalCPUPerOrder);
  fmt::print("ratio acme_orders_ours_cold_vs_warm_wall: {:.3f}\n", cold.Wall / warm.Wall);
  fmt::print("figure acme_orders_ours_shared_listener_wall: {:.3f} s\n", shared);
  fmt::print("figure acme_one_order_ours_warm: {:.3f} s\n", one_order);
  fmt::print("figure acme_single_ours_wall: {:.3f} s\n", single_ours);
  fmt::print("figure acme_delay_max: {} s\n", sleep_seconds);
  fmt::print("figure acme_delay_ours_wall: {:.3f} s (floor {:.3f} s)\n", ours_paced.Wall, ours_paced.Floor);
  fmt::print("ratio acme_delay_ours_vs_floor: {:.3f}\n", ours_paced.Wall / ours_paced.Floor);
  if (ours_only) return 0;

  // lego: one state folder, its account registered by a first run.
  int run_no = 0;
  auto lego_run = [&](peers::Pebble& pebble) -> std::optional<Cost> {
    const PeerSetup setup = setup_for(pebble);
    const std::string state = fmt::format("lego-{}", run_no++);
    if (!RunTool(setup, LegoArgs(setup, state, "warm-up.example.test"))) return std::nullopt;
    timed_from = LogSize(pebble);
    return ChildrenCost(pebble, [&] {
      return RunPeer(orders, peer_parallel, setup, [&](int i) { return LegoArgs(setup, state, Name(i)); }) == 0;
    });
  };
  Cost lego = best_of_attempts("lego", false, false, lego_run);

  // certbot: one registered account, copied into a folder per run.
  auto certbot_run = [&](peers::Pebble& pebble) -> std::optional<Cost> {
    const PeerSetup setup = setup_for(pebble);
    const std::string base = fmt::format("certbot-{}", run_no++);
    if (!RunTool(setup, CertbotArgs(setup, base, "register", ""))) return std::nullopt;
    for (int i = 0; i < orders; i++) {
      auto to = work.Path() / fmt::format("{}-{}", base, i) / "config";
      std::filesystem::create_directories(to);
      std::filesystem::copy(work.Path() / base / "config" / "accounts", to / "accounts",
                            std::filesystem::copy_options::recursive);
    }
    timed_from = LogSize(pebble);
    return ChildrenCost(pebble, [&] {
      return RunPeer(orders, peer_parallel, setup, [&](int i) {
               return CertbotArgs(setup, fmt::format("{}-{}", base, i), "certonly", Name(i));
             }) == 0;
    });
  };
  Cost certbot = best_of_attempts("certbot", false, false, certbot_run);

  double single_lego = SingleProcess(single_setup, [&](int round) {
    return LegoArgs(single_setup, fmt::format("lego-single-{}", round), "single.example.test");
  });
  double single_certbot = SingleProcess(single_setup, [&](int round) {
    return CertbotArgs(single_setup, fmt::format("certbot-single-{}", round), "certonly", "single.example.test");
  });
  Paced lego_paced = paced("lego (delay)", lego_run);
  Paced certbot_paced = paced("certbot (delay)", certbot_run);

  const Cost& faster = lego.Wall <= certbot.Wall ? lego : certbot;
  fmt::print("figure acme_orders_peer_parallel: {} processes\n", peer_parallel);
  PrintCost("lego", lego, orders);
  PrintCost("certbot", certbot, orders);
  fmt::print("ratio acme_orders_vs_faster_peer: {:.4f}\n", warm.Wall / faster.Wall);
  fmt::print("ratio acme_orders_cold_vs_faster_peer: {:.4f}\n", cold.Wall / faster.Wall);
  fmt::print("ratio acme_orders_cold_cpu_vs_lego: {:.4f}\n", cold.CPU / lego.CPU);
  fmt::print("ratio acme_orders_cold_cpu_vs_certbot: {:.4f}\n", cold.CPU / certbot.CPU);
  fmt::print("ratio acme_orders_lego_cpu_vs_pebble: {:.3f}\n", lego.CPU / lego.PebbleCPU);
  fmt::print("ratio acme_orders_certbot_cpu_vs_pebble: {:.3f}\n", certbot.CPU / certbot.PebbleCPU);
  fmt::print("figure acme_single_lego_wall: {:.3f} s\n", single_lego);
  fmt::print("figure acme_single_certbot_wall: {:.3f} s\n", single_certbot);
  fmt::print("ratio acme_single_vs_certbot: {:.4f}\n", single_ours / single_certbot);
  fmt::print("ratio acme_single_vs_lego: {:.4f}\n", single_ours / single_lego);
  fmt::print("figure acme_delay_lego_wall: {:.3f} s (floor {:.3f} s)\n", lego_paced.Wall, lego_paced.Floor);
  fmt::print("figure acme_delay_certbot_wall: {:.3f} s (floor {:.3f} s)\n", certbot_paced.Wall, certbot_paced.Floor);
  fmt::print("ratio acme_delay_lego_vs_floor: {:.3f}\n", lego_paced.Wall / lego_paced.Floor);
  fmt::print("ratio acme_delay_certbot_vs_floor: {:.3f}\n", certbot_paced.Wall / certbot_paced.Floor);
  return 0;
}
