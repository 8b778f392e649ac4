#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

// History event names; the label of each is the catalogue key "history." + name.
inline constexpr std::string_view kEventIssued = "issued";
inline constexpr std::string_view kEventRenewed = "renewed";
inline constexpr std::string_view kEventRenewFailed = "renew_failed";
inline constexpr std::string_view kEventExpiring = "expiring";
inline constexpr std::string_view kEventDeployed = "deployed";
inline constexpr std::string_view kEventDeployFailed = "deploy_failed";
inline constexpr std::string_view kEventImported = "imported";
inline constexpr std::string_view kEventReplaced = "replaced";
inline constexpr std::string_view kEventRevoked = "revoked";

// One event in the life of a certificate.
struct HistoryEntry {
  std::string ID;
  std::string CertificateID;
  std::string Event;
  // English text, and the same as a stored message ('' for none).
  std::string Detail;
  std::string DetailMsg;
  // The expiry the event concerns; zero for none.
  base::Time NotAfter;
  base::Time CreatedAt;
};

// The append-only history of certificates; entries go only with their
// certificate. Stateless over the shared DB; safe from any thread.
class HistoryRepo {
 public:
  explicit HistoryRepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  HistoryRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Inserts a copy of entry with a new ID when it has none and now when
  // CreatedAt is zero. An unknown certificate fails with the foreign-key
  // error (ErrConstraint).
  Result<void> Add(const base::Context& ctx, HistoryEntry entry) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Add(Tx& tx, HistoryEntry entry) const;
  // For each certificate with an entry of event at or after since (to the
  // second, as entries are stored), the time of its newest such entry: one
  // read for a whole pass of the scheduler instead of one per certificate.
  Result<std::unordered_map<std::string, base::Time>> LatestEventsSince(const base::Context& ctx,
                                                                         std::string_view event,
                                                                         base::Time since) const;
  // Every entry of the certificate, newest first.
  Result<std::vector<HistoryEntry>> ListByCertificate(const base::Context& ctx, std::string_view cert_id) const;

 private:
  DB& db_;
  const base::Clock* clock_;
};

inline HistoryRepo NewHistoryRepo(DB& db) { return HistoryRepo(db); }

}  // namespace quorvane::store
