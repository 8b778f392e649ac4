#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/certificate.h"
#include "store/db.h"
#include "store/sealer.h"

namespace quorvane::store {

// The key material of one certificate row.
struct Material {
  std::string CertificatePEM;
  std::string ChainPEM;
  // Already encrypted by the caller with the secret cipher; passed through unchanged.
  std::string PrivateKeyEnc;
  // Read only: the revision of the stored material, raised by every write of
  // it, so it names this certificate even where a renewal keeps the expiry.
  std::int64_t Rev = 0;
};

// What each renewal by the local CA gets once it takes over an imported certificate.
struct Takeover {
  std::string Purpose;
  std::int64_t ValidityDays = 0;
  std::string KeyType;
  std::int64_t RenewBeforeDays = 0;
};

// A certificate taken from a file.
struct Imported {
  std::string CommonName;
  std::vector<std::string> SANs;
  base::Time NotAfter;
  std::string KeyType;
  bool IsCA = false;
  std::string Issuer;
  store::Material Material;
  std::string LocalCAID;
  // Present when the local CA renews this certificate from now on.
  std::optional<Takeover> Renew;
};

// How many certificate rows there are, and how many of them are in error.
// What a list of certificates shows of one row (see EachShown), as views
// into the row being read; SANs are split from the stored text.
struct ShownCertificate {
  std::string_view ID;
  std::string_view CommonName;
  std::vector<std::string> SANs;
  std::string_view Status;
  std::string_view ChallengeType;
  std::string_view CADirURL;
  std::string_view DNSProvider;
  std::string_view ProjectID;
  base::Time NotAfter;
  std::string_view LastError;
  std::string_view LastErrorMsg;
  std::string_view Source;
  bool IsCA = false;
  std::string_view LocalCAID;
  base::Time CreatedAt;

  bool Imported() const { return Source == kSourceImported; }
  bool Internal() const { return Source == kSourceInternal; }
};

struct CertificateCounts {
  std::int64_t Total = 0;
  std::int64_t Errored = 0;
};

// A certificate as the status summary sees it.
struct CertificateExpiry {
  std::string CommonName;
  base::Time NotAfter;  // zero before the first issuance
  std::string Status;
};

// The one gateway to certificate rows and their material. Stateless over the
// shared DB (plus an optional sealer for eab_hmac); safe from any thread.
// Boolean results say whether a row changed.
// What NamesChangedSince read: the rows, the stamp to read after next time
// and the deletions' counter, which, once it moved, asks for a read of all.
struct NameChanges {
  std::vector<Certificate> Changed;
  std::int64_t Stamp = 0;
  std::int64_t Removed = 0;
};

class CertificateRepo {
 public:
  explicit CertificateRepo(DB& db, const Sealer* sealer = nullptr, const base::Clock& clock = base::RealClock::Get())
      : db_(db), sealer_(sealer), clock_(&clock) {}

  CertificateRepo& WithSealer(const Sealer* sealer) {
    sealer_ = sealer;
    return *this;
  }
  CertificateRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Inserts cert, filling in ID, CreatedAt, UpdatedAt and the defaults
  // (status pending, source acme, 30 renewal days) in the caller's record.
  // A sealing failure is returned as it is, before anything is written.
  Result<void> Create(const base::Context& ctx, Certificate& cert) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Create(Tx& tx, Certificate& cert) const;
  // Creates an active row from a file with its material, in one
  // transaction.
  Result<Certificate> CreateImported(const base::Context& ctx, const Imported& imported,
                                     std::string_view project_id) const;
  // The same within the caller's transaction on this repository's database.
  Result<Certificate> CreateImported(Tx& tx, const Imported& imported, std::string_view project_id) const;
  // Replaces names, expiry and material of an imported row (not of one the
  // local CA took over).
  Result<bool> ReplaceImported(const base::Context& ctx, std::string_view id, const Imported& imported) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> ReplaceImported(Tx& tx, std::string_view id, const Imported& imported) const;
  Result<void> LinkLocalCA(const base::Context& ctx, std::string_view id, std::string_view local_ca_id) const;

  // A missing row is an error that carries ErrNoRows ("scan certificate: ...").
  Result<Certificate> Get(const base::Context& ctx, std::string_view id) const;
  // All rows by common name.
  Result<std::vector<Certificate>> List(const base::Context& ctx) const;
  // The rows of List, handed to visit one at a time while the connection is
  // held, so a long list is never held in memory: visit must not use the
  // store. EABHMAC stays empty (nothing is unsealed). With a project, only
  // the rows of that project ID; an empty one means the rows without a
  // project. A failing visit ends the read with its error.
  using Visit = std::function<Result<void>(const Certificate&)>;
  Result<void> Each(const base::Context& ctx, const Visit& visit) const;
  Result<void> EachInProject(const base::Context& ctx, std::string_view project_id, const Visit& visit) const;
  // Where a page of the list starts: after the row of this common name and
  // ID, in the order of the list with ties in ID order.
  struct PageStart {
    std::string CommonName;
    std::string ID;
  };
  struct PageQuery {
    // The rows of that project ID, of none when it is empty; all without.
    std::optional<std::string> ProjectID;
    // The first page without.
    std::optional<PageStart> After;
    std::int64_t Limit = 0;
  };
  // One page of the rows of Each or EachInProject in one statement, handed
  // to visit as Each does; the connection is free again between pages, so a
  // reader may wait between them. Ties of a common name come in ID order, so
  // a page starting after the last row of the one before misses and repeats
  // no row that stays in the table meanwhile.
  Result<void> EachPage(const base::Context& ctx, const PageQuery& page, const Visit& visit) const;
  // The rows of Each with only what a list of certificates shows: ID,
  // CommonName, SANs, Status, ChallengeType, CADirURL, DNSProvider,
  // ProjectID, NotAfter, LastError, LastErrorMsg, Source, IsCA, LocalCAID and
  // CreatedAt; every other field keeps its default. A list of thousands
  // reads and orders a third of the columns.
  Result<void> EachShown(const base::Context& ctx, const Visit& visit) const;
  // The same rows as views into the row being read (SANs split), so a list
  // makes its own rows without a record between: valid only while visit
  // runs, which may move SANs away.
  using ShownVisit = std::function<Result<void>(ShownCertificate&)>;
  Result<void> EachShownView(const base::Context& ctx, const ShownVisit& visit) const;
  // The rows of List with only ID, CommonName, SANs, IsCA and HTTPWebroot,
  // for matching names against every certificate and the certificate
  // pickers; every other field keeps its default.
  Result<std::vector<Certificate>> ListNames(const base::Context& ctx) const;
  // The rows of ListNames whose names were inserted or written after the
  // stamp after, in the same order; without after, all of them.
  Result<NameChanges> NamesChangedSince(const base::Context& ctx, std::optional<std::int64_t> after) const;
  // The number of rows per project ID, in one aggregate statement; a
  // project without certificates is absent.
  Result<std::map<std::string, std::int64_t, std::less<>>> CountByProject(const base::Context& ctx) const;
  // The number of rows per pair of CA directory and account e-mail, both
  // exactly as stored, in one aggregate statement.
  using AccountKey = std::pair<std::string, std::string>;
  Result<std::map<AccountKey, std::int64_t>> CountByAccount(const base::Context& ctx) const;
  // Every row (local CA certificates included) and those in status "error",
  // counted in one statement, for pages that show only the figures.
  Result<CertificateCounts> Counts(const base::Context& ctx) const;
  // The number of rows per status, in one aggregate statement; a status no
  // row has is absent.
  Result<std::map<std::string, std::int64_t, std::less<>>> CountByStatus(const base::Context& ctx) const;
  // Name, expiry and status of every certificate, in storage order (sorting
  // in the engine costs several times the read); reads no material and
  // unseals nothing.
  Result<std::vector<CertificateExpiry>> ListExpiry(const base::Context& ctx) const;
  // Every certificate's common name by its ID, reading only those two
  // columns (the audit page labels its targets with them).
  Result<std::map<std::string, std::string>> CommonNames(const base::Context& ctx) const;
  // The scheduler's candidates: pending, active or error rows that are Renewable.
  Result<std::vector<Certificate>> ListRenewable(const base::Context& ctx) const;
  // Those of them that can be due at now, chosen in the engine: every row the
  // renewal rule could take at now is among them, most that it would not are
  // not, so the caller still applies its rule. Only the fields that rule
  // reads are set: ID, Status and NextAttemptAt; RenewAt for an active row
  // with a kept renewal time (chosen by it alone); RenewBeforeDays, NotAfter
  // and LastRenewedAt for an active row without one (a pending or failed row
  // is judged by its retry delay alone). Get reads the whole row of one taken.
  Result<std::vector<Certificate>> ListRenewable(const base::Context& ctx, base::Time now) const;
  // The rows of ListRenewable at now, each handed to visit while the
  // connection is held, so nothing is copied for a row the caller leaves:
  // the candidate's texts are valid during the call only, and visit must
  // not use the store. The rows with a kept renewal time and the pending and
  // failed ones come from one index alone. A failing visit ends the read
  // with its error.
  using VisitCandidate = std::function<Result<void>(const RenewalCandidate&)>;
  Result<void> EachRenewable(const base::Context& ctx, base::Time now, const VisitCandidate& visit) const;
  // The active candidates whose renewal time is not kept (new, or changed
  // since), with the fields of ListRenewable but RenewAt.
  Result<std::vector<Certificate>> ListRenewAtUnknown(const base::Context& ctx) const;
  // Keeps the renewal times worked out for rows of ListRenewAtUnknown, in one
  // transaction; a row whose expiry, lead or last renewal changed since it
  // was read keeps none.
  Result<void> KeepRenewAt(const base::Context& ctx, const std::vector<Certificate>& rows) const;
  // Active rows expiring at or before bound, soonest first.
  Result<std::vector<Certificate>> ListExpiringBefore(const base::Context& ctx, base::Time bound) const;

  // An operator's edit of an ACME row; reissue says the issuance changed.
  // Empty key type and empty HMAC keep the stored values.
  Result<bool> Update(const base::Context& ctx, const Certificate& cert, bool reissue) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> Update(Tx& tx, const Certificate& cert, bool reissue) const;
  Result<bool> SetProject(const base::Context& ctx, std::string_view id, std::string_view project_id,
                          bool follow_project, std::string_view dns_provider,
                          std::string_view dns_credential_id) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> SetProject(Tx& tx, std::string_view id, std::string_view project_id, bool follow_project,
                          std::string_view dns_provider, std::string_view dns_credential_id) const;

  Result<void> MarkRenewed(const base::Context& ctx, std::string_view id, base::Time not_after) const;
  // A renewal's success in one transaction: the row marked as MarkRenewed
  // does, then also (may be empty; the caller's records of the outcome). When
  // the row's issuance (Certificate::SameIssuance) is no longer ordered's, it
  // is marked as MarkRenewedStale does instead and its present CA directory,
  // key type, common name and SANs are returned. A missing row is no error.
  using Also = std::function<Result<void>(Tx& tx)>;
  Result<std::optional<Certificate>> RecordRenewed(const base::Context& ctx, const Certificate& ordered,
                                                   base::Time not_after, const Also& also) const;
  // As MarkRenewed, but back to pending: the definition changed during the order.
  Result<void> MarkRenewedStale(const base::Context& ctx, std::string_view id, base::Time not_after) const;
  Result<void> MarkFailed(const base::Context& ctx, std::string_view id, std::string_view error_text,
                          std::int64_t retry_count, base::Time next_attempt) const;
  Result<void> SetLastErrorMsg(const base::Context& ctx, std::string_view id, std::string_view msg) const;
  // A renewal's failure in one transaction: MarkFailed with the localised
  // text error_msg (may be empty) as SetLastErrorMsg sets it, then also (may
  // be empty; the caller's records of the outcome).
  Result<void> RecordFailed(const base::Context& ctx, std::string_view id, std::string_view error_text,
                            std::string_view error_msg, std::int64_t retry_count, base::Time next_attempt,
                            const Also& also) const;
  // Back to pending with expiry and retry state cleared; not for imported rows or CAs' own rows.
  Result<bool> RequestRenew(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> RequestRenew(Tx& tx, std::string_view id) const;
  Result<void> MarkRevoked(const base::Context& ctx, std::string_view id) const;
  Result<void> SetRevokeSuperseded(const base::Context& ctx, std::string_view id, bool on) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> SetRevokeSuperseded(Tx& tx, std::string_view id, bool on) const;

  // Writes the material; an unknown ID writes nothing and is no error.
  Result<void> StoreMaterial(const base::Context& ctx, std::string_view id, const Material& material) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> StoreMaterial(Tx& tx, std::string_view id, const Material& material) const;
  // A missing row is an error that carries ErrNoRows ("get material: ...").
  Result<Material> GetMaterial(const base::Context& ctx, std::string_view id) const;
  // The certificates table's change counter: it moves on with every write of
  // a row, so a value read again means no row changed since (times have
  // whole seconds and cannot tell).
  Result<std::int64_t> ChangeCount(const base::Context& ctx) const;
  // The change counter of what ListNames reads: it moves on with every
  // insert and delete and with an update that changes one of those columns,
  // so a value read again means ListNames would read the same rows.
  Result<std::int64_t> NamesChangeCount(const base::Context& ctx) const;
  // Every row's ID, material revision (raised whenever its material is
  // written) and certificate text, in one statement, handed to visit while
  // the connection is held: visit must not use the store.
  using VisitPEM = std::function<Result<void>(std::string_view id, std::int64_t rev, std::string_view pem)>;
  Result<void> EachCertificatePEM(const base::Context& ctx, const VisitPEM& visit) const;
  // Deletes the row; its tasks and history go with it.
  Result<bool> Delete(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> Delete(Tx& tx, std::string_view id) const;

 private:
  Result<void> markRenewed(const base::Context& ctx, std::string_view id, base::Time not_after,
                           std::string_view status) const;
  template <class... Args>
  Result<std::vector<Certificate>> query(const base::Context& ctx, std::string_view sql, const Args&... args) const;
  Result<Certificate> scan(const Stmt& row) const;
  template <class... Args>
  Result<void> visit(const base::Context& ctx, std::string_view sql, const Visit& fn, const Args&... args) const;
  std::string Now() const;

  DB& db_;
  const Sealer* sealer_;
  const base::Clock* clock_;
};

}  // namespace quorvane::store
