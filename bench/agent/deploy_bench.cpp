// One tick of the agent deploying 64 certificates into one private nginx
// (type "nginx", max_parallel 4, one reload command the batch runs once),
// against a bash loop that copies each pair and reloads nginx after each;
// then a list of 3,000 due tasks, from the server's answer to the first
// worker's report. The agent talks to an in-process HTTPS server that hands
// out the tasks and takes the results.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "agent_testing.h"
#include "base/clock.h"
#include "base/strings.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "../median.h"
#include "../small.h"
#include "../temp_dir.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

const int kCertificates = bench::Size(64, 4);
const int kRuns = bench::Size(5, 1);
const int kListTasks = bench::Size(3000, 50);

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using ::quorvane::bench::Median;

std::size_t Reloads(const peers::Nginx& n) {
  // Each reload logs "reconfiguring" twice: the signal's line and nginx's own.
  const auto log = base::ReadFile(n.Dir() / "logs" / "error.log").value_or("");
  std::size_t lines = 0;
  for (auto at = log.find("reconfiguring"); at != std::string::npos; at = log.find("reconfiguring", at + 1)) lines++;
  return lines / 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "deploy_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto& m = agentcmd::testing::Material::Get();
  auto started = peers::Nginx::Start({.CertFile = m.PKI.ServerCertA, .KeyFile = m.PKI.ServerKeyA});
  if (!started) return Fail(started.error().Message());
  auto& nginx = **started;
  auto dir = ::quorvane::bench::TempDir("agent-deploy-bench");
  // The peer's folder carries the product's name, which keeps a reload
  // command out of the batch: the command reaches it through a link.
  const auto via = dir.Path() / "web";
  std::filesystem::create_directory_symlink(nginx.Dir(), via);
  const std::string reload = "nginx -p " + via.string() + " -c " + (via / "nginx.conf").string() + " -s reload";
  const auto ssl = nginx.CertPath().parent_path();
  const std::string cert = m.Read(m.PKI.ServerCertB);
  const std::string key = m.Read(m.PKI.ServerKeyB);

  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kCertificates; i++) {
    const std::string name = "site" + std::to_string(i);
    list.push_back({{"id", "t" + std::to_string(i)},
                    {"type", "nginx"},
                    {"config", nlohmann::json{{"cert_path", (ssl / (name + ".crt")).string()},
                                              {"key_path", (ssl / (name + ".key")).string()},
                                              {"reload_command", reload}}
                                   .dump()},
                    {"domain", name + ".example"},
                    {"certificate_pem", cert},
                    {"chain_pem", ""},
                    {"private_key_pem", key}});
  }
  agentcmd::testing::ScriptedServer server;
  server.Script("/api/v1/agents/a1/tasks", {200, list.dump()});
  auto log = std::make_shared<logging::LineBuffer>();
  auto agent = agentcmd::testing::EnrolledAgent(server, dir.Path(), base::RealClock::Get(), log, "a1", 4);
  auto ctx = base::Context::Background();

  std::vector<double> agent_ms, loop_ms;
  std::size_t agent_reloads = 0;
  for (int run = 0; run < kRuns; run++) {
    const std::size_t before = Reloads(nginx);
    server.Clear();
    auto t0 = Clock::now();
    if (auto done = agent->processTasks(ctx); !done) return Fail(done.error().Message());
    agent_ms.push_back(Millis(Clock::now() - t0));
    // The last reload's lines may come a moment after the command returned.
    for (int i = 0; i < 200 && Reloads(nginx) == before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    agent_reloads = Reloads(nginx) - before;
    std::size_t ok = 0;
    for (const auto& s : server.Requests()) {
      if (s.Method == "POST" && nlohmann::json::parse(s.Body).value("success", false)) ok++;
    }
    if (ok != static_cast<std::size_t>(kCertificates)) return Fail("only " + std::to_string(ok) + " tasks succeeded:\n" + agentcmd::testing::Joined(*log));
  }

  // The loop an operator would write: copy each pair, reload after each.
  const auto src_cert = dir.Path() / "new.crt";
  const auto src_key = dir.Path() / "new.key";
  (void)base::WriteFileAtomic(src_cert, cert, base::FileMode::OwnerOnly);
  (void)base::WriteFileAtomic(src_key, key, base::FileMode::OwnerOnly);
  const std::string script = "for i in $(seq 0 " + std::to_string(kCertificates - 1) + "); do cp " + src_cert.string() +
                             " " + ssl.string() + "/loop$i.crt && cp " + src_key.string() + " " + ssl.string() +
                             "/loop$i.key && " + reload + " 2>/dev/null || exit 1; done";
  for (int run = 0; run < kRuns; run++) {
    auto t0 = Clock::now();
    if (auto ran = peers::RunTool({"bash", "-c", script}); !ran) return Fail(ran.error().Message());
    loop_ms.push_back(Millis(Clock::now() - t0));
  }

  // 3,000 due tasks, each failing at once (a type this agent lacks): the
  // time from the list's request to the first result is the answer, its
  // reading and the start of the first worker.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < kListTasks; i++) {
    many.push_back({{"id", "d" + std::to_string(i)},
                    {"type", "no-such-type"},
                    {"config", "{}"},
                    {"domain", "d.example"},
                    {"certificate_pem", cert},
                    {"chain_pem", ""},
                    {"private_key_pem", key}});
  }
  server.Script("/api/v1/agents/a1/tasks", {200, many.dump()});
  std::vector<double> list_ms;
  for (int run = 0; run < kRuns; run++) {
    server.Clear();
    if (auto done = agent->processTasks(ctx); !done) return Fail(done.error().Message());
    const auto seen = server.Requests();
    auto first_post = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.Method == "POST"; });
    if (seen.empty() || first_post == seen.end()) return Fail("no result of the long list");
    list_ms.push_back(Millis(first_post->At - seen.front().At));
  }

  const double agent_median = Median(agent_ms), loop_median = Median(loop_ms);
  std::printf("figure agent_deploy_64: %.1f ms\n", agent_median);
  std::printf("figure agent_deploy_64_reloads: %zu count\n", agent_reloads);
  std::printf("figure naive_loop_deploy_64: %.1f ms\n", loop_median);
  std::printf("ratio agent_deploy_64_vs_naive_loop: %.3f\n", agent_median / loop_median);
  std::printf("figure agent_task_list_3000: %.1f ms\n", Median(list_ms));
  return 0;
}
