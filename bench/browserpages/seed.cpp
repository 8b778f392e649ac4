// The database of the browser pages' benchmark: the found-certificates
// fixture (bench/netscan/found_fixture.h: 10,000 certificates, 1,000 agents
// with reports of 100 KB, 3,000 open findings), its certificates not due for
// months so that the server renews nothing while it is measured, and an
// administrator's session.
//
//   quorvane_browserpages_seed PATH   fills the database at PATH and prints
//                                     "token T", "csrf C" and "agent ID" (an
//                                     agent of the list)
//   quorvane_browserpages_seed PATH certificates N
//                                     N ACME certificates alone (for the
//                                     certificate list), with the session
//   quorvane_browserpages_seed PATH agents N
//                                     N agents alone (for the agent list),
//                                     online, of an older version, with
//                                     addresses, a system and a short report
//                                     of four services, with the session
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "discover/report.h"
#include "i18n/catalog.h"
#include "store/db.h"
#include "store/repos.h"
#include "store/session_repo.h"
#include "../bench_db.h"
#include "../netscan/found_fixture.h"

namespace {

using namespace quorvane;

// An agent row as a fleet shows it: every column filled, the update, restart
// and delete actions offered.
void seedAgents(store::Repos& repos, const base::Context& ctx, const base::Time& now, int n) {
  for (int k = 0; k < n; k++) {
    store::Agent a{.Hostname = fmt::format("host{:04d}", k)};
    bench::Must(repos.agents.Create(ctx, a).has_value(), "agent");
    store::HeartbeatInfo beat{.Hostname = a.Hostname,
                              .Capabilities = {"nginx", "apache", "files", "restart", "update", "scan"},
                              .Version = "0.9.0",
                              .Platform = "linux-amd64",
                              .Addresses = {fmt::format("10.1.{}.{}", k / 250, k % 250 + 1), "fd00::1"},
                              .RemoteAddr = fmt::format("10.1.{}.{}", k / 250, k % 250 + 1),
                              .OSName = "Debian GNU/Linux 12 (bookworm)"};
    bench::Must(repos.agents.Heartbeat(ctx, a.ID, beat).has_value(), "heartbeat");
    discover::Report report{.ScannedAt = now, .Platform = beat.Platform};
    for (int i = 0; i < 4; i++) report.Apps.push_back(bench::found::CertApp(k, i, now));
    bench::Must(repos.agents.SetInventory(ctx, a.ID, discover::EncodeReport(report)).has_value(), "report");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? std::string_view(argv[2]) : "";
  const bool list_only = mode == "certificates" || mode == "agents";
  if (argc != 2 && !list_only) {
    std::fprintf(stderr, "usage: %s PATH [certificates N | agents N]\n", argv[0]);
    return 2;
  }
  const base::Context ctx = i18n::WithLang(base::Context::Background(), "en");
  store::DB db = bench::MigratedDB(ctx, argv[1]);
  bench::Must(db.Exec(ctx, "PRAGMA synchronous = OFF").has_value(), "pragma");
  store::Repos repos(db);
  const base::Time now = base::RealClock::Get().Now();
  std::string agent;
  if (mode == "agents") {
    seedAgents(repos, ctx, now, std::atoi(argv[3]));
  } else if (list_only) {
    const int n = std::atoi(argv[3]);
    for (int i = 0; i < n; i++) {
      store::Certificate c{.CommonName = fmt::format("site{:04d}.example.com", i),
                           .SANs = {fmt::format("www.site{:04d}.example.com", i)},
                           .Status = "active",
                           .CADirURL = "https://acme-v02.api.letsencrypt.org/directory",
                           .AccountEmail = "ops@example.com"};
      bench::Must(repos.certs.Create(ctx, c).has_value(), "certificate");
    }
  } else {
    agent = bench::found::Fill(repos, ctx, now).Fleet.front().ID;
  }
  bench::Must(db.Exec(ctx, "UPDATE certificates SET not_after = ?, next_attempt_at = ?",
                      base::FormatRFC3339(now + std::chrono::days(300)),
                      base::FormatRFC3339(now + std::chrono::days(1)))
                  .has_value(),
              "not due");
  auto session = repos.sessions.Create(ctx, "admin", "admin", std::chrono::hours(4));
  bench::Must(session.has_value(), "session");
  bench::Must(db.Exec(ctx, "PRAGMA synchronous = FULL").has_value(), "pragma");
  fmt::print("token {}\ncsrf {}\nagent {}\n", session->Token.View(), session->Session.CSRFToken, agent);
  return 0;
}
