// The dashboard over a store of 10,000 certificates, 20,000 deployment
// tasks and 1,000 agents.
//
//   quorvane_dashboard_bench fill PATH   fills the database at PATH and
//                                        prints "token T" of an admin session
//   quorvane_dashboard_bench measure     in this process, through every
//                                        route and middleware: GET / (p50 and
//                                        p99 server time, bytes, statements)
//                                        and the header status of every page
//
// Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines; a ratio is
// the figure divided by its goal, so below 1 meets it.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "httpd/exchange_testing.h"
#include "httpd/router.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "store/repos.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"
#include "web/server.h"
#include "web/views/frame.h"
#include "../bench_db.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane {
namespace {

using bench::Must;

void Fill(store::DB& db, const base::Context& ctx) {
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF").has_value(), "pragma");
  Must(db.Exec(ctx,
               "INSERT INTO agents (id, number, name, hostname, capabilities, status) "
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1000) "
               "SELECT printf('agent%04d', i), i + 1, '', printf('host-%04d.example.org', i), 'nginx,file', "
               "CASE WHEN i % 4 = 0 THEN 'offline' ELSE 'online' END FROM n")
           .has_value(),
       "agents");
  // A retry delay on every certificate keeps the server's renewal pass,
  // which would otherwise start on a third of them, out of the figures.
  Must(db.Exec(ctx,
               "INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, "
               "account_email, source, created_at, updated_at, not_after, next_attempt_at) "
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000) "
               "SELECT printf('cert%06d', i), printf('host-%05d.shop.example.org', i), "
               "printf('www.host-%05d.shop.example.org', i), "
               "CASE WHEN i % 10 = 0 THEN 'error' WHEN i % 10 = 1 THEN 'pending' ELSE 'active' END, "
               "'ec256', 'http-01', 'https://acme.example.org/directory', 'ops@example.org', 'acme', "
               "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-01-01', printf('+%d minutes', i)), '2026-01-01T00:00:00Z', "
               "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', printf('+%d days', i % 90)), "
               "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+1 day') FROM n")
           .has_value(),
       "certificates");
  // Two tasks per certificate: one on an agent, one on the server; every
  // seventh agent task failed, every fifth server task never ran. Empty
  // configurations leave the server's start nothing to seal.
  Must(db.Exec(ctx,
               "INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id, run_on_server, sort_order, "
               "created_at, last_deploy_at, last_deploy_error) "
               "SELECT c.id || '-' || k.k, c.id, CASE k.k WHEN 0 THEN 'nginx' ELSE 'file' END, '', "
               "CASE k.k WHEN 0 THEN printf('agent%04d', CAST(substr(c.id, 5) AS INTEGER) % 1000) END, k.k, k.k, "
               "'2026-01-01T00:00:00Z', "
               "CASE WHEN k.k = 1 AND CAST(substr(c.id, 5) AS INTEGER) % 5 = 0 THEN NULL ELSE '2026-02-01T00:00:00Z' END, "
               "CASE WHEN k.k = 0 AND CAST(substr(c.id, 5) AS INTEGER) % 7 = 0 THEN 'connection refused' ELSE '' END "
               "FROM certificates c, (SELECT 0 AS k UNION ALL SELECT 1) k")
           .has_value(),
       "tasks");
  Must(db.Exec(ctx, "PRAGMA synchronous = FULL").has_value(), "pragma");
}

double Percentile(std::vector<double> ms, double p) {
  std::sort(ms.begin(), ms.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[at];
}

int FillMain(const char* path) {
  const auto ctx = base::Context::Background();
  auto db = bench::MigratedDB(ctx, path);
  Fill(db, ctx);
  store::SessionRepo sessions(db);
  auto made = sessions.Create(ctx, "admin", "admin", std::chrono::hours(2));
  Must(made.has_value(), "session");
  std::string_view token = made->Token.View();
  std::printf("token %.*s\n", static_cast<int>(token.size()), token.data());
  return 0;
}

int MeasureMain() {
  const auto ctx = base::Context::Background();
  auto dir = ::quorvane::bench::TempDir("dashboard-bench");
  auto db = bench::MigratedDB(ctx, dir.Path() / "quorvane.db");
  Fill(db, ctx);

  store::Repos repos(db);
  store::CertificateRepo& certs = repos.certs;
  store::SessionRepo& sessions = repos.sessions;
  web::ServerOptions o;
  o.UseRepos(repos);
  o.httpAddr = ":8443";
  o.auth = web::AuthConfig{.LocalAdminUser = "admin", .SessionTTL = std::chrono::hours(12)};
  std::unique_ptr<web::Server> server = web::NewServer(std::move(o));
  httpd::Router router;
  server->UIRoutes(router);
  httpd::Handler handler = [&router](httpd::Request& r, httpd::Response& w) { router.Serve(r, w); };
  auto session = sessions.Create(ctx, "admin", "admin", std::chrono::hours(2));
  Must(session.has_value(), "session");
  const std::string cookie = "quorvane_session=" + std::string(session->Token.View()) + "; dorvik_lang=en";

  std::size_t statements = 0;
  std::size_t bytes = 0;
  std::vector<double> page_ms;
  const int kRuns = bench::Size(21, 2);
  for (int i = 0; i < kRuns; i++) {
    httpd::TestRequest req{.Target = "/"};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", cookie);
    std::size_t seen = 0;
    db.TraceForTest([&](std::string_view) { seen++; });
    auto start = std::chrono::steady_clock::now();
    httpd::TestResult got = httpd::ServeForTest(handler, std::move(req));
    page_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    db.TraceForTest(nullptr);
    Must(got.Status == 200, "GET /");
    statements = seen;
    bytes = got.Body.size();
  }

  // The two large reads of a request, on their own: every certificate (the
  // columns the page shows) and every task row.
  std::vector<double> read_ms;
  for (int i = 0, n = bench::Size(7, 1); i < n; i++) {
    auto start = std::chrono::steady_clock::now();
    std::size_t rows = 0;
    Must(certs.EachShown(ctx, [&](const store::Certificate&) -> Result<void> {
                 rows++;
                 return Ok();
               }).has_value(),
         "certificates");
    auto listed = repos.tasks.ListWithoutConfig(ctx);
    Must(listed.has_value() && rows > 0, "tasks");
    read_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }

  // Every full page reads the header status; the frame's user carries it.
  std::vector<double> header_ms;
  for (int i = 0, n = bench::Size(101, 3); i < n; i++) {
    auto start = std::chrono::steady_clock::now();
    web::views::User user = server->ViewUserForTest("admin", "admin", "csrf");
    Must(!user.Username.empty(), "frame user");
    header_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }

  const double p50 = Percentile(page_ms, 0.5);
  const double header = Percentile(header_ms, 0.5);
  fmt::print("figure dashboard_inprocess_p50: {:.1f} ms\n", p50);
  fmt::print("ratio dashboard_inprocess_p50_vs_goal_300ms: {:.2f}\n", p50 / 300);
  fmt::print("figure dashboard_inprocess_p99: {:.1f} ms\n", Percentile(page_ms, 0.99));
  fmt::print("figure dashboard_store_reads: {:.1f} ms\n", Percentile(read_ms, 0.5));
  fmt::print("figure dashboard_page_bytes: {} B\n", bytes);
  fmt::print("figure dashboard_statements: {} statements\n", statements);
  fmt::print("figure dashboard_header_status: {:.3f} ms\n", header);
  fmt::print("ratio dashboard_header_status_vs_goal_2ms: {:.3f}\n", header / 2);
  return 0;
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "fill") == 0) return quorvane::FillMain(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "measure") == 0) return quorvane::MeasureMain();
  std::fprintf(stderr, "usage: %s fill PATH | measure\n", argv[0]);
  return 2;
}
