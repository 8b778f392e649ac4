// The audit page's handler over a database of 200,000 audit entries, 10,000
// certificates and 1,000 agents, median of 11 requests each: without a
// filter, with a search text, and of one actor over 30 days. Anchors in the
// same run: AuditRepo::Find of the newest 5,000 alone and the actor list.
// Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines; a ratio
// below 1 meets its goal (the page without text at most 1.5 times the
// Find anchor, with text at most 2 times, the actor list at most a tenth).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "httpd/exchange_testing.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/conventions.h"
#include "web/testing.h"
#include "../bench_db.h"
#include "../render_median.h"
#include "../small.h"

namespace quorvane {
namespace {

using bench::MedianMillis;
using bench::Must;

void Fill(web::testing::TestServer& t, const base::Context& ctx, int entries, int certs, int agents) {
  store::DB& db = t.db();
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF").has_value(), "pragma");
  std::vector<std::string> cert_ids;
  for (int i = 0; i < certs; i++) {
    store::Certificate c{.CommonName = fmt::format("svc{:05d}.example.com", i)};
    Must(t.certs().Create(ctx, c).has_value(), "create certificate");
    cert_ids.push_back(c.ID);
  }
  std::vector<std::string> agent_ids;
  for (int i = 0; i < agents; i++) {
    store::Agent a{.Name = fmt::format("host-{:04d}", i), .Hostname = fmt::format("host-{:04d}.corp.example", i),
                   .Status = "online", .SecretHash = std::string(64, 'a')};
    Must(t.agents().Create(ctx, a).has_value(), "create agent");
    agent_ids.push_back(a.ID);
  }
  auto tx = db.Begin(ctx);
  Must(tx.has_value(), "begin");
  const base::Time start = base::RealClock::Get().Now() - std::chrono::hours(24 * 365);
  for (int i = 0; i < entries; i++) {
    // Entries arrive in time order, two and a half minutes apart on average,
    // about the certificates, the agents and now and then the configuration.
    std::string target = i % 5 == 0   ? agent_ids[static_cast<std::size_t>(i) % agent_ids.size()]
                         : i % 11 == 0 ? std::string("config.yaml")
                                       : cert_ids[static_cast<std::size_t>(i) % cert_ids.size()];
    Must(tx->Exec("INSERT INTO audit_log (id, actor, action, target, detail, detail_msg, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)",
                  store::NewID(), i % 7 == 0 ? std::string("scheduler") : fmt::format("user{:02d}", i % 20),
                  i % 5 == 0 ? "agent_rename" : i % 3 == 0 ? "certificate.renewed" : "certificate_update", target,
                  "certificate renewed until 2026-06-01", R"([{"k":"msg.audit.renewed","a":["2026-06-01"]}])",
                  base::FormatRFC3339(start + std::chrono::seconds(157) * i))
             .has_value(),
         "insert audit");
  }
  Must(tx->Commit().has_value(), "commit");
  Must(db.Exec(ctx, "PRAGMA synchronous = FULL").has_value(), "pragma");
  Must(db.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
}

int Run() {
  const int entries = bench::Size(200'000, 3'000);
  const int certs = bench::Size(10'000, 200);
  const int agents = bench::Size(1'000, 20);
  const int runs = bench::Size(11, 3);
  const base::Context ctx = base::Context::Background();
  web::testing::TestServer t;
  Fill(t, ctx, entries, certs, agents);
  auto session = t.Session("ann", "admin");

  std::size_t bytes = 0;
  auto page = [&](const std::string& target) {
    httpd::TestRequest req{.Method = "GET", .Target = target};
    req.Header.Set("Host", "certs.example.test");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Cookie", t.CookieName() + "=" + session.Token);
    auto got = httpd::ServeForTest(t.Handler(), std::move(req));
    Must(got.Status == 200, "audit page");
    bytes = got.Body.size();
  };
  const double plain = MedianMillis(runs, [&] { page("/audit"); });
  const std::size_t plain_bytes = bytes;
  const double search = MedianMillis(runs, [&] { page("/audit?q=svc00042"); });
  const double actor = MedianMillis(runs, [&] { page("/audit?actor=user03&period=30d"); });

  const store::AuditRepo& audit = t.audit();
  const double find = MedianMillis(runs, [&] {
    auto rows = audit.Find(ctx, {.Limit = 5000});
    Must(rows.has_value() && rows->size() == static_cast<std::size_t>(std::min(entries, 5000)), "audit find");
  });
  const double actors = MedianMillis(runs, [&] {
    auto list = audit.Actors(ctx);
    Must(list.has_value() && list->size() == 21, "audit actors");
  });

  fmt::print("figure audit_page_no_filter: {:.2f} ms\n", plain);
  fmt::print("figure audit_page_no_filter_bytes: {} bytes\n", plain_bytes);
  fmt::print("figure audit_page_search: {:.2f} ms\n", search);
  fmt::print("figure audit_page_one_actor_30_days: {:.2f} ms\n", actor);
  fmt::print("figure audit_find_newest_5000: {:.2f} ms\n", find);
  fmt::print("figure audit_actors: {:.3f} ms\n", actors);
  fmt::print("ratio audit_page_no_filter_vs_1_5_find: {:.2f}\n", plain / (1.5 * find));
  fmt::print("ratio audit_page_search_vs_2_find: {:.2f}\n", search / (2 * find));
  fmt::print("ratio audit_actors_vs_tenth_find: {:.2f}\n", actors / (0.1 * find));
  return 0;
}

}  // namespace
}  // namespace quorvane

int main() { return quorvane::Run(); }
