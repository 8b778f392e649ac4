// The PRTG pull over HTTP with wrk, on a store of 10,000 certificates,
// 10,000 deployment tasks and 1,000 agents: requests per second, p50 and
// p99 against the goal of 50 ms (each pull reads the agents and the change
// counters, and the certificates and tasks again only after a write), and
// the time of one push of the same document to a loopback receiver. Needs
// wrk on the PATH.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "crypto/cipher.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "notify/status_internal.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/channel_repo.h"
#include "store/deployment_task_repo.h"
#include "store/rule_repo.h"
#include "store/store_testing.h"
#include "../small.h"

namespace {

using namespace quorvane;

std::string RunWrk(const std::string& url) {
  std::string cmd = std::string("wrk -t2 -c32 -d") + (quorvane::bench::Small() ? "1s" : "5s") + " --latency '" + url + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return "";
  std::string out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p.get()) != nullptr) out += buf.data();
  return out;
}

// wrk prints "    50%    1.23ms" under "Latency Distribution"; in milliseconds.
double Percentile(const std::string& out, const std::string& label) {
  auto dist = out.find("Latency Distribution");
  if (dist == std::string::npos) return -1;
  auto at = out.find(" " + label + "%", dist);
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const char* start = out.c_str() + at + label.size() + 2;
  double v = std::strtod(start, &end);
  std::string unit(end, end + 2);
  if (unit == "us") return v / 1000;
  if (unit[0] == 's') return v * 1000;
  return v;
}

double RequestsPerSecond(const std::string& out) {
  auto at = out.find("Requests/sec:");
  return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + 13, nullptr);
}

}  // namespace

int main() {
  store::testing::TestDB db;
  db.MustExec(
      "INSERT INTO certificates (id, common_name, status, not_after) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "SELECT 'c' || i, 'host' || i || '.example.org', CASE WHEN i % 500 = 0 THEN 'error' ELSE 'active' END, "
      "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+' || (i % 90) || ' days') FROM n");
  db.MustExec(
      "INSERT INTO deployment_tasks (id, certificate_id, type, last_deploy_error) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "SELECT 't' || i, 'c' || i, 'file', CASE WHEN i % 250 = 0 THEN 'failed' ELSE '' END FROM n");
  db.MustExec(
      "INSERT INTO agents (id, name, hostname, status, number) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "SELECT 'a' || i, 'agent' || i, 'srv' || i, CASE WHEN i % 50 = 0 THEN 'offline' ELSE 'online' END, i FROM n");

  // A server's store between writes: the rows sit in the database file, not the log.
  db.MustExec("PRAGMA wal_checkpoint(TRUNCATE)");

  store::ChannelRepo channels(db.db());
  store::RuleRepo rules(db.db());
  store::CertificateRepo certs(db.db(), nullptr);
  store::DeploymentTaskRepo tasks(db.db());
  store::AgentRepo agents(db.db());
  crypto::Cipher cipher = store::testing::TestCipher();
  notify::Dispatcher d(&channels, &rules, cipher, logging::New("error", "text"));
  notify::RepoStatus source{.Certs = &certs, .Tasks = &tasks, .Agents = &agents};
  d.SetStatusSource(source);
  const std::string key = notify::NewPullKey();
  store::NotificationChannel pull{.Name = "PRTG", .Type = "prtg",
                                  .ConfigEnc = *d.EncodeConfig({{"mode", "pull"}, {"pull_key", key}, {"domains", "true"}, {"agents", "true"}}),
                                  .Enabled = true};
  (void)channels.Create(db.ctx(), pull);

  // One read of the state and one document from it, alone: the cost that
  // pulls sharing a read share. The read follows a write to the
  // certificates, as after a renewal, and then an unchanged store, whose
  // state is kept and handed out again.
  {
    const int kRounds = bench::Size(20, 2);
    double changed_ms = 0, unchanged_ms = 0, doc_ms = 0;
    const notify::Config cfg{{"mode", "pull"}, {"domains", "true"}, {"agents", "true"}};
    for (int i = 0; i < kRounds; ++i) {
      db.MustExec("UPDATE certificates SET status = status WHERE id = 'c1'");
      auto t0 = std::chrono::steady_clock::now();
      auto changed = source.Shared(db.ctx());
      auto t1 = std::chrono::steady_clock::now();
      auto st = source.Shared(db.ctx());
      auto t2 = std::chrono::steady_clock::now();
      if (!changed || !st) return 1;
      std::string doc = notify::asciiJSON(notify::summarize(**st, cfg, base::RealClock::Get().Now()).advancedPayload(cfg));
      auto t3 = std::chrono::steady_clock::now();
      changed_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
      unchanged_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
      doc_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    std::printf("figure prtg_state_read_after_change: %.2f ms\n", changed_ms / kRounds);
    std::printf("figure prtg_state_read_unchanged: %.2f ms\n", unchanged_ms / kRounds);
    std::printf("figure prtg_document: %.2f ms\n", doc_ms / kRounds);
  }

  httpd::Runtime runtime(httpd::RuntimeOptions{.IOThreads = 2, .Workers = 8});
  httpd::Router router;
  router.Handle("GET /prtg/{key}", [&](httpd::Request& r, httpd::Response& w) {
    auto [body, found] = d.PullStatus(r.Context(), r.PathValue("key"));
    if (!found) return httpd::NotFound(w);
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.Write(body);
  });
  router.Handle("POST /push", [](httpd::Request& r, httpd::Response& w) {
    (void)r.ReadAllBody();
    w.Write(R"({"status":"Ok","Matching Sensors":"1"})");
  });
  auto server = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router.AsHandler(), .Runtime = &runtime});
  if (!server) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->Port());

  std::string out = RunWrk(base + "/prtg/" + key);
  double rps = RequestsPerSecond(out);
  std::printf("figure prtg_pull_requests: %.0f per s\n", rps);
  std::printf("figure prtg_pull_p50: %.2f ms\n", Percentile(out, "50"));
  const double p99 = Percentile(out, "99");
  std::printf("figure prtg_pull_p99: %.2f ms\n", p99);
  std::printf("figure prtg_pull_p99_goal: 50 ms\n");
  std::printf("ratio prtg_pull_p99_vs_goal_50ms: %.2f\n", p99 / 50);

  store::NotificationChannel push{.Name = "push", .Type = "prtg",
                                  .ConfigEnc = *d.EncodeConfig({{"url", base + "/push"}, {"sensor", "advanced"}, {"domains", "true"}}),
                                  .Enabled = true};
  auto t0 = std::chrono::steady_clock::now();
  auto r = d.SendTest(db.ctx(), push);
  double push_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("figure prtg_push_one: %.2f ms%s\n", push_ms, r ? "" : " (failed)");
  d.Stop();
  return 0;
}
