// The agent pages' server side over a store of 1,000 agents, each with a
// discovery report of about 100 KB, 10,000 certificates and 30,000
// deployment tasks: GET /agents as an administrator and as a viewer, the
// whole page written, on its first request (cold) and again (warm), with a
// search and with a service filter, and GET /agents/{id} of an agent whose
// report lists 2,000 applications. The warm list runs as many statements for
// 10 agents as for 1,000 (a second store of 10 agents). Each request runs through
// the handler into a test exchange; medians of several runs. Prints
// "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines; a ratio is the
// figure divided by its goal, so below 1 meets it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/context.h"
#include "base/file.h"
#include "discover/report.h"
#include "httpd/exchange_testing.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/deployment_task_repo.h"
#include "web/agents/agentpages_testing.h"
#include "store/repos.h"
#include "web/server.h"
#include "web/testing.h"
#include "../bench_db.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane {
namespace {

constexpr int kAgents = 1000;
const int kRuns = bench::Size(7, 1);
// The agents given a report (all of them; a few in the small run).
const int kReports = bench::Size(kAgents, 20);

using bench::Must;

double Millis(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double MedianMillis(const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; i++) ms.push_back(Millis(fn));
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

// A report of n applications of the usual kinds, with certificates and suggestions.
std::string Report(int agent, int n) {
  static const char* kKinds[] = {"nginx", "apache", "iis", "haproxy", "tomcat", "postfix", "tlsport"};
  discover::Report r{.ScannedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(agent),
                     .Platform = agent % 3 == 0 ? "windows-amd64" : "linux-amd64"};
  for (int i = 0; i < n; i++) {
    std::string host = fmt::format("site-{:04d}-{:03d}.shop.example.org", agent, i);
    discover::App app{.Kind = kKinds[(agent + i) % 7],
                      .Name = fmt::format("site {}", i),
                      .Source = fmt::format("/etc/server/sites-enabled/site-{:03d}.conf", i),
                      .Hosts = {host, "www." + host},
                      .Listen = {"0.0.0.0:443", "[::]:443"},
                      .TLS = true,
                      .CertFile = fmt::format("/etc/ssl/certs/site-{:03d}.pem", i),
                      .KeyFile = fmt::format("/etc/ssl/private/site-{:03d}.key", i),
                      .Thumbprint = fmt::format("{:040X}", static_cast<unsigned>(agent * 7919 + i))};
    app.Cert = discover::Cert{.Subject = "CN=" + host, .DNSNames = {host, "www." + host},
                              .Issuer = "CN=Example Issuing CA 7, O=Example",
                              .NotAfter = std::chrono::sys_days{std::chrono::year{2026} / 9 / 1}};
    app.Suggest = discover::Suggestion{.Type = "nginx", .Config = {{"cert_path", "/etc/ssl/{name}.pem"},
                                                                  {"key_path", "/etc/ssl/{name}.key"}}};
    r.Apps.push_back(std::move(app));
  }
  return discover::EncodeReport(r);
}

// n agents (numbers and names from the bench itself), the reports of the
// first of them, certs certificates and three tasks per certificate.
void Fill(store::DB& db, const base::Context& ctx, store::AgentRepo& agents, int n, int certs) {
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF").has_value(), "pragma");
  Must(db.Exec(ctx,
               "INSERT INTO agents (id, number, name, hostname, status, capabilities, version, platform, os_name, "
               "remote_addr, addresses, last_seen_at, created_at) "
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(n) + ") "
               "SELECT printf('agent%04d', i), i + 1, '', printf('host-%04d.example.org', i), "
               "CASE WHEN i % 7 = 0 THEN 'offline' ELSE 'online' END, 'nginx,file,restart,scan,update', "
               "CASE WHEN i % 5 = 0 THEN 'v1.0.0' ELSE 'v1.2.3' END, "
               "CASE WHEN i % 3 = 0 THEN 'windows-amd64' ELSE 'linux-amd64' END, "
               "CASE WHEN i % 3 = 0 THEN 'Windows Server 2022' ELSE 'Debian GNU/Linux 12' END, "
               "printf('10.1.%d.%d', i / 250, i % 250), printf('10.1.%d.%d', i / 250, i % 250), "
               "'2026-03-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n")
           .has_value(),
       "agents");
  for (int i = 0; i < std::min(n, kReports); i++) {
    // About 100 KB each; the first agent's report has 2,000 applications.
    Must(agents.SetInventory(ctx, fmt::format("agent{:04d}", i), Report(i, i == 0 ? 2000 : 95)).has_value(),
         "inventory");
  }
  Must(db.Exec(ctx,
               "INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, source, created_at, "
               "updated_at) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                   std::to_string(certs) + ") SELECT printf('cert%06d', i), printf('site-%04d-%03d.shop.example.org', i % 1000, i / 1000), '', "
               "'active', 'ec256', 'http-01', 'acme', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n")
           .has_value(),
       "certificates");
  Must(db.Exec(ctx,
               "INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id, run_on_server, sort_order, "
               "created_at, last_deploy_error) "
               "SELECT c.id || '-' || k.k, c.id, 'nginx', '{}', "
               "printf('agent%04d', (CAST(substr(c.id, 5) AS INTEGER) + k.k) % " + std::to_string(n) + "), 0, k.k, "
               "'2026-01-01T00:00:00Z', CASE WHEN k.k = 2 THEN 'permission denied' ELSE '' END "
               "FROM certificates c, (SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2) k")
           .has_value(),
       "tasks");
}

struct Answer {
  int Status = 0;
  std::size_t Bytes = 0;
};

// A store of n agents and a server over it.
struct Fleet {
  Fleet(const base::Context& ctx, const std::filesystem::path& file, int n, int certs = 10000)
      : db(bench::MigratedDB(ctx, file)), repos(db) {
    Fill(db, ctx, repos.agents, n, certs);
    Must(db.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
    Restart();
  }

  // A new server over the same store: nothing kept between requests yet.
  void Restart() {
    server.reset();
    web::ServerOptions o;
    o.UseRepos(repos);
    o.httpAddr = ":8443";
    server = web::NewServer(std::move(o));
  }

  // One request through the list or the detail handler, signed in with role.
  Answer Get(const base::Context& ctx, std::string_view role, const std::string& target, bool detail) {
    if (!detail) return Serve(ctx, role, target, "", &web::AgentPages::handleAgentsPage);
    return Serve(ctx, role, target, target.substr(target.rfind('/') + 1), &web::AgentPages::handleAgentDetail);
  }
  // One answer of the detail page's certificate pickers for the agent.
  Answer Options(const base::Context& ctx, const std::string& agent, std::string_view query) {
    return Serve(ctx, "operator", "/agents/" + agent + "/certificates/options?" + std::string(query), agent,
                 &web::AgentPages::handleAgentCertOptions);
  }
  Answer Serve(const base::Context& ctx, std::string_view role, const std::string& target, const std::string& id,
               void (web::AgentPages::*handler)(httpd::Request&, httpd::Response&)) {
    const base::Context user_ctx = web::testing::AsUser(ctx, "otto", std::string(role));
    httpd::TestExchange ex({.Target = target});
    ex.Req().SetContext(user_ctx);
    if (!id.empty()) ex.Req().SetPathValue("id", id);
    ex.Serve([&](httpd::Request& r, httpd::Response& w) { (server->agentPages().*handler)(r, w); });
    Must(ex.Wait(std::chrono::seconds(60)), "answer");
    return Answer{ex.Status(), ex.Body().size()};
  }

  // The statements of one warm list request.
  std::size_t WarmStatements(const base::Context& ctx, std::string_view role) {
    Must(Get(ctx, role, "/agents", false).Status == 200, "list status");
    std::size_t statements = 0;
    db.TraceForTest([&](std::string_view) { statements++; });
    Must(Get(ctx, role, "/agents", false).Status == 200, "list status");
    db.TraceForTest(nullptr);
    return statements;
  }

  store::DB db;
  store::Repos repos;
  std::unique_ptr<web::Server> server;
};

// The cold list alone, five times on a new server each, after a pause in
// which a profiler can attach to the process it names.
int ColdOnly(const base::Context& ctx, Fleet& fleet) {
  fmt::print(stderr, "agentpages bench: cold lists in 3 s from pid {}\n", getpid());
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<double> ms;
  for (int i = 0; i < 5; i++) {
    fleet.Restart();
    ms.push_back(Millis([&] { Must(fleet.Get(ctx, "admin", "/agents", false).Status == 200, "list status"); }));
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("figure agentpages_list_admin_cold_time: {:.1f} ms\n", ms[ms.size() / 2]);
  return 0;
}

// The detail page of the agent with 2,000 applications, 50 times, for
// profiling it.
int DetailOnly(const base::Context& ctx, Fleet& fleet) {
  std::vector<double> ms;
  for (int i = 0; i < 50; i++) {
    ms.push_back(Millis([&] { Must(fleet.Get(ctx, "operator", "/agents/agent0000", true).Status == 200, "detail status"); }));
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("figure agentpages_detail_time: {:.1f} ms\n", ms[ms.size() / 2]);
  return 0;
}

int Run(std::string_view only) {
  const auto ctx = base::Context::Background();
  auto dir = ::quorvane::bench::TempDir("agentpages-bench");
  Fleet fleet(ctx, dir.Path() / "quorvane.db", kAgents);
  if (only == "cold") return ColdOnly(ctx, fleet);
  if (only == "detail") return DetailOnly(ctx, fleet);
  Fleet few(ctx, dir.Path() / "few.db", 10);
  // The same first agent with a tenth of the certificates: the detail page
  // grows with applications plus certificates, not their product.
  Fleet few_certs(ctx, dir.Path() / "few-certs.db", 10, 1000);

  for (std::string_view role : {"admin", "viewer"}) {
    Answer list{};
    fleet.Restart();
    double cold = Millis([&] { list = fleet.Get(ctx, role, "/agents", false); });
    Must(list.Status == 200, "list status");
    double warm = MedianMillis([&] { list = fleet.Get(ctx, role, "/agents", false); });
    const std::size_t statements = fleet.WarmStatements(ctx, role);
    const std::size_t statements_10 = few.WarmStatements(ctx, role);
    fmt::print("figure agentpages_list_{}_cold_time: {:.1f} ms\n", role, cold);
    fmt::print("ratio agentpages_list_{}_cold_vs_goal_2s: {:.2f}\n", role, cold / 2000);
    fmt::print("figure agentpages_list_{}_warm_time: {:.1f} ms\n", role, warm);
    fmt::print("ratio agentpages_list_{}_warm_vs_goal_100ms: {:.2f}\n", role, warm / 100);
    fmt::print("figure agentpages_list_{}_bytes: {} B\n", role, list.Bytes);
    fmt::print("figure agentpages_list_{}_statements: {} statements\n", role, statements);
    fmt::print("figure agentpages_list_{}_statements_10_agents: {} statements\n", role, statements_10);
    fmt::print("ratio agentpages_list_{}_statements_1000_vs_10_agents: {:.2f}\n", role,
               static_cast<double>(statements) / static_cast<double>(std::max<std::size_t>(statements_10, 1)));
  }
  double search = MedianMillis([&] { Must(fleet.Get(ctx, "operator", "/agents?q=host-00", false).Status == 200, "search"); });
  double facet =
      MedianMillis([&] { Must(fleet.Get(ctx, "operator", "/agents?svc=haproxy&os=linux", false).Status == 200, "facet"); });
  Answer detail{};
  double detail_ms = MedianMillis([&] { detail = fleet.Get(ctx, "operator", "/agents/agent0000", true); });
  if (detail.Status != 200) std::fprintf(stderr, "detail answered %d\n", detail.Status);
  Must(detail.Status == 200, "detail status");
  const Answer detail_1000 = few_certs.Get(ctx, "operator", "/agents/agent0000", true);
  Must(detail_1000.Status == 200, "detail status, 1,000 certificates");
  // A picker opened (the first entries) and typed into: a name that
  // matches ten certificates, and one that matches none, so every name is
  // searched.
  Answer opened{};
  double opened_ms = MedianMillis([&] { opened = fleet.Options(ctx, "agent0000", "list="); });
  Must(opened.Status == 200, "options status");
  Answer typed{};
  double typed_ms = MedianMillis([&] { typed = fleet.Options(ctx, "agent0000", "list=&q=site-0042-"); });
  Must(typed.Status == 200, "options status, typed");
  double none_ms = MedianMillis([&] { Must(fleet.Options(ctx, "agent0000", "list=all&q=nowhere").Status == 200, "none"); });

  fmt::print("figure agentpages_list_search_time: {:.1f} ms\n", search);
  fmt::print("figure agentpages_list_facet_time: {:.1f} ms\n", facet);
  fmt::print("figure agentpages_detail_time: {:.1f} ms\n", detail_ms);
  fmt::print("figure agentpages_detail_bytes: {} B\n", detail.Bytes);
  fmt::print("ratio agentpages_detail_vs_goal_150ms: {:.2f}\n", detail_ms / 150);
  fmt::print("ratio agentpages_detail_vs_goal_50ms: {:.2f}\n", detail_ms / 50);
  fmt::print("figure agentpages_detail_bytes_1000_certificates: {} B\n", detail_1000.Bytes);
  const double growth = static_cast<double>(detail.Bytes) / static_cast<double>(std::max<std::size_t>(detail_1000.Bytes, 1));
  fmt::print("figure agentpages_detail_bytes_10000_vs_1000_certificates: {:.2f} times\n", growth);
  fmt::print("ratio agentpages_detail_bytes_growth_vs_goal_1_5: {:.2f}\n", growth / 1.5);
  fmt::print("figure agentpages_cert_options_opened_time: {:.2f} ms\n", opened_ms);
  fmt::print("figure agentpages_cert_options_opened_bytes: {} B\n", opened.Bytes);
  fmt::print("figure agentpages_cert_options_typed_time: {:.2f} ms\n", typed_ms);
  fmt::print("figure agentpages_cert_options_typed_bytes: {} B\n", typed.Bytes);
  fmt::print("figure agentpages_cert_options_no_match_time: {:.2f} ms\n", none_ms);
  return 0;
}

}  // namespace
}  // namespace quorvane

// "cold": the cold list alone; "detail": the detail page alone (for
// profiling them).
int main(int argc, char** argv) { return quorvane::Run(argc > 1 ? std::string_view(argv[1]) : std::string_view()); }
