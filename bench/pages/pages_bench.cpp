// The certificate pages' server side over a database of 10,000
// certificates (50 imported), 30,000 deployment tasks, 1,000 agents and 200
// projects: for GET /certificates the time of its data (queries and view
// models) and of its rendering, its bytes and its statements; the detail
// page of a certificate with 20 tasks and 500 history entries; the picker
// with 1,000 agents. Medians of several runs, each written into a counting
// sink. Then the whole list page over HTTP on loopback to curl, signed in,
// beside nginx serving the same bytes as a static file in the same run.
// Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines; a ratio
// is the figure divided by its goal (or by nginx's time), so below 1 meets it.
// Needs curl and nginx for the loopback figures. The floor is the same
// statements' texts stepped through the plain SQLite C API on a connection
// of its own, each column's value read once, so the list data's time splits
// into SQLite's and ours. QV_PAGES_BENCH_ONLY=data runs only the list data,
// 60 times, each time in milliseconds on its own line of stderr; =page only
// the whole page to curl, 20 times; =setup stops before the list data, so a
// profiler's figures of these can be told apart from the set-up's. QV_PAGES_BENCH_LIST_FILE
// names a file that gets the rendered list, to compare two builds' bytes.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "html/writer.h"
#include "httpd/exchange_testing.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/deployment_task_repo.h"
#include "store/dns_credential_repo.h"
#include "store/history_repo.h"
#include "store/project_repo.h"
#include "store/repos.h"
#include "store/session_repo.h"
#include "web/certs/certpages_testing.h"
#include "web/server.h"
#include "web/views/cert_pages.h"
#include "web/views/frame.h"
#include "../bench_db.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane {
namespace {

class stringSink final : public html::Sink {
 public:
  Result<void> Write(std::string_view data) override {
    text.append(data);
    return {};
  }
  std::string text;
};

class countingSink final : public html::Sink {
 public:
  Result<void> Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

// The median time of fn; before runs ahead of each timed call, untimed.
double MedianMillis(int runs, const std::function<void()>& fn, const std::function<void()>& before = {}) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    if (before) before();
    auto start = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

struct fetched {
  double Millis = 0;
  double FirstByteMillis = 0;
  std::size_t Bytes = 0;
};

// GET url with curl into file, median of runs: curl's own total time and its
// time to the first byte of the answer, and the body's size (the last
// run's). A status other than 200 stops the bench.
fetched MedianFetch(int runs, const std::string& url, const std::string& cookie, const std::string& file) {
  std::vector<double> ms, first;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; i++) {
    std::string cmd = "curl -sS --noproxy '*' -o '" + file +
                      "' -w '%{http_code} %{size_download} %{time_total} %{time_starttransfer}'" +
                      (cookie.empty() ? "" : " -H 'Cookie: " + cookie + "'") + " '" + url + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    std::array<char, 256> line{};
    if (!p || std::fgets(line.data(), line.size(), p.get()) == nullptr) {
      std::fprintf(stderr, "pages bench: curl %s gave nothing\n", url.c_str());
      std::exit(1);
    }
    int status = 0;
    double size = 0, seconds = 0, first_byte = 0;
    if (std::sscanf(line.data(), "%d %lf %lf %lf", &status, &size, &seconds, &first_byte) != 4 || status != 200) {
      std::fprintf(stderr, "pages bench: curl %s: %s\n", url.c_str(), line.data());
      std::exit(1);
    }
    ms.push_back(seconds * 1000);
    first.push_back(first_byte * 1000);
    bytes = static_cast<std::size_t>(size);
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  std::nth_element(first.begin(), first.begin() + first.size() / 2, first.end());
  return {.Millis = ms[ms.size() / 2], .FirstByteMillis = first[first.size() / 2], .Bytes = bytes};
}

using bench::Must;

// The work SQLite itself does for sqls on its own connection to path: each
// statement prepared, stepped to its end and every column's value read once
// in the cheapest form (text and its length, or the integer); unbound
// parameters stay NULL. Returns the bytes read, so none of it is skipped.
std::size_t StepPlain(sqlite3* conn, const std::vector<std::string>& sqls) {
  std::size_t bytes = 0;
  for (const std::string& sql : sqls) {
    sqlite3_stmt* st = nullptr;
    Must(sqlite3_prepare_v2(conn, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) == SQLITE_OK,
         "floor prepare");
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int columns = sqlite3_column_count(st);
      for (int i = 0; i < columns; i++) {
        if (sqlite3_column_type(st, i) == SQLITE_INTEGER) {
          bytes += static_cast<std::size_t>(sqlite3_column_int64(st, i) & 1);
        } else if (sqlite3_column_text(st, i) != nullptr) {
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
        }
      }
    }
    Must(rc == SQLITE_DONE, "floor step");
    sqlite3_finalize(st);
  }
  return bytes;
}

std::string_view OnlyMode() {
  const char* v = std::getenv("QV_PAGES_BENCH_ONLY");
  return v == nullptr ? std::string_view() : std::string_view(v);
}

void Fill(store::DB& db, const base::Context& ctx) {
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF").has_value(), "pragma");
  Must(db.Exec(ctx,
               "INSERT INTO agents (id, number, name, hostname, capabilities) "
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1000) "
               "SELECT printf('agent%04d', i), i + 1, '', printf('host-%04d.example.org', i), "
               "CASE i % 3 WHEN 0 THEN 'nginx,file' WHEN 1 THEN 'iis,certstore' ELSE 'file,http01-webroot' END FROM n")
           .has_value(),
       "agents");
  Must(db.Exec(ctx,
               "INSERT INTO projects (id, name, created_at) "
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 200) "
               "SELECT printf('project%03d', i), printf('Project %03d', i), '2026-01-01T00:00:00Z' FROM n")
           .has_value(),
       "projects");
  Must(db.Exec(ctx,
               "INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, "
               "account_email, source, created_at, updated_at, project_id, not_after, last_error) "
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000) "
               "SELECT printf('cert%06d', i), printf('host-%05d.shop.example.org', i), "
               "printf('www.host-%05d.shop.example.org', i), CASE WHEN i % 10 = 0 THEN 'error' ELSE 'active' END, "
               "'ec256', CASE WHEN i % 2 = 0 THEN 'dns-01' ELSE 'http-01' END, "
               "'https://acme-v02.api.letsencrypt.org/directory', 'ops@example.org', "
               "CASE WHEN i < 50 THEN 'imported' ELSE 'acme' END, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
               "CASE WHEN i % 5 = 0 THEN NULL ELSE printf('project%03d', i % 200) END, "
               "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-03-01', printf('+%d days', i % 90)), "
               "CASE WHEN i % 10 = 0 THEN 'order failed: rate limited' ELSE '' END FROM n")
           .has_value(),
       "certificates");
  // Three tasks per certificate on agents, the first certificate 20.
  Must(db.Exec(ctx,
               "INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id, run_on_server, sort_order, "
               "created_at, last_deploy_at, last_deploy_error) "
               "SELECT c.id || '-' || k.k, c.id, CASE k.k WHEN 0 THEN 'nginx' ELSE 'file' END, '{}', "
               "printf('agent%04d', (CAST(substr(c.id, 5) AS INTEGER) + k.k) % 1000), 0, k.k, "
               "'2026-01-01T00:00:00Z', '2026-02-01T00:00:00Z', CASE WHEN k.k = 2 THEN 'permission denied' ELSE '' END "
               "FROM certificates c, (SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2) k "
               "WHERE c.id != 'cert000100'")
           .has_value(),
       "tasks");
  Must(db.Exec(ctx,
               "INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id, run_on_server, sort_order, "
               "created_at) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 20) "
               "SELECT printf('detail-%02d', i), 'cert000100', CASE WHEN i % 4 = 0 THEN 'exchange' ELSE 'file' END, "
               "'{}', printf('agent%04d', i), 0, i, '2026-01-01T00:00:00Z' FROM n")
           .has_value(),
       "detail tasks");
  Must(db.Exec(ctx,
               "INSERT INTO cert_history (id, certificate_id, event, detail, created_at) "
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 500) "
               "SELECT printf('h%04d', i), 'cert000100', 'renewed', 'renewed through ACME', "
               "strftime('%Y-%m-%dT%H:%M:%SZ', '2025-01-01', printf('+%d hours', i)) FROM n")
           .has_value(),
       "history");
}

int Run() {
  const auto ctx = base::Context::Background();
  auto dir = ::quorvane::bench::TempDir("pages-bench");
  auto db = bench::MigratedDB(ctx, dir.Path() / "quorvane.db");
  Fill(db, ctx);

  store::Repos repos(db);
  store::CertificateRepo& certs = repos.certs;
  store::SessionRepo& sessions = repos.sessions;
  web::ServerOptions o;
  o.UseRepos(repos);
  o.httpAddr = ":8443";
  std::unique_ptr<web::Server> server = web::NewServer(std::move(o));
  web::views::User user = server->ViewUserForTest("otto", "operator", "csrf");
  web::CertPages& pages = server->certPages();
  const int kRuns = bench::Size(7, 1);

  // The list: data, then rendering of the same data.
  std::vector<web::views::ProjectGroup> groups;
  std::vector<web::views::ProjectOption> options;
  std::size_t statements = 0;
  std::vector<std::string> list_sqls;
  db.TraceForTest([&](std::string_view sql) {
    statements++;
    if (list_sqls.size() < statements) list_sqls.emplace_back(sql);
  });
  if (OnlyMode() == "setup") return 0;
  if (OnlyMode() == "data") {
    for (int i = 0; i < 60; i++) {
      groups.clear();
      auto t0 = std::chrono::steady_clock::now();
      groups = pages.certificateGroups(ctx, pages.projectOptions(ctx)).value();
      fmt::print(stderr, "{:.2f}\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return 0;
  }
  // The last run's rows are freed before the clock starts: a handler frees
  // them after the page is sent.
  double list_data = MedianMillis(
      kRuns, [&] { groups = pages.certificateGroups(ctx, pages.projectOptions(ctx)).value(); },
      [&] {
        statements = 0;
        groups.clear();
      });
  db.TraceForTest(nullptr);
  sqlite3* plain = nullptr;
  Must(sqlite3_open_v2((dir.Path() / "quorvane.db").c_str(), &plain, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                       nullptr) == SQLITE_OK,
       "floor open");
  std::size_t floor_bytes = 0;
  double list_floor = MedianMillis(kRuns, [&] { floor_bytes = StepPlain(plain, list_sqls); });
  sqlite3_close(plain);
  Must(floor_bytes > 0, "floor read");
  std::size_t list_bytes = 0;
  double list_render = MedianMillis(kRuns, [&] {
    base::LocalTimeMemo local_times;  // as the server's page writer has
    countingSink sink;
    html::Writer w(sink, ctx);
    web::views::CertificatesPage(ctx, base::RealClock::Get(), user, {.Groups = groups, .Projects = options})(w);
    Must(w.Finish().has_value(), "list render");
    list_bytes = sink.bytes;
  });
  if (const char* keep = std::getenv("QV_PAGES_BENCH_LIST_FILE"); keep != nullptr && *keep != '\0') {
    base::LocalTimeMemo local_times;
    stringSink sink;
    html::Writer w(sink, ctx);
    web::views::CertificatesPage(ctx, base::RealClock::Get(), user, {.Groups = groups, .Projects = options})(w);
    Must(w.Finish().has_value(), "list render");
    Must(base::WriteFileAtomic(keep, sink.text, base::FileMode::OwnerOnly).has_value(), "list file");
  }

  // The detail page of the certificate with 20 tasks and 500 history rows.
  store::Certificate detail_cert = certs.Get(ctx, "cert000100").value();
  httpd::TestExchange ex({.Target = "/certificates/cert000100"});
  web::views::CertDetail detail;
  double detail_data = MedianMillis(kRuns, [&] { detail = pages.certDetail(ex.Req(), detail_cert, true); });
  std::size_t detail_bytes = 0;
  double detail_render = MedianMillis(kRuns, [&] {
    countingSink sink;
    html::Writer w(sink, ctx);
    web::views::CertificateDetailPage(ctx, base::RealClock::Get(), detail, user)(w);
    Must(w.Finish().has_value(), "detail render");
    detail_bytes = sink.bytes;
  });

  // The picker with every agent offered.
  std::optional<web::views::DeployPickerData> picker;
  web::DeployTasks& tasks = server->deployTasks();
  double picker_data =
      MedianMillis(kRuns, [&] { picker = tasks.deployPickerData(ctx, "cert000100", std::nullopt, ""); });
  std::size_t picker_bytes = 0;
  double picker_render = MedianMillis(kRuns, [&] {
    countingSink sink;
    html::Writer w(sink, ctx);
    web::views::DeployPickerPage(ctx, *picker, user)(w);
    Must(w.Finish().has_value(), "picker render");
    picker_bytes = sink.bytes;
  });

  // The whole list page to a loopback client, signed in as an operator,
  // then nginx serving the bytes it got.
  const int kFetches = OnlyMode() == "page" ? 20 : bench::Size(5, 1);
  auto session = sessions.Create(ctx, "otto", "operator", std::chrono::hours(1));
  Must(session.has_value(), "session");
  httpd::Runtime runtime;
  httpd::Router router;
  server->PublicRoutes(router);
  server->UIRoutes(router);
  auto listener = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router.AsHandler(), .Runtime = &runtime});
  Must(listener.has_value(), "listen");
  const std::string page_file = (dir.Path() / "certificates.html").string();
  fetched page = MedianFetch(kFetches, "http://127.0.0.1:" + std::to_string((*listener)->Port()) + "/certificates",
                             "quorvane_session=" + std::string(session->Token.View()), page_file);
  if (OnlyMode() == "page") return 0;
  auto page_bytes = base::ReadFile(page_file, std::size_t{1} << 30);
  Must(page_bytes.has_value() && page_bytes->size() == page.Bytes, "read the fetched page");
  std::filesystem::create_directories(dir.Path() / "pki");
  auto pki = httpd::TestPKI::Make(dir.Path() / "pki");
  Must(pki.has_value(), "test PKI");
  auto nginx = peers::Nginx::Start(
      {.CertFile = pki->ServerCertA, .KeyFile = pki->ServerKeyA, .ServeFiles = true, .AccessLog = false});
  Must(nginx.has_value(), "nginx");
  Must((*nginx)->WriteWebFile("certificates.html", *page_bytes).has_value(), "nginx file");
  page_bytes->clear();
  fetched nginx_page =
      MedianFetch(kFetches, "http://127.0.0.1:" + std::to_string((*nginx)->HTTPPort()) + "/certificates.html", "",
                  (dir.Path() / "nginx.html").string());
  Must(nginx_page.Bytes == page.Bytes, "nginx serves the same bytes");

  fmt::print("figure pages_list_data_time: {:.1f} ms\n", list_data);
  fmt::print("figure pages_list_sqlite_floor_time: {:.1f} ms\n", list_floor);
  fmt::print("ratio pages_list_data_vs_sqlite_floor: {:.2f}\n", list_data / list_floor);
  fmt::print("figure pages_list_render_time: {:.1f} ms\n", list_render);
  fmt::print("figure pages_list_bytes: {} B\n", list_bytes);
  fmt::print("figure pages_list_statements: {} statements\n", statements);
  fmt::print("ratio pages_list_data_vs_goal_50ms: {:.2f}\n", list_data / 50);
  fmt::print("figure pages_list_loopback_time: {:.1f} ms\n", page.Millis);
  fmt::print("figure pages_list_loopback_first_byte: {:.1f} ms\n", page.FirstByteMillis);
  fmt::print("figure pages_list_loopback_bytes: {} B\n", page.Bytes);
  fmt::print("ratio pages_list_loopback_vs_goal_250ms: {:.2f}\n", page.Millis / 250);
  fmt::print("figure pages_list_nginx_time: {:.1f} ms\n", nginx_page.Millis);
  fmt::print("ratio pages_list_loopback_vs_nginx: {:.2f}\n", page.Millis / nginx_page.Millis);
  fmt::print("figure pages_detail_time: {:.2f} ms\n", detail_data + detail_render);
  fmt::print("figure pages_detail_bytes: {} B\n", detail_bytes);
  fmt::print("ratio pages_detail_vs_goal_20ms: {:.2f}\n", (detail_data + detail_render) / 20);
  fmt::print("figure pages_picker_time: {:.2f} ms\n", picker_data + picker_render);
  fmt::print("figure pages_picker_bytes: {} B\n", picker_bytes);
  fmt::print("ratio pages_picker_vs_goal_20ms: {:.2f}\n", (picker_data + picker_render) / 20);
  return 0;
}

}  // namespace
}  // namespace quorvane

int main() { return quorvane::Run(); }
