#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

// One entry of the security and administration log.
struct AuditEntry {
  std::string ID;
  // The signed-in user, or a fixed name of an automatic writer; may be empty.
  std::string Actor;
  // A lower-case action key; its label is "audit.action." + the key.
  std::string Action;
  std::string Target;
  // English text, and the same as a stored message ('' for none).
  std::string Detail;
  std::string DetailMsg;
  base::Time CreatedAt;
};

// The rows List and Find return when asked for none or fewer.
inline constexpr std::int64_t kDefaultAuditLimit = 100;

// What Find selects: entries of one actor (exact match; empty for any),
// from Since on (zero for no bound), the newest Limit of them (0 or less
// for kDefaultAuditLimit).
struct AuditFilter {
  std::string Actor;
  base::Time Since;
  std::int64_t Limit = 0;
};

// The append-only audit log; nothing updates or deletes an entry.
// Stateless over the shared DB; safe from any thread. Reads return at most
// their limit of rows: only those are read into memory.
class AuditRepo {
 public:
  explicit AuditRepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  AuditRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Inserts a copy of entry with a new ID when it has none and now when
  // CreatedAt is zero.
  Result<void> Add(const base::Context& ctx, AuditEntry entry) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Add(Tx& tx, AuditEntry entry) const;
  // The newest limit entries, newest first.
  Result<std::vector<AuditEntry>> List(const base::Context& ctx, std::int64_t limit) const;
  // The newest entries the filter selects, newest first; equal times come
  // in no defined order.
  Result<std::vector<AuditEntry>> Find(const base::Context& ctx, const AuditFilter& filter) const;
  // Every distinct actor in byte order, the empty one included when present.
  Result<std::vector<std::string>> Actors(const base::Context& ctx) const;

 private:
  DB& db_;
  const base::Clock* clock_;
};

inline AuditRepo NewAuditRepo(DB& db) { return AuditRepo(db); }

}  // namespace quorvane::store
