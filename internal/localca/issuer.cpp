#include "localca/issuer.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>

#include "base/timefmt.h"
#include "dnsname/dnsname.h"
#include "i18n/message.h"
#include "localca/crl_internal.h"
#include "localca/keys.h"
#include "localca/x509_build.h"
#include "store/conventions.h"

namespace quorvane::localca {
namespace {

// A list counts from five minutes before its signing, for clocks that lag.
constexpr auto kListBackdate = std::chrono::minutes(5);
constexpr int kShortListDays = 7;
constexpr int kRootListDays = 180;

base::Time WholeSeconds(base::Time t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

bool RootCreatedHere(const store::LocalCA& ca) { return ca.ParentID.empty() && !ca.Imported; }

// Whether b issues as a does: every field of the row a leaf is made from.
bool SameSigner(const store::LocalCA& a, const store::LocalCA& b) {
  return a.ID == b.ID && a.Name == b.Name && a.ParentID == b.ParentID && a.Purpose == b.Purpose &&
         a.CertificatePEM == b.CertificatePEM && a.ChainPEM == b.ChainPEM && a.KeyEnc == b.KeyEnc &&
         a.Imported == b.Imported;
}

}  // namespace

bool ValidReason(std::int64_t reason) { return reason >= 0 && reason <= 5; }

base::Duration RefreshAfter(const store::LocalCA& ca) {
  return RootCreatedHere(ca) ? std::chrono::hours(720) : std::chrono::hours(24);
}

Issuer::Issuer(const store::LocalCARepo* cas, const store::Sealer* cipher, const base::Clock& clock)
    : cas_(cas), cipher_(cipher), clock_(clock) {}

Result<std::pair<store::LocalCA, std::shared_ptr<const Issuer::parsedCA>>> Issuer::loadParsed(
    const base::Context& ctx, std::string_view id) const {
  if (cas_ == nullptr || cipher_ == nullptr) return i18n::E("err.localca.off");
  QV_ASSIGN_OR_RETURN(std::optional<store::LocalCA> found, cas_->Get(ctx, id));
  if (!found) return i18n::E("err.localca.not_found");
  if (found->KeyEnc.empty()) return i18n::E("err.localca.no_key", found->Name);
  auto key_pem = cipher_->Decrypt(found->KeyEnc);
  if (!key_pem) return i18n::Wrap(std::move(key_pem).error(), "err.localca.key_unreadable_cause");
  // The sealed key is compared, not the unsealed one: a cipher that opens
  // the same sealed bytes gives the same key.
  if (auto last = lastParsed(id); last && SameSigner(last->Row, *found)) {
    return std::pair{std::move(*found), std::move(last)};
  }
  auto made = std::make_shared<parsedCA>();
  QV_ASSIGN_OR_RETURN(made->Cert, ParseCert(found->CertificatePEM));
  QV_ASSIGN_OR_RETURN(made->Key, ParseKey(key_pem->View()));
  if (!found->ParentID.empty()) {
    auto anchor = ParseCert(found->ChainPEM);
    if (anchor) {
      made->Anchor = std::move(*anchor);
    } else {
      made->AnchorError = std::move(anchor).error();
    }
  } else {
    made->Anchor = ossl::Share(*made->Cert);
  }
  made->Row = *found;
  std::shared_ptr<const parsedCA> shared = std::move(made);
  {
    base::MutexLock lock(parsedMu_);
    // A few CAs at most; entries of deleted ones go with the next overflow.
    if (parsed_.size() >= 64) parsed_.clear();
    parsed_.insert_or_assign(found->ID, shared);
  }
  return std::pair{std::move(*found), std::move(shared)};
}

std::shared_ptr<const Issuer::parsedCA> Issuer::lastParsed(std::string_view id) const {
  base::MutexLock lock(parsedMu_);
  auto it = parsed_.find(id);
  return it != parsed_.end() ? it->second : nullptr;
}

Result<LoadedCA> Issuer::LoadCA(const base::Context& ctx, std::string_view id) const {
  QV_ASSIGN_OR_RETURN(auto loaded, loadParsed(ctx, id));
  auto& [ca, parsed] = loaded;
  return LoadedCA{.CA = std::move(ca), .Cert = ossl::Share(*parsed->Cert), .Key = ossl::Share(*parsed->Key)};
}

CAURLs Issuer::URLs(const store::LocalCA& ca, const X509& cert) const {
  if (!BaseURL) return {};
  std::string base = BaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return {};
  CAURLs urls;
  urls.IssuerURL = base + CertPath(ca.ID);
  if (CanSignCRL(cert)) urls.CRLURL = base + CRLPath(ca.ID);
  return urls;
}

// A leaf is first issued from the CA as last parsed, without a read of its
// own: the register's transaction reads the CA's row and refuses the leaf
// unless the row is the one the leaf was signed from. Any failure of that
// attempt (a changed row, or a refusal) issues again from the row as read
// now, so every refusal is judged on the CA as it is stored.
Result<IssueResult> Issuer::Issue(const base::Context& ctx, store::Certificate& cert, const KeepFunc& keep) const {
  // Only loadParsed fills the cache, once it has found cas_ and cipher_
  // set. The key is unsealed only to see that the cipher still opens it.
  if (auto last = lastParsed(cert.LocalCAID); last && cipher_->Decrypt(last->Row.KeyEnc)) {
    if (auto issued = issueFrom(ctx, cert, *last, /*checked=*/true, keep)) return issued;
  }
  QV_ASSIGN_OR_RETURN(auto loaded, loadParsed(ctx, cert.LocalCAID));
  return issueFrom(ctx, cert, *loaded.second, /*checked=*/false, keep);
}

Result<IssueResult> Issuer::issueFrom(const base::Context& ctx, store::Certificate& cert, const parsedCA& parsed,
                                      bool checked, const KeepFunc& keep) const {
  const store::LocalCA& ca = parsed.Row;
  if (RootCreatedHere(ca)) return i18n::E("err.localca.root_issues");
  if (parsed.AnchorError) return *parsed.AnchorError;
  LeafRequest req{.CAPurpose = ca.Purpose, .Purpose = cert.Purpose, .KeyType = cert.KeyType};
  req.Names.push_back(cert.CommonName);
  req.Names.insert(req.Names.end(), cert.SANs.begin(), cert.SANs.end());
  // Out-of-range lifetimes become a bound IssueLeaf refuses with its own error.
  req.Days = static_cast<int>(std::clamp<std::int64_t>(cert.ValidityDays, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
  CAURLs urls = URLs(ca, *parsed.Cert);
  req.CRLURL = urls.CRLURL;
  req.IssuerURL = urls.IssuerURL;
  // Also without name constraints, no leaf carries what is no host name.
  req.CheckDNSName = dnsname::CheckHostName;
  QV_ASSIGN_OR_RETURN(Issued leaf, IssueLeaf(clock_, *parsed.Cert, *parsed.Key, *parsed.Anchor, req));
  QV_ASSIGN_OR_RETURN(std::string key_enc, cipher_->Encrypt(leaf.KeyPEM.View()));
  if (cert.ID.empty()) cert.ID = store::NewID();
  IssueResult issued{.CertPEM = leaf.CertPEM,
                     .ChainPEM = ca.CertificatePEM + ca.ChainPEM,
                     .KeyEnc = std::move(key_enc),
                     .NotAfter = ossl::NotAfter(*leaf.Cert)};
  auto also = [&](store::Tx& tx) -> Result<void> {
    if (checked) {
      QV_ASSIGN_OR_RETURN(std::optional<store::LocalCA> now, cas_->Get(tx, ca.ID));
      if (!now || !SameSigner(*now, ca)) return Error("the CA changed while the leaf was signed");
    }
    if (keep) return keep(tx, issued);
    return Ok();
  };
  QV_RETURN_IF_ERROR(Record(ctx, ca.ID, cert.ID, *leaf.Cert, also));
  return issued;
}

Result<void> Issuer::Record(const base::Context& ctx, std::string_view ca_id, std::string_view cert_id,
                            const X509& cert, const store::LocalCARepo::Also& also) const {
  if (cas_ == nullptr) return i18n::E("err.localca.off");
  return cas_->RecordIssued(ctx, store::IssuedCert{.CAID = std::string(ca_id),
                                                   .Serial = SerialHex(*X509_get0_serialNumber(&cert)),
                                                   .CertificateID = std::string(cert_id),
                                                   .CommonName = ossl::SubjectCommonName(cert),
                                                   .NotAfter = ossl::NotAfter(cert),
                                                   .IssuedAt = ossl::NotBefore(cert)},
                           also);
}

Result<LoadedCA> Issuer::LoadSigningCA(const base::Context& ctx, std::string_view ca_id) const {
  QV_ASSIGN_OR_RETURN(LoadedCA ca, LoadCA(ctx, ca_id));
  if (!CanSignCRL(*ca.Cert)) return i18n::E("err.localca.crl_unable", ca.CA.Name);
  return ca;
}

RevokeResult Issuer::Revoke(const base::Context& ctx, std::string_view ca_id, std::string_view cert_id,
                            const X509* current, std::int64_t reason) {
  if (!ValidReason(reason)) return {.Err = i18n::E("err.localca.revoke_reason", std::to_string(reason))};
  auto ca = LoadSigningCA(ctx, ca_id);
  if (!ca) return {.Err = std::move(ca).error()};
  if (current != nullptr) {
    if (auto recorded = Record(ctx, ca_id, cert_id, *current); !recorded) return {.Err = std::move(recorded).error()};
  }
  base::Time now = WholeSeconds(clock_.Now());
  auto count = cas_->RevokeCertificate(ctx, cert_id, reason, now);
  if (!count) return {.Err = std::move(count).error()};
  const std::uint64_t ask = askList(ca_id);
  RevokeResult out{.Count = *count};
  // Signed even when nothing changed; the other CAs only when entries did.
  Result<std::vector<store::IssuedCert>> entries = std::vector<store::IssuedCert>{};
  if (*count > 0) entries = cas_->IssuedFor(ctx, cert_id);
  SignChanged(ctx, *ca, ask, entries ? othersOf(*entries, ca_id, now) : std::vector<std::string>{}, out);
  if (!entries && !out.Err) out.Err = std::move(entries).error();
  return out;
}

std::optional<LoadedCA> Issuer::lastSigner(std::string_view ca_id) const {
  auto last = lastParsed(ca_id);
  // Only loadParsed fills the cache, once it has found cas_ and cipher_ set.
  // The key is unsealed only to see that the cipher still opens it.
  if (!last || !CanSignCRL(*last->Cert) || !cipher_->Decrypt(last->Row.KeyEnc)) return std::nullopt;
  return LoadedCA{.CA = last->Row, .Cert = ossl::Share(*last->Cert), .Key = ossl::Share(*last->Key)};
}

// As Issue: first under the CA as last parsed, without a read of its own;
// the revocation's transaction reads the CA's row and refuses unless it is
// the one parsed. Any failure of that attempt before a revocation is stored
// tries again with the row as read now, so every refusal is judged on the
// CA as it is stored.
RevokeResult Issuer::RevokeSuperseded(const base::Context& ctx, std::string_view ca_id, std::string_view cert_id,
                                      const X509& current, const AlsoRevoked& also) {
  const CertFacts facts = FactsOf(current);
  if (auto last = lastSigner(ca_id)) {
    RevokeResult done = revokeSupersededBy(ctx, *last, cert_id, facts, also, /*checked=*/true);
    if (!done.Err || done.Count > 0) return done;
  }
  auto ca = LoadSigningCA(ctx, ca_id);
  if (!ca) return {.Err = std::move(ca).error()};
  return revokeSupersededBy(ctx, *ca, cert_id, facts, also, /*checked=*/false);
}

std::optional<LoadedCA> Issuer::ParsedSigner(std::string_view ca_id) const { return lastSigner(ca_id); }

Result<SupersededMark> Issuer::RevokeSupersededIn(store::Tx& tx, const LoadedCA& signer, std::string_view cert_id,
                                                  const CertFacts& current, const AlsoRevoked& also) {
  return revokeSupersededIn(tx, signer, cert_id, current, also, /*checked=*/true);
}

Result<SupersededMark> Issuer::RevokeSupersededInStep(store::Tx& tx, const LoadedCA& signer,
                                                      std::string_view cert_id, const CertFacts& current,
                                                      const AlsoRevoked& also) {
  return revokeSupersededIn(tx, signer, cert_id, current, also, /*checked=*/true, /*leave=*/false);
}

void Issuer::LeaveList(store::Tx& tx, const LoadedCA& signer) { leaveList(tx, signer); }

// One read of the row's entries serves the entry of current, the choice of
// what to revoke and the CAs whose lists change: the statements here run
// while the caller's transaction holds the database.
Result<SupersededMark> Issuer::revokeSupersededIn(store::Tx& tx, const LoadedCA& ca, std::string_view cert_id,
                                                  const CertFacts& current, const AlsoRevoked& also, bool checked,
                                                  bool leave) {
  if (cas_ == nullptr) return i18n::E("err.localca.off");
  if (checked) {
    QV_ASSIGN_OR_RETURN(std::optional<store::LocalCA> stored, cas_->Get(tx, ca.CA.ID));
    if (!stored || !SameSigner(*stored, ca.CA)) return Error("the CA changed since it was read");
  }
  const base::Time now = WholeSeconds(clock_.Now());
  QV_ASSIGN_OR_RETURN(auto entries, cas_->IssuedFor(tx, cert_id));
  bool entered = false;
  std::vector<store::IssuedCert> superseded;
  for (auto& e : entries) {
    if (e.Serial == current.Serial) {
      entered = entered || e.CAID == ca.CA.ID;
    } else if (e.RevokedAt == base::Time{} && e.NotAfter > now) {
      superseded.push_back(std::move(e));
    }
  }
  // An entry of another row under the same serial moves to this row, as
  // RecordIssued does.
  if (!entered) {
    QV_RETURN_IF_ERROR(cas_->RecordIssued(tx, store::IssuedCert{.CAID = ca.CA.ID,
                                                                .Serial = current.Serial,
                                                                .CertificateID = std::string(cert_id),
                                                                .CommonName = current.CommonName,
                                                                .NotAfter = current.NotAfter,
                                                                .IssuedAt = current.NotBefore}));
  }
  SupersededMark mark{.CA = LoadedCA{.CA = ca.CA, .Cert = ossl::Share(*ca.Cert), .Key = ossl::Share(*ca.Key)}};
  QV_ASSIGN_OR_RETURN(mark.Count, cas_->RevokeEntries(tx, superseded, store::kReasonSuperseded, now));
  if (mark.Count == 0) return mark;
  for (auto& e : superseded) e.RevokedAt = now;
  mark.OtherCAs = othersOf(superseded, ca.CA.ID, now);
  if (also) QV_RETURN_IF_ERROR(also(tx, mark.Count));
  // Asked while this transaction holds the database: a signing that starts
  // after the ask reads the register only once these writes are in it. The
  // list is signed as the group commits, so one sync stores both.
  mark.Ask = askList(ca.CA.ID);
  if (leave) leaveList(tx, mark.CA);
  return mark;
}

RevokeResult Issuer::revokeSupersededBy(const base::Context& ctx, const LoadedCA& ca, std::string_view cert_id,
                                        const CertFacts& current, const AlsoRevoked& also, bool checked) {
  if (cas_ == nullptr) return {.Err = i18n::E("err.localca.off")};
  // The entry, the revocation, the read of what it revoked and the caller's
  // writes in one transaction: one wait for the connection and the disk.
  std::optional<SupersededMark> mark;
  auto done = cas_->WithTransaction(ctx, [&](store::Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(mark, revokeSupersededIn(tx, ca, cert_id, current, also, checked));
    return Ok();
  });
  if (!done) return {.Err = std::move(done).error()};
  return CompleteRevocation(ctx, *mark);
}

RevokeResult Issuer::CompleteRevocation(const base::Context& ctx, const SupersededMark& mark) {
  RevokeResult out{.Count = mark.Count};
  if (mark.Count > 0) SignChanged(ctx, mark.CA, mark.Ask, mark.OtherCAs, out);
  return out;
}

std::vector<std::string> Issuer::othersOf(std::span<const store::IssuedCert> entries, std::string_view ca_id,
                                          base::Time at) {
  std::set<std::string> others;
  for (const auto& e : entries) {
    if (e.RevokedAt == at && e.CAID != ca_id) others.insert(e.CAID);
  }
  return {others.begin(), others.end()};
}

// A row's earlier issues may come from other CAs (a certificate moved to
// another CA keeps its register entries), and the revocation marks them all.
// Every CA whose entries changed signs anew, so no revocation is reported
// done while a list still omits it.
void Issuer::SignChanged(const base::Context& ctx, const LoadedCA& ca, std::uint64_t ask,
                         const std::vector<std::string>& others, RevokeResult& out) {
  auto keep_first = [&](Result<void> r) {
    if (!r && !out.Err) out.Err = std::move(r).error();
  };
  keep_first(waitForList(ctx, ca, ask));
  // The entries are stored whatever becomes of the caller: a caller that
  // has ended still has the other lists signed, or they would omit them.
  const base::Context detached = base::WithoutCancel(ctx);
  for (const auto& id : others) {
    auto other = LoadSigningCA(detached, id);
    if (!other) {
      keep_first(std::move(other).error());
      continue;
    }
    keep_first(waitForList(ctx, *other, askList(id)));
  }
}

std::uint64_t Issuer::askList(std::string_view ca_id) {
  std::lock_guard lock(roundsMu_);
  auto it = rounds_.find(ca_id);
  if (it == rounds_.end()) it = rounds_.emplace(std::string(ca_id), signRounds{}).first;
  return ++it->second.Asked;
}

namespace {

// Steps of one CA's revocations share this key, so a group signs its list
// once for all of them.
std::string ListStepKey(std::string_view ca_id) { return "localca list " + std::string(ca_id); }

}  // namespace

store::GroupStep Issuer::listStep(const LoadedCA& ca, std::function<void(const Result<void>&)> told, bool always) {
  struct round {
    bool Ran = false;
    std::uint64_t Covers = 0;
  };
  auto state = std::make_shared<round>();
  // The step runs on whichever thread commits the group. The CA's objects
  // are held through the parse that made them when it is the one kept, so
  // that their release, and the free after the last one, are ordered after
  // this use as the shared pointer's count orders them; a copy of their own
  // otherwise.
  std::shared_ptr<const parsedCA> owner = lastParsed(ca.CA.ID);
  if (owner && (owner->Cert.get() != ca.Cert.get() || owner->Key.get() != ca.Key.get())) owner = nullptr;
  std::shared_ptr<const LoadedCA> signer;
  if (!owner) {
    signer = std::make_shared<const LoadedCA>(
        LoadedCA{.CA = ca.CA, .Cert = ossl::Share(*ca.Cert), .Key = ossl::Share(*ca.Key)});
  }
  store::GroupStep step;
  // After the steps of the group that revoke: their entries go on this list.
  step.Stage = 1;
  step.Run = [this, state, signer, owner, always, row = ca.CA](store::Tx& tx) -> Result<void> {
    // The group's holder runs this: every ask made so far came from a
    // writer that held the database before (an ask is made in its
    // transaction or after its commit), so the register read below holds
    // their entries.
    {
      std::lock_guard lock(roundsMu_);
      const signRounds& r = rounds_[row.ID];
      state->Covers = r.Asked;
      // Left ahead of revocations that asked for nothing in the end.
      if (!always && r.Asked <= r.Listed) return Ok();
    }
    state->Ran = true;
    const X509& cert = owner ? *owner->Cert : *signer->Cert;
    const EVP_PKEY& key = owner ? *owner->Key : *signer->Key;
    base::MutexLock sign(crlMu);
    Result<void> stored = signIn(tx, row, cert, key);
    if (!stored) listed_.erase(row.ID);
    return stored;
  };
  step.Done = [this, state, id = ca.CA.ID, told = std::move(told)](const Result<void>& outcome) {
    if (state->Ran) {
      if (!outcome) {
        // What is kept of the CA may follow writes the group lost.
        base::MutexLock sign(crlMu);
        listed_.erase(id);
      }
      std::lock_guard lock(roundsMu_);
      signRounds& r = rounds_[id];
      r.Covered = std::max(r.Covered, state->Covers);
      if (outcome) {
        r.Listed = std::max(r.Listed, state->Covers);
      } else {
        r.Err = outcome.error();
      }
    }
    if (told) told(outcome);
  };
  return step;
}

void Issuer::leaveList(store::Tx& tx, const LoadedCA& ca) { tx.BeforeGroupCommit(ListStepKey(ca.CA.ID), listStep(ca)); }

Result<void> Issuer::waitForList(const base::Context& ctx, const LoadedCA& ca, std::uint64_t ask) {
  if (cas_ == nullptr) return i18n::E("err.localca.off");
  // A list stored later holds every entry an earlier one did, so an ask a
  // stored list covers is done; one covered only by a failed signing
  // gives that failure.
  auto answer = [&]() -> std::optional<Result<void>> {
    std::lock_guard lock(roundsMu_);
    const signRounds& r = rounds_[ca.CA.ID];
    if (r.Listed >= ask) return Ok();
    if (r.Covered >= ask && r.Err) return Result<void>(*r.Err);
    return std::nullopt;
  };
  if (auto done = answer()) return *done;
  if (beforeRound_) beforeRound_();
  // The signing runs as its group commits, for every ask made by then, so
  // one caller's end (a disconnect, its deadline) fails none of them.
  Result<void> committed =
      cas_->WithTransaction(base::WithoutCancel(ctx), [&](store::Tx& tx) -> Result<void> {
        leaveList(tx, ca);
        return Ok();
      });
  if (!committed) return committed;
  if (auto done = answer()) return *done;
  return Error("sign list: the signing did not cover the revocation");  // not reached: it ran before the commit
}

void Issuer::BeforeRoundForTest(std::function<void()> fn) { beforeRound_ = std::move(fn); }

Result<void> Issuer::SignCRL(const base::Context& ctx, std::string_view ca_id) {
  QV_ASSIGN_OR_RETURN(LoadedCA ca, LoadCA(ctx, ca_id));
  if (cas_ == nullptr) return i18n::E("err.localca.off");
  std::optional<Result<void>> outcome;
  // A key of its own: every call signs a list of its own.
  const std::string key = ListStepKey(ca.CA.ID) + " call " + std::to_string(signCalls_.fetch_add(1) + 1);
  QV_RETURN_IF_ERROR(cas_->WithTransaction(ctx, [&](store::Tx& tx) -> Result<void> {
    tx.BeforeGroupCommit(key, listStep(ca, [&](const Result<void>& r) { outcome = r; }, /*always=*/true));
    return Ok();
  }));
  if (!outcome) return Error("sign list: the signing did not run");  // not reached: it runs before the commit
  return *outcome;
}

// The register is read, the list signed and stored in the transaction of
// the group that stores the revocations, so the list holds exactly what
// the group wrote and is stored with it: what is kept of the CA may then
// follow the register written but not yet on the disk, and is dropped
// whenever that group fails.
Result<void> Issuer::signIn(store::Tx& tx, const store::LocalCA& ca, const X509& cert, const EVP_PKEY& key) {
  base::Time now = WholeSeconds(clock_.Now());
  if (ossl::NotAfter(cert) < now) return i18n::E("err.localca.ca_expired", ca.Name);
  if (!CanSignCRL(cert)) return i18n::E("err.localca.crl_unable", ossl::SubjectCommonName(cert));
  std::int64_t number = 0;
  QV_ASSIGN_OR_RETURN(const std::string* revoked, listedEntries(tx, ca.ID, now, number));
  int days = RootCreatedHere(ca) ? kRootListDays : kShortListDays;
  store::CRL next{.Number = number + 1,
                  .ThisUpdate = now - kListBackdate,
                  .NextUpdate = base::AddDate(now, 0, 0, days)};
  auto der = crl::SignList(cert, key, *revoked, next.Number, next.ThisUpdate, next.NextUpdate);
  if (!der) return i18n::Wrap(std::move(der).error(), "err.localca.sign");
  next.DER = std::move(*der);
  // The entries kept for the CA: listedEntries made them for this signing.
  listedCA& kept = listed_[ca.ID];
  QV_RETURN_IF_ERROR(cas_->SaveCRL(
      tx, ca.ID, next, kept.StoredNumber == number ? std::optional<std::string_view>(kept.Stored) : std::nullopt));
  kept.Stored = std::move(next.DER);
  kept.StoredNumber = next.Number;
  return Ok();
}

void Issuer::listedCA::touch(const Map::key_type& key, std::int64_t grown) {
  if (!Touched || key < *Touched) Touched = key;
  Grown += grown;
}

void Issuer::listedCA::drop(Map::iterator it) {
  if (it == Entries.end()) return;
  touch(it->first, -static_cast<std::int64_t>(it->second.DER.size()));
  Entries.erase(it);
}

void Issuer::listedCA::add(Map::key_type key, entry e) {
  const auto size = static_cast<std::int64_t>(e.DER.size());
  touch(key, size);
  auto [it, fresh_key] = Entries.insert_or_assign(std::move(key), std::move(e));
  if (!fresh_key) Fresh = false;  // not reached: an entry is dropped before its serial comes again
}

// New revocations land near the end of the order, but entries revoked in
// the same second are ordered by serial, so one signing's entries spread
// over every entry of that second: the entries from the first place
// touched on are encoded again, the ones before it are kept as they are.
void Issuer::listedCA::sync() {
  if (Fresh && Touched) {
    auto from = Entries.lower_bound(*Touched);
    std::int64_t tail = 0;
    for (auto it = from; it != Entries.end(); ++it) tail += static_cast<std::int64_t>(it->second.DER.size());
    // What the touched part took in Encoded before the changes.
    const std::int64_t before = tail - Grown;
    if (before < 0 || before > static_cast<std::int64_t>(Encoded.size())) {
      Fresh = false;  // not reached: Grown follows every change
    } else {
      Encoded.resize(Encoded.size() - static_cast<std::size_t>(before));
      Encoded.reserve(Encoded.size() + static_cast<std::size_t>(tail));
      for (auto it = from; it != Entries.end(); ++it) Encoded += it->second.DER;
    }
  }
  if (!Fresh) {
    std::size_t size = 0;
    for (const auto& [key, e] : Entries) size += e.DER.size();
    Encoded.clear();
    Encoded.reserve(size);
    for (const auto& [key, e] : Entries) Encoded += e.DER;
    Fresh = true;
  }
  Touched.reset();
  Grown = 0;
}

// Reading a long register and encoding it again for every list held the one
// database connection and the signing lock for most of each signing: the
// entries are kept, each encoded once, and only what the register stamped
// since is read.
Result<const std::string*> Issuer::listedEntries(store::Tx& tx, std::string_view ca_id, base::Time now,
                                                 std::int64_t& number) {
  // A few CAs at most; entries of deleted ones go with the next overflow.
  if (listed_.size() >= 64 && listed_.find(ca_id) == listed_.end()) listed_.clear();
  listedCA& kept = listed_[std::string(ca_id)];
  // Stored times compare as text, as the register's own query compares them.
  const std::string at = base::FormatRFC3339(now);
  // Entries dropped as expired would be listed again at an earlier time.
  if (at < kept.FilteredAt) kept = listedCA{};
  auto changes = cas_->ChangedSince(tx, ca_id, kept.Seen);
  if (changes && kept.Seen >= 0 && changes->Removed != kept.Removed) {
    kept = listedCA{};
    changes = cas_->ChangedSince(tx, ca_id, kept.Seen);
  }
  if (!changes) return std::move(changes).error();
  kept.Removed = changes->Removed;
  kept.FilteredAt = std::max(kept.FilteredAt, at);
  number = changes->ListNumber;
  std::string scratch;
  for (const store::RegisterChange& c : changes->Entries) {
    kept.Seen = std::max(kept.Seen, c.Changed);
    if (auto old = kept.RevokedAt.find(c.Serial); old != kept.RevokedAt.end()) {
      kept.drop(kept.Entries.find({old->second, c.Serial}));
      kept.RevokedAt.erase(old);
    }
    if (c.RevokedAt.empty() || !(c.NotAfter > at)) continue;
    ossl::BNPtr serial = ParseSerialHex(c.Serial);
    if (!serial) continue;  // not ours to list; the register keeps it
    auto revoked_at = base::ParseStoredTime(c.RevokedAt);
    Revoked entry{.Serial = std::move(serial),
                  .At = revoked_at ? *revoked_at : base::Time{},
                  .Reason = static_cast<int>(c.Reason)};
    std::string der;
    if (auto encoded = crl::AppendEntry(der, scratch, entry); !encoded) {
      listed_.erase(std::string(ca_id));  // half applied: read whole next time
      return i18n::Wrap(std::move(encoded).error(), "err.localca.sign");
    }
    if (kept.Soonest.empty() || c.NotAfter < kept.Soonest) kept.Soonest = c.NotAfter;
    kept.add({c.RevokedAt, c.Serial}, listedCA::entry{.NotAfter = c.NotAfter, .DER = std::move(der)});
    kept.RevokedAt.insert_or_assign(c.Serial, c.RevokedAt);
  }
  if (!kept.Soonest.empty() && !(kept.Soonest > at)) {
    kept.Soonest.clear();
    for (auto it = kept.Entries.begin(); it != kept.Entries.end();) {
      if (!(it->second.NotAfter > at)) {
        kept.RevokedAt.erase(it->first.second);
        it = kept.Entries.erase(it);
        kept.Fresh = false;
        continue;
      }
      if (kept.Soonest.empty() || it->second.NotAfter < kept.Soonest) kept.Soonest = it->second.NotAfter;
      ++it;
    }
  }
  kept.sync();
  return &kept.Encoded;
}

}  // namespace quorvane::localca
