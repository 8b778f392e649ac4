#include "store/local_ca_repo.h"

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

// The 12 columns of a CA row, in the order of Create and ScanLocalCA.
#define QV_LOCAL_CA_COLUMNS                                                                                     \
  "id, name, parent_id, purpose, key_type, certificate_pem, chain_pem, key_enc, not_after, certificate_id, " \
  "created_at, imported"
#define QV_ISSUED_SELECT \
  "SELECT ca_id, serial, certificate_id, common_name, not_after, issued_at, revoked_at, reason FROM local_ca_issued "

constexpr std::string_view kLocalCAGetSQL = "SELECT " QV_LOCAL_CA_COLUMNS " FROM local_cas WHERE id = ?";

LocalCA ScanLocalCA(const Stmt& row) {
  return LocalCA{.ID = row.Text(0),
                 .Name = row.Text(1),
                 .ParentID = row.Text(2),
                 .Purpose = row.Text(3),
                 .KeyType = row.Text(4),
                 .CertificatePEM = row.Text(5),
                 .ChainPEM = row.Text(6),
                 .KeyEnc = row.Bytes(7),
                 .NotAfter = parseTime(row.NullableText(8)),
                 .Imported = row.Flag(11),
                 .CertificateID = row.Text(9),
                 .CreatedAt = parseTime(row.NullableText(10))};
}

IssuedCert ScanIssuedCert(const Stmt& row) {
  return IssuedCert{.CAID = row.Text(0),
                    .Serial = row.Text(1),
                    .CertificateID = row.Text(2),
                    .CommonName = row.Text(3),
                    .NotAfter = parseTime(row.NullableText(4)),
                    .IssuedAt = parseTime(row.NullableText(5)),
                    .RevokedAt = parseTime(row.NullableText(6)),
                    .Reason = row.Int(7)};
}

}  // namespace

constexpr std::string_view kInsertLocalCASQL =
    "INSERT INTO local_cas (" QV_LOCAL_CA_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

Result<void> LocalCARepo::Create(const base::Context& ctx, LocalCA& ca) const {
  return InTransaction(db_, ctx, "insert local CA", [&](Tx& tx) { return Create(tx, ca); });
}

Result<void> LocalCARepo::Create(Tx& tx, LocalCA& ca) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (ca.ID.empty()) ca.ID = NewID();
  ca.CreatedAt = NowSecond(*clock_);
  QV_RETURN_IF_ERROR(Write(tx, "insert local CA", kInsertLocalCASQL, ca.ID, ca.Name, nullString(ca.ParentID), ca.Purpose,
                           ca.KeyType, ca.CertificatePEM, ca.ChainPEM, Blob{ca.KeyEnc}, formatTime(ca.NotAfter),
                           nullString(ca.CertificateID), formatTime(ca.CreatedAt), ca.Imported));
  return Ok();
}

Result<void> LocalCARepo::SetKey(const base::Context& ctx, std::string_view id, std::string_view key_enc,
                                 bool imported) const {
  return WriteOnly(db_, ctx, "set local CA key", "UPDATE local_cas SET key_enc = ?, imported = ? WHERE id = ?",
                   Blob{key_enc}, imported, id);
}

Result<void> LocalCARepo::SetCertificateID(const base::Context& ctx, std::string_view id,
                                           std::string_view cert_id) const {
  return InTransaction(db_, ctx, "link local CA", [&](Tx& tx) { return SetCertificateID(tx, id, cert_id); });
}

Result<void> LocalCARepo::SetCertificateID(Tx& tx, std::string_view id, std::string_view cert_id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(
      Write(tx, "link local CA", "UPDATE local_cas SET certificate_id = ? WHERE id = ?", nullString(cert_id), id));
  return Ok();
}

Result<std::optional<LocalCA>> LocalCARepo::Get(const base::Context& ctx, std::string_view id) const {
  return ReadRow(db_, ctx, "scan local CA", kLocalCAGetSQL, ScanLocalCA, id);
}

Result<std::optional<LocalCA>> LocalCARepo::Get(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  return ReadRow(tx, "scan local CA", kLocalCAGetSQL, ScanLocalCA, id);
}

Result<std::vector<LocalCA>> LocalCARepo::List(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list local CAs", "SELECT " QV_LOCAL_CA_COLUMNS " FROM local_cas ORDER BY name",
                  ScanLocalCA);
}

Result<bool> LocalCARepo::InUse(const base::Context& ctx, std::string_view id) const {
  QV_ASSIGN_OR_RETURN(auto uses, ReadRow(db_, ctx, "local CA in use",
                                         "SELECT (SELECT COUNT(1) FROM local_cas WHERE parent_id = ?1) + "
                                         "(SELECT COUNT(1) FROM certificates WHERE local_ca_id = ?1 AND is_ca = 0)",
                                         [](const Stmt& row) { return row.Int(0); }, id));
  return uses.value_or(0) > 0;
}

Result<void> LocalCARepo::Delete(const base::Context& ctx, std::string_view id) const {
  return InTransaction(db_, ctx, "delete local CA", [&](Tx& tx) { return Delete(tx, id); });
}

Result<void> LocalCARepo::Delete(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(Write(tx, "delete local CA",
                           "DELETE FROM certificates WHERE id = (SELECT certificate_id FROM local_cas WHERE id = ?)", id));
  QV_RETURN_IF_ERROR(Write(tx, "delete local CA", "DELETE FROM local_cas WHERE id = ?", id));
  return Ok();
}

namespace {

constexpr std::string_view kRecordIssuedSQL =
    "INSERT INTO local_ca_issued (ca_id, serial, certificate_id, common_name, not_after, issued_at) "
    "VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (ca_id, serial) DO UPDATE SET certificate_id = excluded.certificate_id";

}  // namespace

Result<void> LocalCARepo::RecordIssued(const base::Context& ctx, IssuedCert cert, const Also& also) const {
  return InTransaction(db_, ctx, "record issued certificate", [&](Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(RecordIssued(tx, std::move(cert)));
    if (also) QV_RETURN_IF_ERROR(also(tx));
    return Ok();
  });
}

Result<void> LocalCARepo::RecordIssued(Tx& tx, IssuedCert cert) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (base::IsZero(cert.IssuedAt)) cert.IssuedAt = NowSecond(*clock_);
  QV_RETURN_IF_ERROR(Write(tx, "record issued certificate", kRecordIssuedSQL, cert.CAID, cert.Serial,
                           cert.CertificateID, cert.CommonName, formatTime(cert.NotAfter), formatTime(cert.IssuedAt)));
  return Ok();
}

Result<std::int64_t> LocalCARepo::RevokeCertificate(const base::Context& ctx, std::string_view cert_id,
                                                    std::int64_t reason, base::Time at) const {
  std::string stamp = formatTime(at);
  return Write(db_, ctx, "revoke certificate",
               "UPDATE local_ca_issued SET revoked_at = ?1, reason = ?2 "
               "WHERE certificate_id = ?3 AND revoked_at IS NULL AND not_after > ?1",
               stamp, reason, cert_id);
}

Result<std::int64_t> LocalCARepo::RevokeSuperseded(const base::Context& ctx, std::string_view cert_id,
                                                   std::string_view current_serial, base::Time at) const {
  std::int64_t count = 0;
  QV_RETURN_IF_ERROR(InTransaction(db_, ctx, "revoke superseded", [&](Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(count, RevokeSuperseded(tx, cert_id, current_serial, at));
    return Ok();
  }));
  return count;
}

// The entries are found first and each revoked by its key: an update of
// several rows of this table runs through a temporary table (its triggers
// write the table again), which cost more than the rest of the revocation.
Result<std::int64_t> LocalCARepo::RevokeSuperseded(Tx& tx, std::string_view cert_id, std::string_view current_serial,
                                                   base::Time at) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(auto keys,
                      ReadRows(tx, "revoke superseded",
                               "SELECT ca_id, serial FROM local_ca_issued "
                               "WHERE certificate_id = ?1 AND serial <> ?2 AND revoked_at IS NULL AND not_after > ?3",
                               [](const Stmt& row) { return IssuedCert{.CAID = row.Text(0), .Serial = row.Text(1)}; },
                               cert_id, current_serial, formatTime(at)));
  return RevokeEntries(tx, keys, kReasonSuperseded, at);
}

// The entries share one stamp, the register's next: they are written in one
// transaction, so no signer reads between them, and a stamp set by the
// statement itself keeps the update trigger from writing each row again.
// The counter moves on once, after them, and only when one was revoked.
Result<std::int64_t> LocalCARepo::RevokeEntries(Tx& tx, std::span<const IssuedCert> entries, std::int64_t reason,
                                                base::Time at) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  constexpr std::string_view phrase = "revoke issued certificate";
  const std::string revoked_at = formatTime(at);
  std::int64_t count = 0;
  for (const auto& e : entries) {
    QV_ASSIGN_OR_RETURN(std::int64_t changed,
                        Write(tx, phrase,
                              "UPDATE local_ca_issued SET revoked_at = ?1, reason = ?2, "
                              "changed = (SELECT value + 1 FROM change_counters WHERE name = 'local_ca_issued') "
                              "WHERE ca_id = ?3 AND serial = ?4 AND revoked_at IS NULL",
                              revoked_at, reason, e.CAID, e.Serial));
    count += changed;
  }
  if (count > 0) {
    QV_RETURN_IF_ERROR(
        Write(tx, phrase, "UPDATE change_counters SET value = value + 1 WHERE name = 'local_ca_issued'"));
  }
  return count;
}

template <class... Args>
Result<std::vector<IssuedCert>> LocalCARepo::issued(const base::Context& ctx, std::string_view sql,
                                                    const Args&... args) const {
  return ReadRows(db_, ctx, "list issued certificates", sql, ScanIssuedCert, args...);
}

Result<std::vector<IssuedCert>> LocalCARepo::Revoked(const base::Context& ctx, std::string_view ca_id,
                                                     base::Time at) const {
  return issued(ctx,
                QV_ISSUED_SELECT "WHERE ca_id = ? AND revoked_at IS NOT NULL AND not_after > ? "
                                 "ORDER BY revoked_at, serial",
                ca_id, formatTime(at));
}

Result<std::vector<RevokedEntry>> LocalCARepo::RevokedEntries(const base::Context& ctx, std::string_view ca_id,
                                                              base::Time at) const {
  // A scan, not a search by the key: the key holds no revocation columns, so
  // each of the CA's entries would cost a second lookup in the table, and
  // the signing CA holds most of the register (a third less time for
  // 100,000 entries).
  return ReadRows(db_, ctx, "list revoked certificates",
                  "SELECT serial, revoked_at, reason FROM local_ca_issued NOT INDEXED "
                  "WHERE ca_id = ? AND revoked_at IS NOT NULL AND not_after > ? ORDER BY revoked_at, serial",
                  [](const Stmt& row) {
                    return RevokedEntry{.Serial = row.Text(0), .RevokedAt = parseTime(row.NullableText(1)),
                                        .Reason = row.Int(2)};
                  },
                  ca_id, formatTime(at));
}

namespace {

// The three reads on one hold of the connection, so they see one state.
Result<RegisterChanges> ChangedSinceOn(Conn& conn, std::string_view ca_id, std::int64_t after) {
  constexpr std::string_view phrase = "read register changes";
  QV_ASSIGN_OR_RETURN(auto counters,
                      ReadRow(conn, phrase,
                              "SELECT crl_number, (SELECT value FROM change_counters "
                              "WHERE name = 'local_ca_issued_removed') FROM local_cas WHERE id = ?",
                              [](const Stmt& row) { return std::pair{row.Int(0), row.Int(1)}; }, ca_id));
  if (!counters) return Error::Wrap(phrase, Error(ErrNoRows));
  RegisterChanges out{.Removed = counters->second, .ListNumber = counters->first};
  QV_ASSIGN_OR_RETURN(out.Entries,
                      ReadRows(conn, phrase,
                               "SELECT serial, revoked_at, reason, not_after, changed FROM local_ca_issued "
                               "WHERE ca_id = ? AND changed > ?",
                               [](const Stmt& row) {
                                 return RegisterChange{.Serial = row.Text(0),
                                                       .RevokedAt = row.NullableText(1).value_or(""),
                                                       .Reason = row.Int(2),
                                                       .NotAfter = row.Text(3),
                                                       .Changed = row.Int(4)};
                               },
                               ca_id, after));
  return out;
}

}  // namespace

Result<RegisterChanges> LocalCARepo::ChangedSince(const base::Context& ctx, std::string_view ca_id,
                                                  std::int64_t after) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("read register changes", std::move(conn).error());
  return ChangedSinceOn(*conn, ca_id, after);
}

Result<RegisterChanges> LocalCARepo::ChangedSince(Tx& tx, std::string_view ca_id, std::int64_t after) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  return ChangedSinceOn(tx, ca_id, after);
}

constexpr std::string_view kIssuedForSQL =
    QV_ISSUED_SELECT "WHERE certificate_id = ? ORDER BY issued_at DESC, serial";

Result<std::vector<IssuedCert>> LocalCARepo::IssuedFor(const base::Context& ctx, std::string_view cert_id) const {
  return issued(ctx, kIssuedForSQL, cert_id);
}

Result<std::vector<IssuedCert>> LocalCARepo::IssuedFor(Tx& tx, std::string_view cert_id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  return ReadRows(tx, "list issued certificates", kIssuedForSQL, ScanIssuedCert, cert_id);
}

Result<base::Time> LocalCARepo::ListedUntil(const base::Context& ctx, std::string_view ca_id, base::Time at) const {
  QV_ASSIGN_OR_RETURN(auto until, ReadRow(db_, ctx, "local CA listed until",
                                          "SELECT MAX(not_after) FROM local_ca_issued WHERE ca_id = ? AND not_after > ?",
                                          [](const Stmt& row) { return parseTime(row.NullableText(0)); }, ca_id,
                                          formatTime(at)));
  return until.value_or(base::Time{});
}

namespace {

// Small enough that a part stays within its table page, with no overflow
// pages of its own to write.
constexpr std::size_t kCRLPartBytes = 3072;

constexpr std::string_view kSaveCRLSQL =
    "UPDATE local_cas SET crl_number = ?, crl_this_update = ?, crl_next_update = ? WHERE id = ?";
// A part equal to the stored one is left as it is: nothing of it is written.
constexpr std::string_view kSaveCRLPartSQL =
    "INSERT INTO local_ca_crl_parts (ca_id, part, bytes) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (ca_id, part) DO UPDATE SET bytes = excluded.bytes WHERE bytes IS NOT excluded.bytes";

// before: the DER stored now, when the caller knows it; its equal parts
// are not even compared by the engine.
Result<void> SaveCRLOn(Conn& conn, std::string_view ca_id, const store::CRL& crl,
                       std::optional<std::string_view> before) {
  constexpr std::string_view phrase = "save revocation list";
  QV_ASSIGN_OR_RETURN(std::int64_t found, Write(conn, phrase, kSaveCRLSQL, crl.Number, nullTime(crl.ThisUpdate),
                                                nullTime(crl.NextUpdate), ca_id));
  if (found == 0) return Ok();  // no such CA: no parts either, as before
  const std::string_view der = crl.DER;
  std::int64_t parts = 0;
  for (std::size_t at = 0; at < der.size(); at += kCRLPartBytes, parts++) {
    const std::string_view part = der.substr(at, kCRLPartBytes);
    if (before && at < before->size() && before->substr(at, kCRLPartBytes) == part) continue;
    QV_RETURN_IF_ERROR(Write(conn, phrase, kSaveCRLPartSQL, ca_id, parts, Blob{part}));
  }
  if (before && before->size() <= der.size()) return Ok();
  QV_RETURN_IF_ERROR(
      Write(conn, phrase, "DELETE FROM local_ca_crl_parts WHERE ca_id = ? AND part >= ?", ca_id, parts));
  return Ok();
}

}  // namespace

Result<store::CRL> LocalCARepo::CRL(const base::Context& ctx, std::string_view ca_id) const {
  constexpr std::string_view phrase = "load revocation list";
  // One hold for both reads: the parts are those of the number read.
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap(phrase, std::move(conn).error());
  QV_ASSIGN_OR_RETURN(auto crl, ReadRow(*conn, phrase,
                                        "SELECT crl_number, crl_this_update, crl_next_update FROM local_cas WHERE id = ?",
                                        [](const Stmt& row) {
                                          return store::CRL{.Number = row.Int(0),
                                                            .ThisUpdate = parseTime(row.NullableText(1)),
                                                            .NextUpdate = parseTime(row.NullableText(2))};
                                        },
                                        ca_id));
  if (!crl) return Error::Wrap(phrase, Error(ErrNoRows));
  QV_ASSIGN_OR_RETURN(auto parts, ReadRows(*conn, phrase,
                                           "SELECT bytes FROM local_ca_crl_parts WHERE ca_id = ? ORDER BY part",
                                           [](const Stmt& row) { return row.Bytes(0); }, ca_id));
  std::size_t size = 0;
  for (const auto& p : parts) size += p.size();
  crl->DER.reserve(size);
  for (const auto& p : parts) crl->DER += p;
  return *crl;
}

Result<void> LocalCARepo::SaveCRL(const base::Context& ctx, std::string_view ca_id, const store::CRL& crl) const {
  return InTransaction(db_, ctx, "save revocation list",
                       [&](Tx& tx) { return SaveCRLOn(tx, ca_id, crl, std::nullopt); });
}

Result<void> LocalCARepo::SaveCRL(Tx& tx, std::string_view ca_id, const store::CRL& crl,
                                  std::optional<std::string_view> stored) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  return SaveCRLOn(tx, ca_id, crl, stored);
}

Result<void> LocalCARepo::WithTransaction(const base::Context& ctx, const Also& work) const {
  return InTransaction(db_, ctx, "local CA transaction", [&](Tx& tx) { return work(tx); });
}

#undef QV_LOCAL_CA_COLUMNS
#undef QV_ISSUED_SELECT

}  // namespace quorvane::store
