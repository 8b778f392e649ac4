// Fills a database as a large installation has it: certificates, agents and
// audit entries. Usage: quorvane_server_bench_db PATH CERTS AGENTS AUDIT_ROWS
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/must_testing.h"
#include "base/timefmt.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/conventions.h"
#include "store/db.h"

using quorvane::base::testing::Must;

int main(int argc, char** argv) {
  using namespace quorvane;
  if (argc != 5) {
    fmt::print(stderr, "usage: {} PATH CERTS AGENTS AUDIT_ROWS\n", argv[0]);
    return 2;
  }
  const int certs = std::atoi(argv[2]), agents = std::atoi(argv[3]), audits = std::atoi(argv[4]);
  const auto ctx = base::Context::Background();
  auto db = store::DB::Open("sqlite", argv[1]);
  Must(db, "open");
  Must(db->Migrate(ctx), "migrate");
  // Filling is not what is measured: no syncs while it runs.
  Must(db->Exec(ctx, "PRAGMA synchronous = OFF"), "pragma");
  const base::Time now = base::RealClock::Get().Now();
  store::CertificateRepo certRepo(*db);
  for (int i = 0; i < certs; i++) {
    store::Certificate c;
    c.CommonName = fmt::format("svc{:05d}.example.com", i);
    c.SANs = {c.CommonName};
    c.Status = "active";
    c.KeyType = "ec256";
    c.ChallengeType = "http-01";
    c.RenewBeforeDays = 30;
    c.Source = "acme";
    // Far from due, so the first renewal pass finds nothing to do.
    c.NotAfter = now + std::chrono::hours(24 * (120 + i % 200));
    Must(certRepo.Create(ctx, c), "create certificate");
  }
  store::AgentRepo agentRepo(*db);
  for (int i = 0; i < agents; i++) {
    store::Agent a{.Name = fmt::format("host-{:04d}", i), .Hostname = fmt::format("host-{:04d}.corp.example", i),
                   .Status = "offline", .SecretHash = std::string(64, 'a')};
    Must(agentRepo.Create(ctx, a), "create agent");
  }
  {
    auto tx = db->Begin(ctx);
    Must(tx, "begin");
    const base::Time start = now - std::chrono::hours(24 * 365);
    for (int i = 0; i < audits; i++) {
      Must(tx->Exec("INSERT INTO audit_log (id, actor, action, target, detail, detail_msg, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    store::NewID(), fmt::format("user{:02d}", i % 20), "certificate.renewed",
                    fmt::format("svc{:05d}.example.com", i % 10'000), "certificate renewed until 2026-06-01",
                    R"([{"k":"msg.audit.renewed","a":["2026-06-01"]}])",
                    base::FormatRFC3339(start + std::chrono::seconds(157) * i)),
           "insert audit");
    }
    Must(tx->Commit(), "commit");
  }
  Must(db->Exec(ctx, "PRAGMA synchronous = FULL"), "pragma");
  Must(db->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  return 0;
}
