#include "store/scan_repo.h"

#include <fmt/format.h>

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

constexpr std::string_view kInsertScanFindingSQL =
    "INSERT INTO scan_findings (id, host, hostname, port, thumbprint, subject, issuer, dns_names, not_after, "
    "self_signed, product, banner, seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

ScanFinding ScanScanFinding(const Stmt& row) {
  return ScanFinding{.ID = row.Text(0),
                     .Host = row.Text(1),
                     .Hostname = row.Text(2),
                     .Port = row.Int(3),
                     .Thumbprint = row.Text(4),
                     .Subject = row.Text(5),
                     .Issuer = row.Text(6),
                     .DNSNames = splitSANs(row.Text(7)),
                     .NotAfter = parseTime(row.NullableText(8)),
                     .SelfSigned = row.Flag(9),
                     .Product = row.Text(10),
                     .Banner = row.Text(11),
                     .SeenAt = parseTime(row.NullableText(12))};
}

}  // namespace

Result<void> ScanRepo::Replace(const base::Context& ctx, const std::vector<ScanFinding>& findings) const {
  auto tx = db_.Begin(ctx);
  if (!tx) return Error::Wrap("begin scan replace", std::move(tx).error());
  QV_RETURN_IF_ERROR(Write(*tx, "clear scan findings", "DELETE FROM scan_findings"));
  for (const ScanFinding& f : findings) {
    // A statement is prepared per finding: a finished statement cannot be
    // bound again without a reset, which Stmt does not offer.
    auto st = tx->Prepare(kInsertScanFindingSQL);
    if (!st) return Error::Wrap("prepare scan insert", std::move(st).error());
    st->Bind(f.ID.empty() ? NewID() : f.ID, f.Host, f.Hostname, f.Port, f.Thumbprint, f.Subject, f.Issuer,
             joinSANs(f.DNSNames), nullTime(f.NotAfter), f.SelfSigned, f.Product, f.Banner, formatTime(f.SeenAt));
    if (auto inserted = st->Run(); !inserted) {
      return Error::Wrap(fmt::format("insert scan finding {}:{}", f.Host, f.Port), std::move(inserted).error());
    }
  }
  return tx->Commit();
}

Result<std::vector<ScanFinding>> ScanRepo::List(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list scan findings",
                  "SELECT id, host, hostname, port, thumbprint, subject, issuer, dns_names, not_after, self_signed, "
                  "product, banner, seen_at FROM scan_findings ORDER BY host, port",
                  ScanScanFinding);
}

Result<std::int64_t> ScanRepo::ChangeCount(const base::Context& ctx) const {
  return store::ChangeCount(db_, ctx, "scan_findings");
}

Result<base::Time> ScanRepo::LastScan(const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(auto last, ReadRow(db_, ctx, "last scan", "SELECT MAX(seen_at) FROM scan_findings",
                                         [](const Stmt& row) { return parseTime(row.NullableText(0)); }));
  return last.value_or(base::Time{});
}

}  // namespace quorvane::store
