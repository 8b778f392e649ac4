// The network scan inside a network namespace of its own (only lo, up):
//   1. a /24 (254 hosts, the 12 default ports) with six TLS services (nginx)
//      and four endpoints that accept and never answer: wall time, probes per
//      second, peak threads above the process's rest, peak resident memory;
//      beside it nmap -n -Pn -sT --script ssl-cert on the same range and
//      ports when nmap is installed (ratio ours/nmap, lower is better);
//   2. 4,096 hosts over refused ports (a /19 cut at the host limit).
// Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines.

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "netscan/netscan.h"
#include "netscan/netscan_testing.h"
#include "peers/peer.h"
#include "../small.h"

namespace quorvane::netscanbench {
namespace {

constexpr const char* kInsideVar = "QV_NETSCAN_BENCH_NAMESPACE";

template <class R>
auto Must(R&& result, std::string_view what) {
  if (!result) {
    fmt::print(stderr, "{}: {}\n", what, result.error().Message());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(result).value();
}

long StatusField(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Samples the thread count and resident memory while a run lasts; its own
// thread is left out of the count.
class sampler {
 public:
  sampler() : thread_([this] {
    while (!stop_) {
      peak_threads_ = std::max(peak_threads_.load(), StatusField("Threads:") - 1);
      peak_rss_kb_ = std::max(peak_rss_kb_.load(), StatusField("VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long PeakThreads() const { return peak_threads_; }
  long PeakRSSKB() const { return peak_rss_kb_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_threads_{0};
  std::atomic<long> peak_rss_kb_{0};
  std::thread thread_;
};

int ReExecInNamespace() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  base::Command cmd;
  cmd.Args = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec '" + self + "'"};
  cmd.Env = {{kInsideVar, "1"}, {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/bin"}};
  for (const char* name : {"QV_BENCH_SMALL", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) cmd.Env->emplace(name, v);
  }
  cmd.Timeout = std::chrono::minutes(20);
  auto res = Must(base::RunCommand(base::Context::Background(), cmd), "unshare -n");
  fmt::print("{}", res.Output);
  return res.ExitCode;
}

int Run() {
  // Six TLS services on nginx, spread over the block and the default ports.
  const std::vector<std::pair<std::string, int>> services = {{"127.77.0.10", 443},  {"127.77.0.40", 8443},
                                                              {"127.77.0.80", 10443}, {"127.77.0.120", 4443},
                                                              {"127.77.0.160", 9443}, {"127.77.0.200", 443}};
  const std::vector<std::pair<std::string, int>> silent = {
      {"127.77.0.30", 443}, {"127.77.0.90", 8443}, {"127.77.0.150", 444}, {"127.77.0.250", 5001}};

  peers::Peer nginx("nginx");
  const std::string d = nginx.Dir().string();
  Must(peers::RunTool({"sh", "-c",
                       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout s.key -out s.crt "
                       "-days 30 -subj /CN=bench.scan.test -addext subjectAltName=DNS:bench.scan.test 2>/dev/null && "
                       "mkdir -p logs tmp && chmod 644 s.key s.crt"},
                      nginx.Dir()),
       "certificate");
  std::string servers;
  for (const auto& [ip, port] : services) {
    servers += fmt::format(
        "  server {{ listen {}:{} ssl; ssl_certificate {}/s.crt; ssl_certificate_key {}/s.key; "
        "default_type text/html; location / {{ return 200 \"<title>Bench</title>\"; }} }}\n",
        ip, port, d, d);
  }
  Must(nginx.WriteFile("nginx.conf",
                       fmt::format("worker_processes 2; pid {0}/nginx.pid; error_log {0}/logs/error.log;\n"
                                   "events {{ worker_connections 512; }}\n"
                                   "http {{ access_log off; client_body_temp_path {0}/tmp/b; proxy_temp_path {0}/tmp/p; "
                                   "fastcgi_temp_path {0}/tmp/f; uwsgi_temp_path {0}/tmp/u; scgi_temp_path {0}/tmp/s;\n"
                                   "{2}\n{1}}}\n",
                                   d, servers, peers::NginxKeyExchangeGroups())),
       "nginx.conf");
  Must(nginx.Launch({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"}), "nginx");
  std::vector<int> fds;
  for (const auto& [ip, port] : silent) fds.push_back(Must(netscan::SilentListener(ip, port), "silent listener"));
  netscan::LoopbackDialer dialer;
  // No name in these ranges needs resolving; PTR lookups go to a port where nothing answers.
  auto resolver = netscan::NewDNSResolver({"127.0.0.1:9"});
  const netscan::Network net{.Dial = &dialer, .Resolve = resolver.get(), .Clock = nullptr};
  for (const auto& [ip, port] : services) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!dialer.Dial(base::Context::Background(), ip, port, end) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const long rest_threads = StatusField("Threads:");
  auto t0 = std::chrono::steady_clock::now();
  sampler s24;
  netscan::ScanResult block = netscan::Scan(base::Context::Background(), {"127.77.0.0/24"}, netscan::Options{}, net);
  const double wall24 = Seconds(std::chrono::steady_clock::now() - t0);
  s24.Stop();
  if (block.Err || block.Findings.size() != services.size()) {
    fmt::print(stderr, "the /24 scan found {} endpoints (want {}){}\n", block.Findings.size(), services.size(),
               block.Err ? ": " + block.Err->Message() : "");
    return 1;
  }
  const double probes24 = 254.0 * 12;
  fmt::print("figure netscan_24_wall: {:.2f} s\n", wall24);
  fmt::print("figure netscan_24_probes_per_second: {:.0f} probes/s\n", probes24 / wall24);
  fmt::print("figure netscan_24_peak_threads_above_rest: {} threads\n", s24.PeakThreads() - rest_threads);
  fmt::print("figure netscan_24_peak_rss: {:.1f} MB\n", static_cast<double>(s24.PeakRSSKB()) / 1024.0);
  fmt::print("figure netscan_24_most_open_connections: {} connections\n", dialer.MaxOpen());

  if (peers::HaveProgram("nmap")) {
    std::vector<std::string> ports;
    for (int p : netscan::DefaultPorts()) ports.push_back(std::to_string(p));
    base::Command cmd;
    // nmap takes minutes for the /24; the smoke run gives it a sixteenth.
    cmd.Args = {"nmap", "-n", "-Pn", "-sT", "--script", "ssl-cert", "-p", base::Join(ports, ","), "-oN", "/dev/null",
                bench::Small() ? "127.77.0.0/28" : "127.77.0.0/24"};
    cmd.Timeout = std::chrono::minutes(10);
    auto n0 = std::chrono::steady_clock::now();
    auto res = base::RunCommand(base::Context::Background(), cmd);
    const double nmap_wall = Seconds(std::chrono::steady_clock::now() - n0);
    if (res && res->ExitCode == 0) {
      fmt::print("figure nmap_24_wall: {:.2f} s\n", nmap_wall);
      fmt::print("ratio netscan_24_wall_vs_nmap: {:.2f}\n", wall24 / nmap_wall);
    } else {
      fmt::print(stderr, "nmap failed: {}\n", res ? res->Output : res.error().Message());
    }
  } else {
    fmt::print(stderr, "nmap is not installed: no comparison (scripts/packages/netscan.txt)\n");
  }

  // 4,096 hosts where every port refuses.
  auto t1 = std::chrono::steady_clock::now();
  sampler s4k;
  const std::string wide = bench::Small() ? "127.78.0.0/24" : "127.78.0.0/19";
  const double wide_hosts = bench::Small() ? 254 : 4096;
  netscan::ScanResult many = netscan::Scan(base::Context::Background(), {wide}, netscan::Options{}, net);
  const double wall4k = Seconds(std::chrono::steady_clock::now() - t1);
  s4k.Stop();
  fmt::print("figure netscan_4096_wall: {:.2f} s\n", wall4k);
  fmt::print("figure netscan_4096_probes_per_second: {:.0f} probes/s\n", wide_hosts * 12 / wall4k);
  fmt::print("figure netscan_4096_peak_threads_above_rest: {} threads\n", s4k.PeakThreads() - rest_threads);
  fmt::print("figure netscan_4096_skipped: {} hosts\n", many.Skipped);
  fmt::print("ratio netscan_24_wall_vs_goal: {:.2f}\n", wall24 / 15.0);
  fmt::print("ratio netscan_4096_wall_vs_goal: {:.2f}\n", wall4k / 60.0);
  for (int fd : fds) ::close(fd);
  return dialer.Refused().empty() ? 0 : 1;
}

}  // namespace
}  // namespace quorvane::netscanbench

int main() {
  if (std::getenv(quorvane::netscanbench::kInsideVar) == nullptr) {
    if (geteuid() != 0) {
      fmt::print(stderr, "the network scan benchmark needs root for its network namespace\n");
      return 1;
    }
    return quorvane::netscanbench::ReExecInNamespace();
  }
  return quorvane::netscanbench::Run();
}
