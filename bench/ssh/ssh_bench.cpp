// SSH deployments against a private sshd on loopback: 100 in a row (a new
// connection each: upload of certificate and key, then the reload command)
// beside OpenSSH's scp of both files plus ssh for the reload; then 50 at once,
// with the wall time and the peak number of threads of the process.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "deploy/deployer.h"
#include "peers/sshd.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane::sshbench {
namespace {

const int kSequential = bench::Size(100, 2);
const int kConcurrent = bench::Size(50, 3);
constexpr const char* kReload = "true";

template <class R>
auto Must(R&& result, std::string_view what) {
  if (!result) {
    fmt::print(stderr, "{}: {}\n", what, result.error().Message());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(result).value();
}

long Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Fixture {
  std::unique_ptr<peers::Sshd> sshd;
  std::filesystem::path dir;
  std::string cert, key;
  deploy::Registry registry = deploy::DefaultRegistry();

  deploy::Options OptionsFor(int i) const {
    const std::string sub = (dir / ("t" + std::to_string(i))).string();
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(sshd->Port())},
            {"user", "root"},
            {"private_key", sshd->ClientKeyPEM()},
            {"host_key", sshd->KnownHostsLine("ed25519")},
            {"cert_path", sub + ".crt"},
            {"key_path", sub + ".key"},
            {"reload_command", kReload}};
  }

  void Deploy(int i) const {
    deploy::Bundle b{.Domain = "bench.example", .CertificatePEM = cert, .PrivateKeyPEM = base::Secret(key)};
    Must(registry.Deploy(base::Context::Background(), "ssh", OptionsFor(i), b), "deploy");
  }

  void OpenSSHDeploy(int i) const {
    const std::string d = sshd->Dir().string();
    const std::vector<std::string> common = {"-F", "/dev/null", "-i", d + "/client_key", "-o", "IdentitiesOnly=yes",
                                             "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + sshd->KnownHostsPath().string(),
                                             "-o", "StrictHostKeyChecking=yes"};
    const std::string port = std::to_string(sshd->Port());
    const std::string target = "root@127.0.0.1:" + (dir / ("o" + std::to_string(i))).string() + "/";
    std::filesystem::create_directories(dir / ("o" + std::to_string(i)));
    std::vector<std::string> scp = {"scp", "-P", port};
    scp.insert(scp.end(), common.begin(), common.end());
    scp.insert(scp.end(), {(dir / "cert.pem").string(), (dir / "key.pem").string(), target});
    Must(peers::RunTool(scp), "scp");
    std::vector<std::string> ssh = {"ssh", "-p", port};
    ssh.insert(ssh.end(), common.begin(), common.end());
    ssh.insert(ssh.end(), {"root@127.0.0.1", kReload});
    Must(peers::RunTool(ssh), "ssh");
  }
};

int Main() {
  Fixture f;
  f.sshd = Must(peers::Sshd::Start(), "start sshd");
  auto tmp = ::quorvane::bench::TempDir("ssh-bench");
  f.dir = tmp.Path();
  Must(peers::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-subj", "/CN=bench.example", "-days", "2", "-keyout", (f.dir / "key.pem").string(), "-out",
                       (f.dir / "cert.pem").string()}),
       "certificate");
  f.cert = Must(base::ReadFile(f.dir / "cert.pem"), "read certificate");
  f.key = Must(base::ReadFile(f.dir / "key.pem"), "read key");

  // Warm both paths once (page cache, sshd's first fork).
  f.Deploy(-1);
  f.OpenSSHDeploy(-1);

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSequential; i++) f.Deploy(i);
  const double ours = Seconds(std::chrono::steady_clock::now() - start) / kSequential;

  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSequential; i++) f.OpenSSHDeploy(i);
  const double openssh = Seconds(std::chrono::steady_clock::now() - start) / kSequential;

  // 50 deployments at once, each on a thread of its own as the task loop runs them.
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  const long at_rest = Threads();
  std::thread sampler([&] {
    while (!done) {
      long n = Threads();
      long p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> callers;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kConcurrent; i++) callers.emplace_back([&f, i] { f.Deploy(1000 + i); });
  for (auto& t : callers) t.join();
  const double wall = Seconds(std::chrono::steady_clock::now() - start);
  done = true;
  sampler.join();
  // The callers' own threads and the sampler are the benchmark's; the rest is the runner's.
  const long extra = peak.load() - (at_rest + 1) - kConcurrent;

  fmt::print("figure ssh_deploy_sequential: {:.1f} ms\n", ours * 1000);
  fmt::print("figure ssh_openssh_scp_ssh_sequential: {:.1f} ms\n", openssh * 1000);
  fmt::print("ratio ssh_deploy_vs_openssh: {:.3f}\n", ours / openssh);
  fmt::print("figure ssh_deploy_concurrent_{}_wall: {:.2f} s\n", kConcurrent, wall);
  fmt::print("figure ssh_deploy_concurrent_peak_threads: {} threads\n", peak.load());
  fmt::print("figure ssh_deploy_concurrent_threads_at_rest: {} threads\n", at_rest);
  fmt::print("figure ssh_deploy_concurrent_runner_threads_per_deployment: {:.2f} threads\n",
             static_cast<double>(extra) / kConcurrent);
  return 0;
}

}  // namespace
}  // namespace quorvane::sshbench

int main() { return quorvane::sshbench::Main(); }
