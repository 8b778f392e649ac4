// Fills the database of a server that has not started yet with the rows the
// API suite reads but cannot create through the API: an imported
// certificate, a CA of the local CA and a leaf of it, and a certificate
// whose name a form stored with bytes that are no UTF-8.
// Usage: quorvane_api_seed DATABASE; prints NAME=ID lines.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/must_testing.h"
#include "store/certificate_repo.h"
#include "store/db.h"

using quorvane::base::testing::Must;

int main(int argc, char** argv) {
  using namespace quorvane;
  if (argc != 2) {
    fmt::print(stderr, "usage: {} DATABASE\n", argv[0]);
    return 2;
  }
  const auto ctx = base::Context::Background();
  auto db = store::DB::Open("sqlite", argv[1]);
  Must(db, "open");
  Must(db->Migrate(ctx), "migrate");
  store::CertificateRepo certs(*db);
  const base::Time expiry = base::RealClock::Get().Now() + std::chrono::hours(24 * 90);
  struct row {
    const char* label;
    store::Certificate cert;
  } rows[] = {
      {"IMPORTED", {.CommonName = "imported.example", .Status = "active", .NotAfter = expiry, .Source = "imported",
                    .Issuer = "Some CA"}},
      {"LOCAL_CA", {.CommonName = "Local Root", .Status = "active", .NotAfter = expiry, .Source = "internal",
                    .IsCA = true}},
      {"LOCAL_LEAF", {.CommonName = "leaf.example", .Status = "active", .NotAfter = expiry, .Source = "internal",
                      .Issuer = "Local Root"}},
      {"BAD_UTF8", {.CommonName = "bad\xff\xfename.example", .Status = "active", .NotAfter = expiry,
                    .Source = "imported"}},
  };
  for (auto& r : rows) {
    Must(certs.Create(ctx, r.cert), "create certificate");
    fmt::print("{}={}\n", r.label, r.cert.ID);
  }
  return 0;
}
