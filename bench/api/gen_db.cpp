// Fills a database for the management API's benchmark: projects, and
// certificates spread over them (every fifth without one), each with its
// deployment tasks. Usage: quorvane_api_bench_db PATH CERTS TASKS PROJECTS;
// prints the ID of a project that holds certificates.
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/must_testing.h"
#include "base/timefmt.h"
#include "store/certificate_repo.h"
#include "store/conventions.h"
#include "store/db.h"
#include "store/project_repo.h"

using quorvane::base::testing::Must;

int main(int argc, char** argv) {
  using namespace quorvane;
  if (argc != 5) {
    fmt::print(stderr, "usage: {} PATH CERTS TASKS PROJECTS\n", argv[0]);
    return 2;
  }
  const int certs = std::atoi(argv[2]), tasks = std::atoi(argv[3]), projects = std::atoi(argv[4]);
  if (certs <= 0 || projects <= 0 || tasks < 0) {
    fmt::print(stderr, "CERTS and PROJECTS must be positive\n");
    return 2;
  }
  const auto ctx = base::Context::Background();
  auto db = store::DB::Open("sqlite", argv[1]);
  Must(db, "open");
  Must(db->Migrate(ctx), "migrate");
  // Filling is not what is measured: no syncs while it runs.
  Must(db->Exec(ctx, "PRAGMA synchronous = OFF"), "pragma");

  store::ProjectRepo projectRepo(*db);
  std::vector<std::string> projectIDs;
  for (int i = 0; i < projects; i++) {
    store::Project p{.Name = fmt::format("Project {:03d}", i), .DNSProvider = i % 2 ? "hetzner" : "",
                     .CA = "production", .AccountEmail = "ops@example.com"};
    Must(projectRepo.Create(ctx, p), "create project");
    projectIDs.push_back(p.ID);
  }

  const base::Time now = base::RealClock::Get().Now();
  store::CertificateRepo certRepo(*db);
  std::vector<std::string> certIDs;
  for (int i = 0; i < certs; i++) {
    store::Certificate c;
    c.CommonName = fmt::format("svc{:05d}.example.com", i);
    c.SANs = {fmt::format("www.svc{:05d}.example.com", i), fmt::format("api.svc{:05d}.example.com", i)};
    c.Status = i % 50 == 0 ? "error" : "active";
    c.KeyType = "ec256";
    c.ChallengeType = i % 3 == 0 ? "dns-01" : "http-01";
    if (c.ChallengeType == "dns-01") c.DNSProvider = "hetzner";
    // A directory on loopback that nobody serves: whatever the scheduler
    // might start while the benchmark runs never leaves the machine.
    c.CADirURL = "https://127.0.0.1:9/directory";
    c.AccountEmail = "ops@example.com";
    c.RenewBeforeDays = 30;
    c.Source = "acme";
    c.Issuer = "R11";
    if (i % 5 != 0) c.ProjectID = projectIDs[static_cast<std::size_t>(i) % projectIDs.size()];
    if (c.Status == "error") {
      c.LastError = "acme: urn:ietf:params:acme:error:dns: no valid A records found";
      // Its next attempt lies beyond the benchmark.
      c.NextAttemptAt = now + std::chrono::hours(24 * 30);
    }
    c.NotAfter = now + std::chrono::hours(24 * (120 + i % 200));
    c.LastRenewedAt = now - std::chrono::hours(24 * (i % 60));
    Must(certRepo.Create(ctx, c), "create certificate");
    certIDs.push_back(c.ID);
  }
  // The tasks only give the database its size; the list reads none. Their
  // configuration stays empty, which is the one form the server's start
  // does not seal (sealing 30,000 rows at start is not what is measured),
  // and none runs on the server, so no deployment pass competes with the list.
  {
    auto tx = db->Begin(ctx);
    Must(tx, "begin");
    for (int t = 0; t < tasks; t++) {
      Must(tx->Exec("INSERT INTO deployment_tasks (id, certificate_id, type, config, run_on_server, sort_order, "
                    "created_at) VALUES (?, ?, 'file', '', 0, ?, ?)",
                    store::NewID(), certIDs[static_cast<std::size_t>(t % certs)], t / certs,
                    base::FormatRFC3339(now)),
           "insert task");
    }
    Must(tx->Commit(), "commit");
  }
  Must(db->Exec(ctx, "PRAGMA synchronous = FULL"), "pragma");
  Must(db->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  // Project 0 holds none: its certificates are the ones without a project.
  fmt::print("{}\n", projectIDs[1 % projectIDs.size()]);
  return 0;
}
