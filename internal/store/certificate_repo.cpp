#include "store/certificate_repo.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

// The 36 columns of every read, in the order ScanCertificate fills the record.
#define QV_CERTIFICATE_COLUMNS                                                                                       \
  "id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, dns_provider, http_iface, "  \
  "http_port, tls_iface, tls_port, renew_before_days, eab_kid, eab_hmac, not_after, last_error, retry_count, "      \
  "next_attempt_at, last_renewed_at, created_at, updated_at, dns_credential_id, http_webroot, http_agent_id, "      \
  "project_id, dns_from_project, last_error_msg, source, is_ca, issuer, local_ca_id, validity_days, purpose, "      \
  "revoke_superseded"

constexpr std::string_view kGetSQL = "SELECT " QV_CERTIFICATE_COLUMNS " FROM certificates WHERE id = ?";
constexpr std::string_view kListSQL = "SELECT " QV_CERTIFICATE_COLUMNS " FROM certificates ORDER BY common_name";
// The columns a certificate list shows, in the order of kListSQL.
constexpr std::string_view kListShownSQL =
    "SELECT id, common_name, sans, status, challenge_type, ca_dir_url, dns_provider, project_id, not_after, "
    "last_error, last_error_msg, source, is_ca, local_ca_id, created_at FROM certificates ORDER BY common_name";
// The ties of a common name in ID order, as the names index holds them, so
// that a reader merging changed rows into a kept list gets the same order.
constexpr std::string_view kListNamesSQL =
    "SELECT id, common_name, sans, is_ca, http_webroot FROM certificates ORDER BY common_name, id";
// Unordered, so that the stamps' index serves it: ordered, the names index
// would, stepping over every row. The few rows are sorted after.
constexpr std::string_view kNamesChangedSQL =
    "SELECT id, common_name, sans, is_ca, http_webroot FROM certificates WHERE names_changed > ?";
constexpr std::string_view kListProjectSQL =
    "SELECT " QV_CERTIFICATE_COLUMNS " FROM certificates WHERE project_id = ? ORDER BY common_name";
// The column references projects, so a certificate without one holds NULL.
constexpr std::string_view kListNoProjectSQL =
    "SELECT " QV_CERTIFICATE_COLUMNS " FROM certificates WHERE project_id IS NULL ORDER BY common_name";
// One page of the list each: ties of a name in ID order, so that the name
// and ID of a page's last row say where the next one starts. The names index
// serves the order and the start of every page.
#define QV_CERTIFICATE_PAGE(filter) \
  "SELECT " QV_CERTIFICATE_COLUMNS " FROM certificates " filter " ORDER BY common_name, id LIMIT ?"
constexpr std::string_view kPageSQL[3][2] = {
    {QV_CERTIFICATE_PAGE(""), QV_CERTIFICATE_PAGE("WHERE (common_name, id) > (?, ?)")},
    {QV_CERTIFICATE_PAGE("WHERE project_id = ?"),
     QV_CERTIFICATE_PAGE("WHERE project_id = ? AND (common_name, id) > (?, ?)")},
    {QV_CERTIFICATE_PAGE("WHERE project_id IS NULL"),
     QV_CERTIFICATE_PAGE("WHERE project_id IS NULL AND (common_name, id) > (?, ?)")},
};
#undef QV_CERTIFICATE_PAGE
constexpr std::string_view kCountByProjectSQL =
    "SELECT project_id, COUNT(*) FROM certificates WHERE project_id IS NOT NULL GROUP BY project_id";
constexpr std::string_view kCountByStatusSQL = "SELECT status, COUNT(*) FROM certificates GROUP BY status";
constexpr std::string_view kCountByAccountSQL =
    "SELECT ca_dir_url, account_email, COUNT(*) FROM certificates GROUP BY ca_dir_url, account_email";
constexpr std::string_view kListRenewableSQL =
    "SELECT " QV_CERTIFICATE_COLUMNS
    " FROM certificates WHERE status IN ('pending','active','error')"
    " AND (source = 'acme' OR (source = 'internal' AND is_ca = 0))";
// The candidates of kListRenewableSQL that can be due at ?1, with only the
// columns the renewal rule reads, so a pass neither reads nor unseals the
// rest of every row. The scheduler's own rule still decides; this keeps
// every row it could take:
// - a retry delay ends at next_attempt_at; it excludes a row only while it is
//   later than ?1, compared as text, which is exact for the fixed-width form
//   the store writes and ?1 has;
// - an active row renews at the earliest a sixth of its window before
//   not_after minus renew_before_days (the jitter moves the renewal time by
//   at most a sixth of the time left, and a shortened window starts later);
//   a day more covers rounding.
// A time not in the stored form (written by hand, or a day the engine would
// carry into the next month) is never judged here: the row is kept. The
// cheap test of the form runs only on rows the engine would drop.
#define QV_STORED_TIME(col) "strftime('%Y-%m-%dT%H:%M:%SZ', julianday(" col ")) IS " col
#define QV_STORED_EXPIRY                                                                              \
  "length(not_after) = 20 AND substr(not_after, 11, 1) = 'T' AND substr(not_after, 20) = 'Z'"        \
  " AND substr(not_after, 12, 2) < '24'"                                                              \
  " AND (substr(not_after, 9, 2) <= '28' OR date(julianday(not_after)) = substr(not_after, 1, 10))"
// An active row whose renewal time is kept is judged by it alone (?2, in
// nanoseconds), and a pending or failed row by its retry delay alone: both
// are read from idx_certificates_renew_at, which holds every column they
// need, so neither reads its table row (a pass that read the rows of the
// failed ones sought a table page for each, most of them outside the cache).
#define QV_CANDIDATE " AND (source = 'acme' OR (source = 'internal' AND is_ca = 0))"
// Written as a disjunction the engine stops at its first true term, so the
// date functions run only on a row whose delay is still running: inside an
// expression (as in coalesce) both sides of an AND are evaluated, which
// parsed the (NULL) retry time of every row.
#define QV_NO_DELAY                                                \
  " AND (next_attempt_at IS NULL OR next_attempt_at <= ?1 OR NOT " \
  QV_STORED_TIME("next_attempt_at") ")"
constexpr std::string_view kListRenewableAtSQL =
    "SELECT id, status, 0, NULL, next_attempt_at, NULL, NULL"
    " FROM certificates WHERE status IN ('pending','error')" QV_CANDIDATE QV_NO_DELAY
    " UNION ALL"
    " SELECT id, status, 0, NULL, next_attempt_at, NULL, renew_at"
    " FROM certificates WHERE status = 'active' AND renew_at <= ?2" QV_CANDIDATE QV_NO_DELAY
    " UNION ALL"
    " SELECT id, status, renew_before_days, not_after, next_attempt_at, last_renewed_at, NULL"
    " FROM certificates WHERE status = 'active' AND renew_at IS NULL" QV_CANDIDATE QV_NO_DELAY
    " AND NOT coalesce(renew_before_days >= 0"
    "      AND julianday(not_after) - renew_before_days * 7.0 / 6.0 - 1 > julianday(?1) AND " QV_STORED_EXPIRY
    ", 0)";
// Active candidates with an expiry whose renewal time is not kept.
constexpr std::string_view kListRenewAtUnknownSQL =
    "SELECT id, status, renew_before_days, not_after, next_attempt_at, last_renewed_at"
    " FROM certificates WHERE status = 'active' AND renew_at IS NULL AND not_after IS NOT NULL" QV_CANDIDATE;
// Kept only while the row still holds what the time was worked out from.
constexpr std::string_view kKeepRenewAtSQL =
    "UPDATE certificates SET renew_at = ? WHERE id = ? AND renew_at IS NULL AND not_after IS ?"
    " AND renew_before_days IS ? AND last_renewed_at IS ?";
#undef QV_NO_DELAY
#undef QV_CANDIDATE
#undef QV_STORED_EXPIRY
#undef QV_STORED_TIME
// Its statement text begins as it did when the update ran alone: a test of a
// killed renewal stops at it.
constexpr std::string_view kMarkRenewedSQL =
    "UPDATE certificates SET status = ?, not_after = ?, last_renewed_at = ?, "
    "last_error = '', last_error_msg = '', retry_count = 0, next_attempt_at = NULL, "
    "updated_at = ? WHERE id = ?";
constexpr std::string_view kListExpiringSQL =
    "SELECT " QV_CERTIFICATE_COLUMNS
    " FROM certificates c WHERE c.status = 'active' AND c.not_after IS NOT NULL AND c.not_after <= ?"
    " ORDER BY c.not_after";

// Maps one row of the 36 columns to the record; eab_hmac stays as stored.
Certificate ScanCertificate(const Stmt& row) {
  Certificate c;
  c.ID = row.Text(0);
  c.CommonName = row.Text(1);
  c.SANs = splitSANs(row.Text(2));
  c.Status = row.Text(3);
  c.KeyType = row.Text(4);
  c.ChallengeType = row.Text(5);
  c.CADirURL = row.Text(6);
  c.AccountEmail = row.Text(7);
  c.DNSProvider = row.Text(8);
  c.HTTPIface = row.Text(9);
  c.HTTPPort = row.Text(10);
  c.TLSIface = row.Text(11);
  c.TLSPort = row.Text(12);
  c.RenewBeforeDays = row.Int(13);
  c.EABKID = row.Text(14);
  c.EABHMAC = row.Text(15);
  c.NotAfter = parseTime(row.NullableTextView(16));
  c.LastError = row.Text(17);
  c.RetryCount = row.Int(18);
  c.NextAttemptAt = parseTime(row.NullableTextView(19));
  c.LastRenewedAt = parseTime(row.NullableTextView(20));
  c.CreatedAt = parseTime(row.NullableTextView(21));
  c.UpdatedAt = parseTime(row.NullableTextView(22));
  c.DNSCredentialID = row.Text(23);
  c.HTTPWebroot = row.Text(24);
  c.HTTPAgentID = row.Text(25);
  c.ProjectID = row.Text(26);
  c.DNSFromProject = row.Flag(27);
  c.LastErrorMsg = row.Text(28);
  c.Source = row.Text(29);
  c.IsCA = row.Flag(30);
  c.Issuer = row.Text(31);
  c.LocalCAID = row.Text(32);
  c.ValidityDays = row.Int(33);
  c.Purpose = row.Text(34);
  c.RevokeSuperseded = row.Flag(35);
  return c;
}

std::int64_t toNanos(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

base::Time fromNanos(std::int64_t ns) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(ns)));
}

// The fields the renewal rule reads, in the order of kListRenewableAtSQL
// (and of kListRenewAtUnknownSQL, which has no renewal time); the texts are
// views into the row.
RenewalCandidate ScanCandidate(const Stmt& row) {
  auto time = [&](int col) { return parseTime(row.NullableTextView(col)); };
  RenewalCandidate c{.ID = row.TextView(0), .Status = row.TextView(1), .RenewBeforeDays = row.Int(2),
                     .NotAfter = time(3), .NextAttemptAt = time(4), .LastRenewedAt = time(5)};
  if (row.ColumnCount() > 6 && !row.IsNull(6)) c.RenewAt = fromNanos(row.Int(6));
  return c;
}

Certificate CertificateOf(const RenewalCandidate& c) {
  return Certificate{.ID = std::string(c.ID), .Status = std::string(c.Status), .RenewBeforeDays = c.RenewBeforeDays,
                     .NotAfter = c.NotAfter, .NextAttemptAt = c.NextAttemptAt, .LastRenewedAt = c.LastRenewedAt,
                     .RenewAt = c.RenewAt};
}

Certificate ScanRenewalFields(const Stmt& row) { return CertificateOf(ScanCandidate(row)); }

// A NULL time reads as an empty text, which parses to the same zero time.
ShownCertificate ScanShownCertificate(const Stmt& row) {
  return {.ID = row.TextView(0),
          .CommonName = row.TextView(1),
          .SANs = splitSANs(row.TextView(2)),
          .Status = row.TextView(3),
          .ChallengeType = row.TextView(4),
          .CADirURL = row.TextView(5),
          .DNSProvider = row.TextView(6),
          .ProjectID = row.TextView(7),
          .NotAfter = parseTime(row.TextView(8)),
          .LastError = row.TextView(9),
          .LastErrorMsg = row.TextView(10),
          .Source = row.TextView(11),
          .IsCA = row.Flag(12),
          .LocalCAID = row.TextView(13),
          .CreatedAt = parseTime(row.TextView(14))};
}

}  // namespace

std::string CertificateRepo::Now() const { return formatTime(clock_->Now()); }

Result<Certificate> CertificateRepo::scan(const Stmt& row) const {
  Certificate c = ScanCertificate(row);
  auto hmac = unseal(sealer_, c.EABHMAC);
  if (!hmac) return Error::Wrap("certificate " + c.ID + ": eab_hmac", std::move(hmac).error());
  c.EABHMAC = std::move(*hmac);
  return c;
}

template <class... Args>
Result<std::vector<Certificate>> CertificateRepo::query(const base::Context& ctx, std::string_view sql,
                                                        const Args&... args) const {
  std::vector<Certificate> out;
  QV_RETURN_IF_ERROR(EachRow(
      db_, ctx, "query certificates", sql,
      [&](const Stmt& st) -> Result<void> {
        QV_ASSIGN_OR_RETURN(Certificate c, scan(st));
        out.push_back(std::move(c));
        return Ok();
      },
      args...));
  return out;
}

Result<void> CertificateRepo::Create(const base::Context& ctx, Certificate& cert) const {
  return InTransaction(db_, ctx, "insert certificate", [&](Tx& tx) { return Create(tx, cert); });
}

Result<void> CertificateRepo::Create(Tx& tx, Certificate& cert) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (cert.ID.empty()) cert.ID = NewID();
  auto now = clock_->Now();
  cert.CreatedAt = now;
  cert.UpdatedAt = now;
  if (cert.Status.empty()) cert.Status = kStatusPending;
  if (cert.RenewBeforeDays == 0) cert.RenewBeforeDays = 30;
  if (cert.Source.empty()) cert.Source = kSourceACME;
  QV_ASSIGN_OR_RETURN(std::string hmac, seal(sealer_, cert.EABHMAC));
  QV_RETURN_IF_ERROR(Write(
      tx, "insert certificate",
      "INSERT INTO certificates (id, common_name, sans, status, key_type, challenge_type, ca_dir_url, account_email, "
      "dns_provider, http_iface, http_port, tls_iface, tls_port, renew_before_days, eab_kid, eab_hmac, not_after, "
      "last_error, retry_count, next_attempt_at, last_renewed_at, created_at, updated_at, dns_credential_id, "
      "http_webroot, http_agent_id, project_id, dns_from_project, source, is_ca, issuer, local_ca_id, validity_days, "
      "purpose, revoke_superseded) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      cert.ID, cert.CommonName, joinSANs(cert.SANs), cert.Status, cert.KeyType, cert.ChallengeType, cert.CADirURL,
      cert.AccountEmail, cert.DNSProvider, cert.HTTPIface, cert.HTTPPort, cert.TLSIface, cert.TLSPort,
      cert.RenewBeforeDays, cert.EABKID, hmac, nullTime(cert.NotAfter), cert.LastError, cert.RetryCount,
      nullTime(cert.NextAttemptAt), nullTime(cert.LastRenewedAt), formatTime(cert.CreatedAt),
      formatTime(cert.UpdatedAt), nullString(cert.DNSCredentialID), cert.HTTPWebroot, cert.HTTPAgentID,
      nullString(cert.ProjectID), cert.DNSFromProject, cert.Source, cert.IsCA, cert.Issuer, cert.LocalCAID,
      cert.ValidityDays, cert.Purpose, cert.RevokeSuperseded));
  return Ok();
}

Result<Certificate> CertificateRepo::CreateImported(const base::Context& ctx, const Imported& imported,
                                                    std::string_view project_id) const {
  return ValueInTransaction(db_, ctx, "import certificate",
                            [&](Tx& tx) { return CreateImported(tx, imported, project_id); });
}

Result<Certificate> CertificateRepo::CreateImported(Tx& tx, const Imported& imported,
                                                    std::string_view project_id) const {
  Certificate c;
  c.CommonName = imported.CommonName;
  c.SANs = imported.SANs;
  c.KeyType = imported.KeyType;
  c.IsCA = imported.IsCA;
  c.Issuer = imported.Issuer;
  c.NotAfter = imported.NotAfter;
  c.LocalCAID = imported.LocalCAID;
  c.Status = kStatusActive;
  c.Source = kSourceImported;
  c.ProjectID = project_id;
  c.LastRenewedAt = clock_->Now();
  if (imported.Renew && !imported.LocalCAID.empty()) {
    c.Source = kSourceInternal;
    c.Purpose = imported.Renew->Purpose;
    c.ValidityDays = imported.Renew->ValidityDays;
    c.KeyType = imported.Renew->KeyType;
    c.RenewBeforeDays = imported.Renew->RenewBeforeDays;
  }
  QV_RETURN_IF_ERROR(Create(tx, c));
  QV_RETURN_IF_ERROR(StoreMaterial(tx, c.ID, imported.Material));
  return c;
}

Result<bool> CertificateRepo::ReplaceImported(const base::Context& ctx, std::string_view id,
                                              const Imported& imported) const {
  return ValueInTransaction(db_, ctx, "replace imported certificate",
                            [&](Tx& tx) { return ReplaceImported(tx, id, imported); });
}

Result<bool> CertificateRepo::ReplaceImported(Tx& tx, std::string_view id, const Imported& imported) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  std::string now = Now();
  QV_ASSIGN_OR_RETURN(
      std::int64_t changed,
      Write(tx, "replace imported certificate",
            "UPDATE certificates SET common_name = ?, sans = ?, key_type = ?, is_ca = ?, issuer = ?, "
            "not_after = ?, certificate_pem = ?, chain_pem = ?, private_key_enc = ?, local_ca_id = ?, "
            "status = 'active', last_renewed_at = ?, last_error = '', last_error_msg = '', "
            "material_rev = material_rev + 1, updated_at = ? WHERE id = ? AND source = ?",
            imported.CommonName, joinSANs(imported.SANs), imported.KeyType, imported.IsCA, imported.Issuer,
            nullTime(imported.NotAfter), imported.Material.CertificatePEM, imported.Material.ChainPEM,
            Blob{imported.Material.PrivateKeyEnc}, imported.LocalCAID, now, now, id, kSourceImported));
  return changed > 0;
}

Result<void> CertificateRepo::LinkLocalCA(const base::Context& ctx, std::string_view id,
                                          std::string_view local_ca_id) const {
  auto changed = db_.Exec(ctx, "UPDATE certificates SET local_ca_id = ? WHERE id = ? AND source = ?", local_ca_id, id,
                          kSourceImported);
  if (!changed) return Error::Wrap("link imported certificate", std::move(changed).error());
  return Ok();
}

Result<Certificate> CertificateRepo::Get(const base::Context& ctx, std::string_view id) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("scan certificate", std::move(conn).error());
  auto st = conn->Prepare(kGetSQL);
  if (!st) return Error::Wrap("scan certificate", std::move(st).error());
  st->Bind(id);
  auto row = st->Step();
  if (!row) return Error::Wrap("scan certificate", std::move(row).error());
  if (!*row) return Error::Wrap("scan certificate", Error(ErrNoRows));
  return scan(*st);
}

Result<std::vector<Certificate>> CertificateRepo::List(const base::Context& ctx) const { return query(ctx, kListSQL); }

template <class... Args>
Result<void> CertificateRepo::visit(const base::Context& ctx, std::string_view sql, const Visit& fn,
                                    const Args&... args) const {
  return EachRow(
      db_, ctx, "query certificates", sql,
      [&](const Stmt& st) -> Result<void> {
        Certificate c = ScanCertificate(st);
        // Sealed text is no secret a caller could use; leave none at all.
        c.EABHMAC.clear();
        return fn(c);
      },
      args...);
}

Result<void> CertificateRepo::Each(const base::Context& ctx, const Visit& fn) const { return visit(ctx, kListSQL, fn); }

Result<void> CertificateRepo::EachShown(const base::Context& ctx, const Visit& fn) const {
  return EachShownView(ctx, [&](ShownCertificate& shown) {
    Certificate c;
    c.ID = shown.ID;
    c.CommonName = shown.CommonName;
    c.SANs = std::move(shown.SANs);
    c.Status = shown.Status;
    c.ChallengeType = shown.ChallengeType;
    c.CADirURL = shown.CADirURL;
    c.DNSProvider = shown.DNSProvider;
    c.ProjectID = shown.ProjectID;
    c.NotAfter = shown.NotAfter;
    c.LastError = shown.LastError;
    c.LastErrorMsg = shown.LastErrorMsg;
    c.Source = shown.Source;
    c.IsCA = shown.IsCA;
    c.LocalCAID = shown.LocalCAID;
    c.CreatedAt = shown.CreatedAt;
    return fn(c);
  });
}

Result<void> CertificateRepo::EachShownView(const base::Context& ctx, const ShownVisit& fn) const {
  return EachRow(db_, ctx, "query certificates", kListShownSQL, [&](const Stmt& st) {
    ShownCertificate shown = ScanShownCertificate(st);
    return fn(shown);
  });
}

namespace {

Certificate scanNames(const Stmt& st) {
  Certificate c;
  c.ID = st.Text(0);
  c.CommonName = st.Text(1);
  c.SANs = splitSANs(st.Text(2));
  c.IsCA = st.Int(3) != 0;
  c.HTTPWebroot = st.Text(4);
  return c;
}

// count sizes the list once: growing it would move every record read so far.
Result<std::vector<Certificate>> listNames(Conn& conn, std::int64_t count) {
  std::vector<Certificate> out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  auto st = conn.Prepare(kListNamesSQL);
  if (!st) return Error::Wrap("query certificates", std::move(st).error());
  while (true) {
    QV_ASSIGN_OR_RETURN(bool more, st->Step());
    if (!more) return out;
    out.push_back(scanNames(*st));
  }
}

}  // namespace

Result<std::vector<Certificate>> CertificateRepo::ListNames(const base::Context& ctx) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("query certificates", std::move(conn).error());
  // Counted on the same connection, so no row comes between.
  QV_ASSIGN_OR_RETURN(auto count, ReadRow(*conn, "query certificates", "SELECT COUNT(*) FROM certificates",
                                          [](const Stmt& row) { return row.Int(0); }));
  return listNames(*conn, count.value_or(0));
}

Result<NameChanges> CertificateRepo::NamesChangedSince(const base::Context& ctx,
                                                       std::optional<std::int64_t> after) const {
  constexpr std::string_view phrase = "query certificate names";
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap(phrase, std::move(conn).error());
  // The counters before the rows: a row written in between is read now and
  // again next time, never missed. The count, cheap from an index, sizes a
  // read of all.
  QV_ASSIGN_OR_RETURN(auto counters,
                      ReadRow(*conn, phrase,
                              "SELECT COUNT(*), (SELECT value FROM change_counters WHERE name = 'certificate_names_stamp'), "
                              "(SELECT value FROM change_counters WHERE name = 'certificate_names_removed') "
                              "FROM certificates",
                              [](const Stmt& row) { return std::tuple{row.Int(0), row.Int(1), row.Int(2)}; }));
  if (!counters) return Error::Wrap(phrase, Error(ErrNoRows));
  const auto [count, stamp, removed] = *counters;
  NameChanges out{.Changed = {}, .Stamp = stamp, .Removed = removed};
  if (after) {
    QV_ASSIGN_OR_RETURN(out.Changed, ReadRows(*conn, phrase, kNamesChangedSQL, scanNames, *after));
    // As kListNamesSQL orders them: byte order, as the text's default collation.
    std::ranges::sort(out.Changed, [](const Certificate& a, const Certificate& b) {
      return std::tie(a.CommonName, a.ID) < std::tie(b.CommonName, b.ID);
    });
  } else {
    QV_ASSIGN_OR_RETURN(out.Changed, listNames(*conn, count));
  }
  return out;
}

Result<void> CertificateRepo::EachInProject(const base::Context& ctx, std::string_view project_id,
                                            const Visit& fn) const {
  if (project_id.empty()) return visit(ctx, kListNoProjectSQL, fn);
  return visit(ctx, kListProjectSQL, fn, project_id);
}

Result<void> CertificateRepo::EachPage(const base::Context& ctx, const PageQuery& page, const Visit& fn) const {
  const int filter = !page.ProjectID ? 0 : page.ProjectID->empty() ? 2 : 1;
  std::string_view sql = kPageSQL[filter][page.After ? 1 : 0];
  if (filter == 1 && page.After) {
    return visit(ctx, sql, fn, *page.ProjectID, page.After->CommonName, page.After->ID, page.Limit);
  }
  if (filter == 1) return visit(ctx, sql, fn, *page.ProjectID, page.Limit);
  if (page.After) return visit(ctx, sql, fn, page.After->CommonName, page.After->ID, page.Limit);
  return visit(ctx, sql, fn, page.Limit);
}

Result<std::map<std::string, std::int64_t, std::less<>>> CertificateRepo::CountByProject(
    const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(auto rows, ReadRows(db_, ctx, "count certificates by project", kCountByProjectSQL,
                                          [](const Stmt& row) { return std::pair(row.Text(0), row.Int(1)); }));
  return std::map<std::string, std::int64_t, std::less<>>(rows.begin(), rows.end());
}

Result<std::map<std::string, std::int64_t, std::less<>>> CertificateRepo::CountByStatus(
    const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(auto rows, ReadRows(db_, ctx, "count certificates by status", kCountByStatusSQL,
                                          [](const Stmt& row) { return std::pair(row.Text(0), row.Int(1)); }));
  return std::map<std::string, std::int64_t, std::less<>>(rows.begin(), rows.end());
}

Result<std::map<CertificateRepo::AccountKey, std::int64_t>> CertificateRepo::CountByAccount(
    const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(auto rows, ReadRows(db_, ctx, "count certificates by account", kCountByAccountSQL,
                                          [](const Stmt& row) {
                                            return std::pair(AccountKey(row.Text(0), row.Text(1)), row.Int(2));
                                          }));
  return std::map<AccountKey, std::int64_t>(rows.begin(), rows.end());
}

Result<CertificateCounts> CertificateRepo::Counts(const base::Context& ctx) const {
  // Both figures come from the status index; no row is read.
  QV_ASSIGN_OR_RETURN(auto counts,
                      ReadRow(db_, ctx, "count certificates",
                              "SELECT COUNT(*), COALESCE(SUM(status = ?), 0) FROM certificates",
                              [](const Stmt& row) { return CertificateCounts{.Total = row.Int(0), .Errored = row.Int(1)}; },
                              kStatusError));
  return counts.value_or(CertificateCounts{});
}

Result<std::vector<CertificateExpiry>> CertificateRepo::ListExpiry(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list certificate expiry", "SELECT common_name, not_after, status FROM certificates",
                  [](const Stmt& row) {
                    return CertificateExpiry{.CommonName = row.Text(0), .NotAfter = parseTime(row.NullableTextView(1)),
                                             .Status = row.Text(2)};
                  });
}

Result<std::map<std::string, std::string>> CertificateRepo::CommonNames(const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(auto pairs, ReadRows(db_, ctx, "list certificate names", "SELECT id, common_name FROM certificates",
                                           [](const Stmt& row) { return std::pair{row.Text(0), row.Text(1)}; }));
  return std::map<std::string, std::string>(std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end()));
}

Result<std::vector<Certificate>> CertificateRepo::ListRenewable(const base::Context& ctx) const {
  return query(ctx, kListRenewableSQL);
}

Result<std::vector<Certificate>> CertificateRepo::ListRenewable(const base::Context& ctx, base::Time now) const {
  std::vector<Certificate> out;
  QV_RETURN_IF_ERROR(EachRenewable(ctx, now, [&](const RenewalCandidate& c) -> Result<void> {
    out.push_back(CertificateOf(c));
    return Ok();
  }));
  return out;
}

Result<void> CertificateRepo::EachRenewable(const base::Context& ctx, base::Time now,
                                            const VisitCandidate& visit) const {
  return EachRow(
      db_, ctx, "list renewable certificates", kListRenewableAtSQL,
      [&](const Stmt& row) { return visit(ScanCandidate(row)); }, formatTime(now), toNanos(now));
}

Result<std::vector<Certificate>> CertificateRepo::ListRenewAtUnknown(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list certificates without renewal time", kListRenewAtUnknownSQL, ScanRenewalFields);
}

Result<void> CertificateRepo::KeepRenewAt(const base::Context& ctx, const std::vector<Certificate>& rows) const {
  if (rows.empty()) return Ok();
  return InTransaction(db_, ctx, "keep renewal times", [&](Tx& tx) -> Result<void> {
    auto st = tx.Prepare(kKeepRenewAtSQL);
    if (!st) return Error::Wrap("keep renewal times", std::move(st).error());
    for (const auto& c : rows) {
      if (base::IsZero(c.RenewAt)) continue;
      st->Bind(toNanos(c.RenewAt), c.ID, nullTime(c.NotAfter), c.RenewBeforeDays, nullTime(c.LastRenewedAt));
      auto ran = st->Run();
      if (!ran) return Error::Wrap("keep renewal times", std::move(ran).error());
    }
    return Ok();
  });
}

Result<std::vector<Certificate>> CertificateRepo::ListExpiringBefore(const base::Context& ctx, base::Time bound) const {
  return query(ctx, kListExpiringSQL, formatTime(bound));
}

Result<bool> CertificateRepo::Update(const base::Context& ctx, const Certificate& cert, bool reissue) const {
  return ValueInTransaction(db_, ctx, "update certificate", [&](Tx& tx) { return Update(tx, cert, reissue); });
}

Result<bool> CertificateRepo::Update(Tx& tx, const Certificate& cert, bool reissue) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::string hmac, seal(sealer_, cert.EABHMAC));
  auto changed = tx.Exec(
      "UPDATE certificates SET common_name = ?, sans = ?, challenge_type = ?, ca_dir_url = ?, account_email = ?, "
      "dns_provider = ?, http_iface = ?, http_port = ?, tls_iface = ?, tls_port = ?, eab_kid = ?, "
      "dns_credential_id = ?, http_webroot = ?, http_agent_id = ?, project_id = ?, dns_from_project = ?, "
      "key_type = COALESCE(NULLIF(?, ''), key_type), "
      "eab_hmac = CASE WHEN ? = '' THEN eab_hmac ELSE ? END, "
      "status = CASE WHEN ? OR status <> 'active' THEN 'pending' ELSE status END, "
      "next_attempt_at = NULL, retry_count = 0, last_error = '', last_error_msg = '', updated_at = ? "
      "WHERE id = ? AND source = 'acme'",
      cert.CommonName, joinSANs(cert.SANs), cert.ChallengeType, cert.CADirURL, cert.AccountEmail, cert.DNSProvider,
      cert.HTTPIface, cert.HTTPPort, cert.TLSIface, cert.TLSPort, cert.EABKID, nullString(cert.DNSCredentialID),
      cert.HTTPWebroot, cert.HTTPAgentID, nullString(cert.ProjectID), cert.DNSFromProject, cert.KeyType,
      cert.EABHMAC, hmac, reissue, Now(), cert.ID);
  if (!changed) return Error::Wrap("update certificate", std::move(changed).error());
  return *changed > 0;
}

Result<bool> CertificateRepo::SetProject(const base::Context& ctx, std::string_view id, std::string_view project_id,
                                         bool follow_project, std::string_view dns_provider,
                                         std::string_view dns_credential_id) const {
  return ValueInTransaction(db_, ctx, "set certificate project", [&](Tx& tx) {
    return SetProject(tx, id, project_id, follow_project, dns_provider, dns_credential_id);
  });
}

Result<bool> CertificateRepo::SetProject(Tx& tx, std::string_view id, std::string_view project_id,
                                         bool follow_project, std::string_view dns_provider,
                                         std::string_view dns_credential_id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "set certificate project",
                            "UPDATE certificates SET project_id = ?, dns_from_project = ?, "
                            "dns_provider = CASE WHEN ? THEN ? ELSE dns_provider END, "
                            "dns_credential_id = CASE WHEN ? THEN ? ELSE dns_credential_id END, "
                            "updated_at = ? WHERE id = ?",
                            nullString(project_id), follow_project, follow_project, dns_provider, follow_project,
                            nullString(dns_credential_id), Now(), id));
  return changed > 0;
}

Result<void> CertificateRepo::markRenewed(const base::Context& ctx, std::string_view id, base::Time not_after,
                                          std::string_view status) const {
  std::string now = Now();
  auto changed = db_.Exec(ctx, kMarkRenewedSQL, status, nullTime(not_after), now, now, id);
  if (!changed) return Error::Wrap("mark renewed", std::move(changed).error());
  return Ok();
}

Result<std::optional<Certificate>> CertificateRepo::RecordRenewed(const base::Context& ctx, const Certificate& ordered,
                                                                  base::Time not_after, const Also& also) const {
  std::optional<Certificate> changed;
  auto recorded = InTransaction(db_, ctx, "mark renewed", [&](Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(auto current,
                        ReadRow(tx, "mark renewed",
                                "SELECT ca_dir_url, key_type, common_name, sans FROM certificates WHERE id = ?",
                                [](const Stmt& row) {
                                  return Certificate{.CommonName = row.Text(2), .SANs = splitSANs(row.Text(3)),
                                                     .KeyType = row.Text(1), .CADirURL = row.Text(0)};
                                },
                                ordered.ID));
    if (current && !current->SameIssuance(ordered)) changed = std::move(current);
    std::string now = Now();
    QV_RETURN_IF_ERROR(Write(tx, "mark renewed", kMarkRenewedSQL, changed ? kStatusPending : kStatusActive,
                             nullTime(not_after), now, now, ordered.ID));
    if (also) QV_RETURN_IF_ERROR(also(tx));
    return Ok();
  });
  if (!recorded) return std::move(recorded).error();
  return changed;
}

Result<void> CertificateRepo::MarkRenewed(const base::Context& ctx, std::string_view id, base::Time not_after) const {
  return markRenewed(ctx, id, not_after, kStatusActive);
}

Result<void> CertificateRepo::MarkRenewedStale(const base::Context& ctx, std::string_view id,
                                               base::Time not_after) const {
  return markRenewed(ctx, id, not_after, kStatusPending);
}

Result<void> CertificateRepo::MarkFailed(const base::Context& ctx, std::string_view id, std::string_view error_text,
                                         std::int64_t retry_count, base::Time next_attempt) const {
  auto changed = db_.Exec(ctx,
                          "UPDATE certificates SET status = 'error', last_error = ?, last_error_msg = '', "
                          "retry_count = ?, next_attempt_at = ?, updated_at = ? WHERE id = ?",
                          error_text, retry_count, nullTime(next_attempt), Now(), id);
  if (!changed) return Error::Wrap("mark failed", std::move(changed).error());
  return Ok();
}

Result<void> CertificateRepo::RecordFailed(const base::Context& ctx, std::string_view id, std::string_view error_text,
                                           std::string_view error_msg, std::int64_t retry_count,
                                           base::Time next_attempt, const Also& also) const {
  return InTransaction(db_, ctx, "mark failed", [&](Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(Write(tx, "mark failed",
                             "UPDATE certificates SET status = 'error', last_error = ?, last_error_msg = ?, "
                             "retry_count = ?, next_attempt_at = ?, updated_at = ? WHERE id = ?",
                             error_text, error_msg, retry_count, nullTime(next_attempt), Now(), id));
    if (also) QV_RETURN_IF_ERROR(also(tx));
    return Ok();
  });
}

Result<void> CertificateRepo::SetLastErrorMsg(const base::Context& ctx, std::string_view id,
                                              std::string_view msg) const {
  auto changed = db_.Exec(ctx, "UPDATE certificates SET last_error_msg = ? WHERE id = ?", msg, id);
  if (!changed) return Error::Wrap("set last error message", std::move(changed).error());
  return Ok();
}

Result<bool> CertificateRepo::RequestRenew(const base::Context& ctx, std::string_view id) const {
  return ValueInTransaction(db_, ctx, "request renew", [&](Tx& tx) { return RequestRenew(tx, id); });
}

Result<bool> CertificateRepo::RequestRenew(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "request renew",
                            "UPDATE certificates SET status = 'pending', not_after = NULL, next_attempt_at = NULL, "
                            "retry_count = 0, last_error = '', last_error_msg = '', updated_at = ? "
                            "WHERE id = ? AND (source = 'acme' OR (source = 'internal' AND is_ca = 0))",
                            Now(), id));
  return changed > 0;
}

Result<void> CertificateRepo::MarkRevoked(const base::Context& ctx, std::string_view id) const {
  auto changed = db_.Exec(ctx, "UPDATE certificates SET status = ?, next_attempt_at = NULL, updated_at = ? WHERE id = ?",
                          kStatusRevoked, Now(), id);
  if (!changed) return Error::Wrap("mark revoked", std::move(changed).error());
  return Ok();
}

Result<void> CertificateRepo::SetRevokeSuperseded(const base::Context& ctx, std::string_view id, bool on) const {
  return InTransaction(db_, ctx, "set revoke superseded", [&](Tx& tx) { return SetRevokeSuperseded(tx, id, on); });
}

Result<void> CertificateRepo::SetRevokeSuperseded(Tx& tx, std::string_view id, bool on) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(Write(tx, "set revoke superseded",
                           "UPDATE certificates SET revoke_superseded = ?, updated_at = ? WHERE id = ?", on, Now(),
                           id));
  return Ok();
}

Result<void> CertificateRepo::StoreMaterial(const base::Context& ctx, std::string_view id,
                                            const Material& material) const {
  return InTransaction(db_, ctx, "store material", [&](Tx& tx) { return StoreMaterial(tx, id, material); });
}

Result<void> CertificateRepo::StoreMaterial(Tx& tx, std::string_view id, const Material& material) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(Write(tx, "store material",
                           "UPDATE certificates SET certificate_pem = ?, chain_pem = ?, private_key_enc = ?, "
                           "material_rev = material_rev + 1, updated_at = ? WHERE id = ?",
                           material.CertificatePEM, material.ChainPEM, Blob{material.PrivateKeyEnc}, Now(), id));
  return Ok();
}

Result<Material> CertificateRepo::GetMaterial(const base::Context& ctx, std::string_view id) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("get material", std::move(conn).error());
  auto st = conn->Prepare(
      "SELECT certificate_pem, chain_pem, private_key_enc, material_rev FROM certificates WHERE id = ?");
  if (!st) return Error::Wrap("get material", std::move(st).error());
  st->Bind(id);
  auto row = st->Step();
  if (!row) return Error::Wrap("get material", std::move(row).error());
  if (!*row) return Error::Wrap("get material", Error(ErrNoRows));
  return Material{
      .CertificatePEM = st->Text(0), .ChainPEM = st->Text(1), .PrivateKeyEnc = st->Bytes(2), .Rev = st->Int(3)};
}

Result<std::int64_t> CertificateRepo::ChangeCount(const base::Context& ctx) const {
  return store::ChangeCount(db_, ctx, "certificates");
}

Result<std::int64_t> CertificateRepo::NamesChangeCount(const base::Context& ctx) const {
  return store::ChangeCount(db_, ctx, "certificate_names");
}

Result<void> CertificateRepo::EachCertificatePEM(const base::Context& ctx, const VisitPEM& visit) const {
  // Views, not copies: the caller copies only the texts whose revision moved.
  return EachRow(db_, ctx, "query certificates", "SELECT id, material_rev, certificate_pem FROM certificates",
                 [&](const Stmt& row) { return visit(row.TextView(0), row.Int(1), row.TextView(2)); });
}

Result<bool> CertificateRepo::Delete(const base::Context& ctx, std::string_view id) const {
  return ValueInTransaction(db_, ctx, "delete certificate", [&](Tx& tx) { return Delete(tx, id); });
}

Result<bool> CertificateRepo::Delete(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed, Write(tx, "delete certificate", "DELETE FROM certificates WHERE id = ?", id));
  return changed > 0;
}

}  // namespace quorvane::store
