#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

// One CA of the local certificate authority.
struct LocalCA {
  std::string ID;
  std::string Name;
  // The CA that issued this one; empty for a root.
  std::string ParentID;
  std::string Purpose;
  std::string KeyType;
  std::string CertificatePEM;
  // Its issuers up to the root; empty for a root.
  std::string ChainPEM;
  // The private key as the secret cipher's output, made by the caller;
  // empty for a CA whose key lives elsewhere.
  std::string KeyEnc;
  base::Time NotAfter;
  bool Imported = false;
  // The CA's own row in certificates; empty for none.
  std::string CertificateID;
  base::Time CreatedAt;

  bool HasKey() const { return !KeyEnc.empty(); }
  bool Root() const { return ParentID.empty(); }
};

// A CA's latest signed revocation list; Number 0 means none was signed yet.
struct CRL {
  std::int64_t Number = 0;
  std::string DER;
  base::Time ThisUpdate;
  base::Time NextUpdate;
};

// RFC 5280 revocation reasons the store writes itself.
inline constexpr std::int64_t kReasonUnspecified = 0;
inline constexpr std::int64_t kReasonSuperseded = 4;

// One certificate a CA signed, by serial (lower-case hex, no leading zeros).
struct IssuedCert {
  std::string CAID;
  std::string Serial;
  // The certificates row it belongs to; no reference, so a revoked entry
  // outlives the row.
  std::string CertificateID;
  std::string CommonName;
  base::Time NotAfter;
  base::Time IssuedAt;
  // Zero while not revoked.
  base::Time RevokedAt;
  std::int64_t Reason = 0;
};

// One entry of a revocation list: the serial as stored (hexadecimal), when
// and why it was revoked.
struct RevokedEntry {
  std::string Serial;
  base::Time RevokedAt;
  std::int64_t Reason = 0;
};

// One entry of the register as a signer keeping a CA's list between
// signings reads it after a change. The two times are the stored texts,
// which order and compare as the list's own query does.
struct RegisterChange {
  std::string Serial;
  // Empty while not revoked.
  std::string RevokedAt;
  std::int64_t Reason = 0;
  std::string NotAfter;
  // The register's change counter as of the entry's last listed change.
  std::int64_t Changed = 0;
};

// What changed in a CA's register after a given point of the change counter.
struct RegisterChanges {
  // Every entry of the CA stamped after the point, in no particular order.
  std::vector<RegisterChange> Entries;
  // Moves on with every entry deleted from any CA's register: a signer that
  // sees it move reads the CA's entries whole.
  std::int64_t Removed = 0;
  // The CA's latest list number; 0 before the first.
  std::int64_t ListNumber = 0;
};

// The local CAs, the register of what each signed and each CA's latest
// revocation list. Stateless over the shared DB; safe from any thread.
// Every bound on an expiry is strict: an entry expiring at the given time
// counts as expired.
class LocalCARepo {
 public:
  explicit LocalCARepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  LocalCARepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Inserts the CA, filling ID (when empty) and CreatedAt in the caller's
  // record. An unknown parent or certificate row fails with the foreign-key
  // error (ErrConstraint).
  Result<void> Create(const base::Context& ctx, LocalCA& ca) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Create(Tx& tx, LocalCA& ca) const;
  Result<void> SetKey(const base::Context& ctx, std::string_view id, std::string_view key_enc, bool imported) const;
  // Links the CA's own certificate row; empty unlinks it.
  Result<void> SetCertificateID(const base::Context& ctx, std::string_view id, std::string_view cert_id) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> SetCertificateID(Tx& tx, std::string_view id, std::string_view cert_id) const;
  // nullopt when no CA has this ID.
  Result<std::optional<LocalCA>> Get(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<std::optional<LocalCA>> Get(Tx& tx, std::string_view id) const;
  // Every CA by name.
  Result<std::vector<LocalCA>> List(const base::Context& ctx) const;
  // Whether the CA has a child CA, or certificates that are no CAs name it.
  Result<bool> InUse(const base::Context& ctx, std::string_view id) const;
  // Deletes the CA, its own certificate row (with that row's tasks and
  // history) and its register, in one transaction. A CA that is still the
  // parent of another is refused (ErrConstraint) and nothing changes.
  Result<void> Delete(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Delete(Tx& tx, std::string_view id) const;

  // Enters a signed certificate (IssuedAt now when zero). A serial already
  // entered keeps its expiry, issue time and revocation and takes only the
  // new certificate row.
  // also, when set, runs in the same transaction after the entry (the
  // caller's own writes of the certificate): both are stored or neither.
  using Also = std::function<Result<void>(Tx& tx)>;
  Result<void> RecordIssued(const base::Context& ctx, IssuedCert cert, const Also& also = nullptr) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> RecordIssued(Tx& tx, IssuedCert cert) const;
  // Revokes every still-valid, unrevoked issue of the certificate row at
  // time at; returns how many.
  Result<std::int64_t> RevokeCertificate(const base::Context& ctx, std::string_view cert_id, std::int64_t reason,
                                         base::Time at) const;
  // As RevokeCertificate with reason superseded, sparing current_serial.
  Result<std::int64_t> RevokeSuperseded(const base::Context& ctx, std::string_view cert_id,
                                        std::string_view current_serial, base::Time at) const;
  // The same within the caller's transaction on this repository's database.
  Result<std::int64_t> RevokeSuperseded(Tx& tx, std::string_view cert_id, std::string_view current_serial,
                                        base::Time at) const;
  // Revokes each entry named by its CA and serial with reason at time at,
  // unless it is revoked already, within tx; returns how many.
  Result<std::int64_t> RevokeEntries(Tx& tx, std::span<const IssuedCert> entries, std::int64_t reason,
                                     base::Time at) const;
  // The CA's revoked entries still valid at time at: earliest revocation
  // first, ties by serial as text.
  Result<std::vector<IssuedCert>> Revoked(const base::Context& ctx, std::string_view ca_id, base::Time at) const;
  // What a revocation list holds of each entry Revoked returns, in the same
  // order, read alone: a list of 100,000 entries is read for every signing.
  Result<std::vector<RevokedEntry>> RevokedEntries(const base::Context& ctx, std::string_view ca_id,
                                                   base::Time at) const;
  // The CA's entries changed after the change counter stood at after (every
  // entry for a negative after), with the deletion counter and the CA's list
  // number, read together; for an unknown CA an error that carries ErrNoRows.
  Result<RegisterChanges> ChangedSince(const base::Context& ctx, std::string_view ca_id, std::int64_t after) const;
  // The same within the caller's transaction on this repository's database.
  Result<RegisterChanges> ChangedSince(Tx& tx, std::string_view ca_id, std::int64_t after) const;
  // Every issue of the certificate row, newest first, ties by serial.
  Result<std::vector<IssuedCert>> IssuedFor(const base::Context& ctx, std::string_view cert_id) const;
  // The same within the caller's transaction on this repository's database.
  Result<std::vector<IssuedCert>> IssuedFor(Tx& tx, std::string_view cert_id) const;
  // The latest expiry among the CA's entries still valid at time at, revoked
  // or not; the zero time when there is none.
  Result<base::Time> ListedUntil(const base::Context& ctx, std::string_view ca_id, base::Time at) const;

  // The CA's latest list; for an unknown CA an error that carries ErrNoRows.
  Result<store::CRL> CRL(const base::Context& ctx, std::string_view ca_id) const;
  // Replaces the CA's list state whole; the number is stored as given.
  Result<void> SaveCRL(const base::Context& ctx, std::string_view ca_id, const store::CRL& crl) const;
  // The same within the caller's transaction on this repository's database.
  // A caller that knows the list's DER as stored now passes it as stored:
  // only the parts that differ from it are written.
  Result<void> SaveCRL(Tx& tx, std::string_view ca_id, const store::CRL& crl,
                       std::optional<std::string_view> stored = std::nullopt) const;
  // Runs work in a transaction of its own on this repository's database,
  // for writes that must be stored with what work read (a list with the
  // register it was made from) or not at all.
  Result<void> WithTransaction(const base::Context& ctx, const Also& work) const;

 private:
  template <class... Args>
  Result<std::vector<IssuedCert>> issued(const base::Context& ctx, std::string_view sql, const Args&... args) const;

  DB& db_;
  const base::Clock* clock_;
};

inline LocalCARepo NewLocalCARepo(DB& db) { return LocalCARepo(db); }

}  // namespace quorvane::store
