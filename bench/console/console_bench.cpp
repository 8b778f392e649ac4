// The terminal console's cost per message and per tick.
//
//   quorvane_console_bench
//
// View of the Domains tab (laid out on the 120×40 grid the renderer draws)
// with 10,000 and with 100 certificates; the bytes an idle tick sends
// against a full redraw of the same 80×24 screen; and Overview of the
// server's console adapter over 10,000 certificates and 1,000 agents
// against bare COUNT(*) queries of the same two tables, whole and per
// status. Prints
// "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines; lower is better
// for every ratio.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "console.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/repo_util.h"
#include "tui/model_internal.h"
#include "tui/screen.h"
#include "../bench_db.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane {
namespace {

using bench::Must;

template <class F>
double MedianMillis(int runs, F&& f) {
  std::vector<double> ms;
  runs = bench::Size(runs, 3);
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
  return ms[ms.size() / 2];
}

tui::model DomainsOf(int n) {
  std::vector<tui::Certificate> certs;
  const auto now = base::RealClock::Get().Now();
  for (int i = 0; i < n; ++i) {
    tui::Certificate c;
    c.ID = fmt::format("cert{:06}", i);
    c.CommonName = fmt::format("host-{:05}.shop.example.org", i);
    c.Status = i % 10 == 0 ? "error" : i % 10 == 1 ? "pending" : "active";
    c.NotAfter = now + std::chrono::hours(24 * (i % 90));
    certs.push_back(std::move(c));
  }
  tui::model m;
  m.active = tui::tab::Domains;
  m.width = 120;
  m.height = 40;
  m.cursor = n / 2;
  m.certs = std::make_shared<const std::vector<tui::Certificate>>(std::move(certs));
  return m;
}

double ViewMillis(const tui::model& m) {
  return MedianMillis(51, [&] {
    auto grid = tui::Grid::Of(tui::View(m), m.width, m.height);
    Must(grid.Height() == m.height, "view");
  });
}

void Fill(store::DB& db, const base::Context& ctx) {
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF").has_value(), "pragma");
  Must(db.Exec(ctx,
               "INSERT INTO agents (id, number, name, hostname, capabilities, status) "
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1000) "
               "SELECT printf('agent%04d', i), i + 1, '', printf('host-%04d', i), 'file', "
               "CASE WHEN i % 4 = 0 THEN 'offline' ELSE 'online' END FROM n")
           .has_value(),
       "agents");
  Must(db.Exec(ctx,
               "INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, "
               "account_email, source, created_at, updated_at) "
               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000) "
               "SELECT printf('cert%06d', i), printf('host-%05d.example.org', i), '', "
               "CASE WHEN i % 10 = 0 THEN 'error' WHEN i % 10 = 1 THEN 'pending' ELSE 'active' END, "
               "'ec256', 'http-01', 'https://acme.example.org/directory', 'ops@example.org', 'acme', "
               "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n")
           .has_value(),
       "certificates");
}

}  // namespace
}  // namespace quorvane

int main() {
  using namespace quorvane;
  // View with 10,000 and 100 certificates.
  const double big = ViewMillis(DomainsOf(10000));
  const double small = ViewMillis(DomainsOf(100));
  std::printf("figure console_view_10k: %.2f ms\n", big);
  std::printf("figure console_view_100: %.3f ms\n", small);
  std::printf("ratio console_view_10k_vs_100: %.2f\n", big / small);
  std::printf("ratio console_view_10k_vs_goal_20ms: %.3f\n", big / 20.0);

  // An idle tick changes only the time in the status bar.
  {
    tui::model m;
    m.width = 80;
    m.height = 24;
    m.status = "10000 certificate(s)";
    m.webURL = "http://localhost:8080";
    m.lastRefresh = base::RealClock::Get().Now();
    tui::Renderer r;
    const std::string full = r.Frame(tui::Grid::Of(tui::View(m), 80, 24));
    m.lastRefresh += std::chrono::seconds(2);
    const std::string tick = r.Frame(tui::Grid::Of(tui::View(m), 80, 24));
    std::printf("figure console_full_redraw_bytes: %zu B\n", full.size());
    std::printf("figure console_idle_tick_bytes: %zu B\n", tick.size());
    std::printf("ratio console_idle_tick_bytes: %.3f\n", static_cast<double>(tick.size()) / static_cast<double>(full.size()));
  }

  // Overview against bare counts on the same database.
  {
    const auto ctx = base::Context::Background();
    auto dir = ::quorvane::bench::TempDir("console-bench");
    auto db = bench::MigratedDB(ctx, dir.Path() / "quorvane.db");
    Fill(db, ctx);
    store::CertificateRepo certs(db);
    store::AgentRepo agents(db);
    servercmd::localAPI api(certs, agents, nullptr);
    const auto overview = api.Overview(ctx);
    Must(overview.has_value() && overview->Domains == 10000 && overview->Agents == 1000, "overview");
    const double ours = MedianMillis(101, [&] { Must(api.Overview(ctx).has_value(), "overview"); });
    const auto count = [&](std::string_view sql) {
      auto rows = store::ReadRows(db, ctx, "count", sql, [](const store::Stmt& row) { return row.Int(0); });
      Must(rows.has_value() && rows->size() == 1, "count");
    };
    const double bare = MedianMillis(101, [&] {
      count("SELECT COUNT(*) FROM certificates");
      count("SELECT COUNT(*) FROM agents");
    });
    // The same figures as bare counts, one per status: each visits the
    // entries of the status index, where COUNT(*) of a whole table counts pages.
    const double perStatus = MedianMillis(101, [&] {
      count("SELECT COUNT(*) FROM certificates");
      count("SELECT COUNT(*) FROM certificates WHERE status = 'active'");
      count("SELECT COUNT(*) FROM certificates WHERE status = 'pending'");
      count("SELECT COUNT(*) FROM certificates WHERE status = 'error'");
      count("SELECT COUNT(*) FROM agents");
      count("SELECT COUNT(*) FROM agents WHERE status = 'online'");
      count("SELECT COUNT(*) FROM agents WHERE status = 'offline'");
    });
    std::printf("figure console_overview_10k: %.3f ms\n", ours);
    std::printf("figure console_count_10k: %.3f ms\n", bare);
    std::printf("figure console_status_counts_10k: %.3f ms\n", perStatus);
    std::printf("ratio console_overview_vs_count: %.2f\n", ours / bare);
    std::printf("ratio console_overview_vs_status_counts: %.2f\n", ours / perStatus);
  }
  return 0;
}
