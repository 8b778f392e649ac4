#pragma once

// The local CA issuer: binds the certificate functions to the stored CAs,
// keeps the issued register complete, revokes, and signs each CA's
// revocation list with a running number.

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "localca/certs.h"
#include "ossl/ossl.h"
#include "store/certificate.h"
#include "store/db.h"
#include "store/local_ca_repo.h"
#include "store/sealer.h"

namespace quorvane::localca {

// A stored CA with its parsed certificate and its unsealed key.
struct LoadedCA {
  store::LocalCA CA;
  ossl::X509Ptr Cert;
  ossl::PKeyPtr Key;
};

// The URLs a CA's certificates carry; empty while the revocation-list
// service is off.
struct CAURLs {
  std::string CRLURL;
  std::string IssuerURL;
};

// What Issue gives the caller to store as the record's material.
struct IssueResult {
  std::string CertPEM;   // the leaf alone
  std::string ChainPEM;  // the issuing CA, then its own chain
  std::string KeyEnc;    // the leaf's key PEM, sealed
  base::Time NotAfter;
};

// How many register entries a revocation marked, and the error that ended
// it; entries may have been revoked even when Err is set (a list that could
// not be signed does not undo them).
struct RevokeResult {
  std::int64_t Count = 0;
  std::optional<quorvane::Error> Err;
};

// A revocation of superseded issues stored in a caller's transaction, with
// what completing it takes once that transaction is committed.
struct SupersededMark {
  std::int64_t Count = 0;
  // The CA it ran under, and its ask for a list: any signing of that CA's
  // list that starts after the ask lists the entries.
  LoadedCA CA;
  std::uint64_t Ask = 0;
  // The other CAs whose entries it revoked (a certificate moved to another
  // CA keeps its earlier entries).
  std::vector<std::string> OtherCAs;
};

// Whether reason is an RFC 5280 CRLReason the issuer accepts (0 to 5).
bool ValidReason(std::int64_t reason);
// How long a CA's list may stand before it is signed anew: 24 hours for an
// intermediate or imported CA, 720 hours for a root created here.
base::Duration RefreshAfter(const store::LocalCA& ca);

// A version 2 revocation list over entries in their order, with authority
// key identifier and list number; err.localca.crl_unable for a CA
// certificate that cannot sign lists, err.localca.sign when signing fails.
Result<std::string> BuildCRL(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                             std::int64_t number, base::Time this_update, base::Time next_update);

// One per server. Issuing runs concurrently; signing of lists is serialised
// by one lock across all CAs, so numbers are never reused.
class Issuer {
 public:
  // cas and cipher may be null (the local CA is then off); both must outlive
  // the issuer.
  Issuer(const store::LocalCARepo* cas, const store::Sealer* cipher, const base::Clock& clock);

  // The published base URL of the revocation-list service, or empty. Set
  // during start-up, before the issuer is shared; called on every URLs from
  // any thread.
  std::function<std::string()> BaseURL;

  // The CA with its key: err.localca.off without repository or cipher,
  // err.localca.not_found, err.localca.no_key for a CA whose key is kept
  // elsewhere; store errors pass through.
  Result<LoadedCA> LoadCA(const base::Context& ctx, std::string_view id) const;

  // Issuer URL (always, while a base URL is set) and CRL URL (only for a CA
  // certificate that can sign lists).
  CAURLs URLs(const store::LocalCA& ca, const X509& cert) const;

  // Writes that belong with a leaf's register entry (its record's
  // material), run in the entry's transaction: both are stored or neither.
  using KeepFunc = std::function<Result<void>(store::Tx& tx, const IssueResult& issued)>;

  // Issues a leaf for a certificate record with source internal and enters
  // it in the register, together with keep when set. An empty record ID is
  // filled with a new one first. The record itself is written only by keep.
  Result<IssueResult> Issue(const base::Context& ctx, store::Certificate& cert,
                            const KeepFunc& keep = nullptr) const;

  // Enters cert in the register under the CA and the certificate row; also
  // as LocalCARepo::RecordIssued.
  Result<void> Record(const base::Context& ctx, std::string_view ca_id, std::string_view cert_id, const X509& cert,
                      const store::LocalCARepo::Also& also = nullptr) const;

  // Revokes every valid issue of the certificate row (entering current
  // first, when given) and signs anew the list of every CA whose entries
  // changed, the given CA's list even when none did.
  RevokeResult Revoke(const base::Context& ctx, std::string_view ca_id, std::string_view cert_id,
                      const X509* current, std::int64_t reason);

  // Writes that belong with a revocation of count entries (count above 0),
  // run in its transaction: both are stored or neither (their failure
  // undoes the revocation).
  using AlsoRevoked = std::function<Result<void>(store::Tx& tx, std::int64_t count)>;

  // Revokes, as superseded, every valid issue of the row but current
  // (entering current first), and returns once the lists that changed are
  // signed anew and stored; signs nothing when none did. also, when set,
  // runs in the revocation's transaction.
  RevokeResult RevokeSuperseded(const base::Context& ctx, std::string_view ca_id, std::string_view cert_id,
                                const X509& current, const AlsoRevoked& also = nullptr);
  // The CA as last parsed here, when it can sign lists and its key still
  // opens; nullopt otherwise (one not parsed yet among them). Found before
  // the caller's transaction begins, for RevokeSupersededIn and
  // RevokeSupersededInStep.
  std::optional<LoadedCA> ParsedSigner(std::string_view ca_id) const;
  // RevokeSuperseded's writes within the caller's transaction tx, under
  // signer as ParsedSigner gave it, which tx must still hold as it was
  // parsed: a changed row is refused before anything is written. The CA's
  // list is signed and stored as tx's group commits (one signing for every
  // revocation in that group), so the sync that stores the revocation
  // stores its list; CompleteRevocation then finds it signed. Any error
  // leaves tx with writes of this call in it: run it in a savepoint.
  Result<SupersededMark> RevokeSupersededIn(store::Tx& tx, const LoadedCA& signer, std::string_view cert_id,
                                            const CertFacts& current, const AlsoRevoked& also = nullptr);
  // RevokeSupersededIn for a step of tx's group (store::GroupStep), which
  // cannot leave another: the list's step must have been left for that
  // group by LeaveList in one of its members.
  Result<SupersededMark> RevokeSupersededInStep(store::Tx& tx, const LoadedCA& signer, std::string_view cert_id,
                                                const CertFacts& current, const AlsoRevoked& also = nullptr);
  // Leaves signer's list step in tx for revocations that steps of its group
  // make: it runs after them and signs only when a revocation asked for a
  // list that no stored one covers yet.
  void LeaveList(store::Tx& tx, const LoadedCA& signer);
  // After the transaction of mark committed: returns once a list of its CA
  // signed after its ask is stored (as a rule the one signed as that
  // transaction's group committed), or with that signing's error, and signs
  // the other CAs' lists anew; nothing for a mark that revoked nothing.
  RevokeResult CompleteRevocation(const base::Context& ctx, const SupersededMark& mark);

  // Signs and stores the CA's next list.
  Result<void> SignCRL(const base::Context& ctx, std::string_view ca_id);

  // Calls fn on the thread of each revocations' signing round once it has
  // begun, before it waits for the database (a round of its own, for an ask
  // no signing covers yet). Set before the issuer is shared.
  void BeforeRoundForTest(std::function<void()> fn);

 private:
  // A stored CA parsed and unsealed, with the row it was made from.
  struct parsedCA {
    store::LocalCA Row;
    ossl::X509Ptr Cert;
    ossl::PKeyPtr Key;
    // The first certificate of the chain, the CA itself for a root; null
    // with the parse error when the chain cannot be read (which stops
    // issuing only, not the lists).
    ossl::X509Ptr Anchor;
    std::optional<quorvane::Error> AnchorError;
  };
  // The CA's row and its parsed form. The row is read and its key unsealed
  // on every call, so a changed row or a failing cipher is seen at once;
  // certificate, chain and key are parsed again only when the row differs
  // from the parsed one in a field a leaf is made from (every issuance
  // otherwise spent most of its time in OpenSSL's decoders and their locks).
  // The parsed form's Row is then the row as read now in those fields.
  Result<std::pair<store::LocalCA, std::shared_ptr<const parsedCA>>> loadParsed(const base::Context& ctx,
                                                                               std::string_view id) const;
  // The CA as the last loadParsed left it, or null.
  std::shared_ptr<const parsedCA> lastParsed(std::string_view id) const;
  // Issues from ca; with checked, the register's transaction first reads the
  // CA's row and fails when it is no longer ca.Row.
  Result<IssueResult> issueFrom(const base::Context& ctx, store::Certificate& cert, const parsedCA& ca, bool checked,
                                const KeepFunc& keep) const;
  Result<LoadedCA> LoadSigningCA(const base::Context& ctx, std::string_view ca_id) const;
  // The CA as last parsed, when it can sign lists and its key still opens.
  std::optional<LoadedCA> lastSigner(std::string_view ca_id) const;
  // RevokeSupersededIn under ca; with checked, it first reads the CA's row
  // and fails when it is no longer ca.CA.
  // With leave, it leaves the list's step in tx.
  Result<SupersededMark> revokeSupersededIn(store::Tx& tx, const LoadedCA& ca, std::string_view cert_id,
                                            const CertFacts& current, const AlsoRevoked& also, bool checked,
                                            bool leave = true);
  // RevokeSuperseded under ca, in a transaction of its own.
  RevokeResult revokeSupersededBy(const base::Context& ctx, const LoadedCA& ca, std::string_view cert_id,
                                  const CertFacts& current, const AlsoRevoked& also, bool checked);
  // Reads what changed in the register, signs and stores the list of ca
  // (its certificate and key as given) in tx.
  Result<void> signIn(store::Tx& tx, const store::LocalCA& ca, const X509& cert, const EVP_PKEY& key)
      QV_REQUIRES(crlMu);
  // The step that signs ca's list as a group commits: it covers every ask
  // made by the time it runs, and once the group is on the disk or lost
  // records its outcome for the asks it covered (dropping what is kept of
  // the CA when it failed), then tells told. Signing runs on the group's
  // holder, so crlMu is taken only while the database is held.
  // It signs only when an ask is not covered by a stored list yet, unless
  // always (a signing asked for as such).
  store::GroupStep listStep(const LoadedCA& ca, std::function<void(const Result<void>&)> told = nullptr,
                            bool always = false);
  // Leaves ca's list step in tx, shared by every revocation of its group.
  void leaveList(store::Tx& tx, const LoadedCA& ca);
  // The DER of the CA's list entries valid at now, in the list's order, from
  // what is kept of the CA brought up to date with the register as tx reads
  // it; number is set to the CA's latest list number. Valid until the next
  // call.
  Result<const std::string*> listedEntries(store::Tx& tx, std::string_view ca_id, base::Time now,
                                           std::int64_t& number) QV_REQUIRES(crlMu);
  // Waits for ca's list as ask covers it, then signs the list of every CA
  // of others; the first error goes into out.
  void SignChanged(const base::Context& ctx, const LoadedCA& ca, std::uint64_t ask,
                   const std::vector<std::string>& others, RevokeResult& out);
  // The CAs of entries revoked at at, other than ca_id.
  static std::vector<std::string> othersOf(std::span<const store::IssuedCert> entries, std::string_view ca_id,
                                           base::Time at);
  // Asks for a list of the CA: every signing that starts after the ask
  // lists what was written before it. Never waits; safe while a
  // transaction holds the database.
  std::uint64_t askList(std::string_view ca_id);
  // Returns once a list of ca signed after ask is stored, or with the error
  // of the signing that covered ask. Callers that mark entries at the same
  // time share one signing: each asks after its mark, so any signing that
  // starts after an ask lists that caller's entries. A caller whose ask no
  // signing covered yet commits a transaction that leaves the list step,
  // whether or not ctx has ended: the signing is short, and a caller that
  // left before its ask is covered could leave its entries off every list
  // until the next revocation.
  Result<void> waitForList(const base::Context& ctx, const LoadedCA& ca, std::uint64_t ask);

  const store::LocalCARepo* cas_;
  const store::Sealer* cipher_;
  const base::Clock& clock_;
  base::Mutex crlMu;
  // The signings of each CA's revocations: how many callers asked, how
  // many a finished signing covered, how many a stored list covers, and the
  // error of the latest signing that failed.
  struct signRounds {
    std::uint64_t Asked = 0;
    std::uint64_t Covered = 0;
    std::uint64_t Listed = 0;
    std::optional<quorvane::Error> Err;
  };
  // A CA's revoked entries as its latest list from here held them, each
  // encoded once, and how far the register was read for them.
  struct listedCA {
    struct entry {
      std::string NotAfter;
      std::string DER;
    };
    std::int64_t Seen = -1;  // the highest change stamp read; -1: none yet
    std::int64_t Removed = 0;
    std::string FilteredAt;  // the latest time expired entries were dropped at
    std::string Soonest;     // no entry expires before it; empty: no entry
    // By revocation time, then serial, both as stored: the list's order.
    using Map = std::map<std::pair<std::string, std::string>, entry>;
    Map Entries;
    std::map<std::string, std::string, std::less<>> RevokedAt;  // by serial: its key's time
    std::string Encoded;  // the entries' DER in order, while Fresh, as of the last sync
    bool Fresh = false;
    // The lowest place changed since the last sync, and by how many bytes
    // the entries grew there.
    std::optional<Map::key_type> Touched;
    std::int64_t Grown = 0;
    // The list stored last by this issuer and its number: while the stored
    // number is this one, the stored parts are these bytes.
    std::string Stored;
    std::int64_t StoredNumber = -1;

    // Remove or add one entry; Encoded follows at the next sync.
    void drop(Map::iterator it);
    void add(Map::key_type key, entry e);
    // Brings Encoded up to date with the entries.
    void sync();
    void touch(const Map::key_type& key, std::int64_t grown);
  };
  std::map<std::string, listedCA, std::less<>> listed_ QV_GUARDED_BY(crlMu);
  std::function<void()> beforeRound_;
  // Numbers SignCRL's calls, so each signs a list of its own.
  std::atomic<std::uint64_t> signCalls_{0};
  base::Mutex roundsMu_;
  std::map<std::string, signRounds, std::less<>> rounds_ QV_GUARDED_BY(roundsMu_);
  mutable base::Mutex parsedMu_;
  mutable std::map<std::string, std::shared_ptr<const parsedCA>, std::less<>> parsed_ QV_GUARDED_BY(parsedMu_);
};

}  // namespace quorvane::localca
