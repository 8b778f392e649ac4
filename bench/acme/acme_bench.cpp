// Certificates from pebble on loopback: ORDERS orders at once for distinct
// names through HTTP-01, by our client and by lego and certbot against the
// same pebble, all answering through one web root that nginx serves on
// pebble's HTTP-01 port. Each client first registers one account and then
// orders with it, as a server renewing many certificates does (pebble 2.4
// also stalls when many accounts are created at the same moment). Ours also
// runs once through the shared listener, against a second pebble whose
// HTTP-01 port the listener takes. Then one order as a whole process for
// each client, account registration included.
//
//   quorvane_acme_bench [ORDERS [PEER_PARALLEL]]
//   quorvane_acme_bench single DIRECTORY_URL CA_FILE WEB_ROOT NAME   (one order; the per-process timing runs it)
//
// ACME_BENCH_OURS_ONLY=1 skips lego and certbot.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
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

// Pebble 2.4 deadlocks when a new order is created while its background
// work for other orders runs: the new order holds its store's read lock and
// waits for an authorisation's or order's lock, which a validation or an
// issuance holds while it waits to write to the store. So the orders of one
// run ask for their new orders one at a time, and only once every order
// exists do they go on (challenges, validation, polling, finalisation, all
// overlapping). Beneath it the program's own transport for the CA, so the
// orders share its connections and what the first order learned.
class NewOrdersFirst final : public acme::Transport {
 public:
  NewOrdersFirst(std::shared_ptr<acme::Transport> inner, int orders) : inner_(std::move(inner)), left_(orders) {}
  acme::SessionCache* Sessions() override { return inner_->Sessions(); }
  // When the last order was created.
  Clock::time_point CreatedAt() {
    std::lock_guard lock(mu_);
    return created_at_;
  }
  Result<acme::HTTPResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                                std::string_view body, std::string_view content_type) override {
    if (!url.ends_with("/order-plz")) return inner_->Do(ctx, method, url, body, content_type);
    std::unique_lock lock(mu_);
    auto r = inner_->Do(ctx, method, url, body, content_type);
    if (--left_ <= 0) {
      created_at_ = Clock::now();
      all_created_.notify_all();
    }
    all_created_.wait(lock, [this] { return left_ <= 0; });
    return r;
  }

 private:
  std::shared_ptr<acme::Transport> inner_;
  std::mutex mu_;
  std::condition_variable all_created_;
  int left_;
  Clock::time_point created_at_;
};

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

// n orders at once, one thread each (the first error is printed). The
// threads exist before the clock starts, as a server's workers do:
// starting 100 threads while the first ones already work took 100 ms here.
RunResult RunOurs(int n, const std::string& directory, const acme::Options& options, acme::HTTPSolver& solver,
                  const base::Secret& account_key) {
  std::atomic<int> failed{0};
  std::mutex mu;
  std::latch go(1);
  std::vector<std::thread> tasks;
  for (int i = 0; i < n; i++) {
    tasks.emplace_back([&, i] {
      acme::Request r = OrderFor(directory, Name(i));
      r.HTTPProvider = &solver;
      r.AccountKeyPEM = account_key.Clone();
      go.wait();
      auto cert = acme::Obtain(base::Context::Background(), r, options);
      if (!cert && failed++ == 0) {
        std::lock_guard lock(mu);
        fmt::print(stderr, "order {} failed: {}\n", i, cert.error().Message());
      }
    });
  }
  auto t0 = Clock::now();
  go.count_down();
  for (auto& t : tasks) t.join();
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

// The median wall time of three whole processes.
double SingleProcess(const PeerSetup& s, const std::function<std::vector<std::string>(int round)>& command) {
  std::vector<double> times;
  for (int round = 0; round < 3; round++) {
    auto t0 = Clock::now();
    auto r = RunTool(s, command(round));
    times.push_back(Seconds(Clock::now() - t0));
    if (!r) fmt::print(stderr, "{}\n", r.error().Message());
  }
  std::sort(times.begin(), times.end());
  return times[1];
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "single") return Single(argc, argv);
  const int orders = argc >= 2 ? std::atoi(argv[1]) : 100;
  const int peer_parallel = argc >= 3 ? std::atoi(argv[2]) : orders;
  const bool ours_only = std::getenv("ACME_BENCH_OURS_ONLY") != nullptr;

  auto work = Must(base::TempDir::Make("acme-bench"), "temp dir");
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

  // Every client gets pebbles of its own: a run that stalled pebble (see
  // NewOrdersFirst) cannot spoil the next client's, and is run again on a
  // fresh one.
  auto fresh_pebble = [&](bool own_http01_port) {
    peers::PebbleOptions o{.DNSServer = dns->DNSAddr()};
    if (!own_http01_port) o.HTTP01Port = nginx->HTTPPort();
    o.Env.emplace("PEBBLE_AUTHZREUSE", "0");
    return Must(peers::Pebble::Start(o), "pebble");
  };
  auto setup_for = [&](const peers::Pebble& p) {
    return PeerSetup{.Directory = p.DirectoryURL(), .CAFile = p.TLSCAFile(), .WebRoot = web_root, .Work = work.Path()};
  };
  // run(pebble) gives the seconds of a run in which every order succeeded, or nullopt.
  auto best_of_attempts = [&](std::string_view who, bool own_port,
                              const std::function<std::optional<double>(peers::Pebble&)>& run) -> double {
    for (int attempt = 1; attempt <= kAttempts; attempt++) {
      auto pebble = fresh_pebble(own_port);
      if (auto seconds = run(*pebble)) return *seconds;
      fmt::print(stderr, "{}: attempt {} of {} failed\n", who, attempt, kAttempts);
    }
    fmt::print(stderr, "{}: no clean run\n", who);
    std::exit(1);
  };

  // Ours: every order at once, in this process; the median of three runs,
  // each on a pebble of its own with one account registered first.
  long peak_threads = 0;
  double peak_rss = 0;
  std::vector<double> created;
  auto ours_once = [&](acme::HTTPSolver& solver, bool own_port) {
    return best_of_attempts("ours", own_port, [&](peers::Pebble& pebble) -> std::optional<double> {
      base::Secret key = WarmUp(pebble.DirectoryURL(), OptionsFor(pebble.TLSCAFile(), 1), solver);
      acme::Options options = OptionsFor(pebble.TLSCAFile(), orders);
      Sampler sampler;
      RunResult run = RunOurs(orders, pebble.DirectoryURL(), options, solver, key);
      sampler.Stop();
      peak_threads = std::max(peak_threads, sampler.PeakThreads());
      peak_rss = std::max(peak_rss, sampler.PeakRSSMiB());
      if (run.Failed > 0) return std::nullopt;
      created.push_back(run.AllCreated);
      return run.Seconds;
    });
  };
  std::vector<double> runs;
  for (int i = 0; i < 3; i++) runs.push_back(ours_once(files, false));
  std::sort(runs.begin(), runs.end());
  const double ours = runs[1];

  // Ours through the shared listener, on pebble's own HTTP-01 port.
  double shared = 0;
  {
    auto pebble = fresh_pebble(true);
    acme::HTTPChallengeServer listener("127.0.0.1", std::to_string(pebble->HTTP01Port()));
    base::Secret key = WarmUp(pebble->DirectoryURL(), OptionsFor(pebble->TLSCAFile(), 1), listener);
    RunResult run = RunOurs(orders, pebble->DirectoryURL(), OptionsFor(pebble->TLSCAFile(), orders), listener, key);
    shared = run.Seconds;
    if (run.Failed > 0) fmt::print(stderr, "ours (shared listener): {} of {} orders failed\n", run.Failed, orders);
  }

  auto single_pebble = fresh_pebble(false);
  const PeerSetup single_setup = setup_for(*single_pebble);
  std::vector<std::string> ours_single = {std::filesystem::canonical("/proc/self/exe").string(), "single",
                                          single_setup.Directory, single_setup.CAFile, web_root, "single.example.test"};
  double single_ours = SingleProcess(single_setup, [&](int) { return ours_single; });

  fmt::print("figure acme_orders_count: {} orders\n", orders);
  fmt::print("figure acme_orders_ours_wall: {:.3f} s\n", ours);
  fmt::print("figure acme_orders_ours_runs: {:.3f} {:.3f} {:.3f} s\n", runs[0], runs[1], runs[2]);
  std::sort(created.begin(), created.end());
  fmt::print("figure acme_orders_ours_all_created: {:.3f} s\n", created[created.size() / 2]);
  fmt::print("figure acme_orders_ours_rate: {:.1f} orders/s\n", orders / ours);
  fmt::print("figure acme_orders_ours_peak_threads: {} threads\n", peak_threads);
  fmt::print("figure acme_orders_ours_peak_rss: {:.1f} MiB\n", peak_rss);
  fmt::print("figure acme_orders_ours_shared_listener_wall: {:.3f} s\n", shared);
  fmt::print("figure acme_single_ours_wall: {:.3f} s\n", single_ours);
  if (ours_only) return 0;

  // lego: one state folder, its account registered by a first run.
  int run_no = 0;
  double lego = best_of_attempts("lego", false, [&](peers::Pebble& pebble) -> std::optional<double> {
    const PeerSetup setup = setup_for(pebble);
    const std::string state = fmt::format("lego-{}", run_no++);
    if (!RunTool(setup, LegoArgs(setup, state, "warm-up.example.test"))) return std::nullopt;
    auto t0 = Clock::now();
    int failed = RunPeer(orders, peer_parallel, setup, [&](int i) { return LegoArgs(setup, state, Name(i)); });
    if (failed > 0) return std::nullopt;
    return Seconds(Clock::now() - t0);
  });

  // certbot: one registered account, copied into a folder per run.
  double certbot = best_of_attempts("certbot", false, [&](peers::Pebble& pebble) -> std::optional<double> {
    const PeerSetup setup = setup_for(pebble);
    const std::string base = fmt::format("certbot-{}", run_no++);
    if (!RunTool(setup, CertbotArgs(setup, base, "register", ""))) return std::nullopt;
    for (int i = 0; i < orders; i++) {
      auto to = work.Path() / fmt::format("{}-{}", base, i) / "config";
      std::filesystem::create_directories(to);
      std::filesystem::copy(work.Path() / base / "config" / "accounts", to / "accounts",
                            std::filesystem::copy_options::recursive);
    }
    auto t0 = Clock::now();
    int failed = RunPeer(orders, peer_parallel, setup, [&](int i) {
      return CertbotArgs(setup, fmt::format("{}-{}", base, i), "certonly", Name(i));
    });
    if (failed > 0) return std::nullopt;
    return Seconds(Clock::now() - t0);
  });

  double single_lego = SingleProcess(single_setup, [&](int round) {
    return LegoArgs(single_setup, fmt::format("lego-single-{}", round), "single.example.test");
  });
  double single_certbot = SingleProcess(single_setup, [&](int round) {
    return CertbotArgs(single_setup, fmt::format("certbot-single-{}", round), "certonly", "single.example.test");
  });

  double faster_peer = std::min(lego, certbot);
  fmt::print("figure acme_orders_peer_parallel: {} processes\n", peer_parallel);
  fmt::print("figure acme_orders_lego_wall: {:.3f} s\n", lego);
  fmt::print("figure acme_orders_certbot_wall: {:.3f} s\n", certbot);
  fmt::print("ratio acme_orders_vs_faster_peer: {:.4f}\n", ours / faster_peer);
  fmt::print("figure acme_single_lego_wall: {:.3f} s\n", single_lego);
  fmt::print("figure acme_single_certbot_wall: {:.3f} s\n", single_certbot);
  fmt::print("ratio acme_single_vs_certbot: {:.4f}\n", single_ours / single_certbot);
  fmt::print("ratio acme_single_vs_lego: {:.4f}\n", single_ours / single_lego);
  return 0;
}
