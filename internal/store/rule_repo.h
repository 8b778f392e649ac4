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

// Which event trigger a channel receives.
struct NotificationRule {
  std::string ID;
  std::string ChannelID;
  std::string Trigger;
  // Rules written here are always enabled.
  bool Enabled = false;
  base::Time CreatedAt;
};

// Notification rules. Stateless over the shared DB; safe from any thread.
class RuleRepo {
 public:
  explicit RuleRepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  RuleRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Makes triggers (empty names and repeats skipped) the channel's rules, in
  // one transaction: readers see the old set or the new one. An unknown
  // channel fails with the foreign-key error (ErrConstraint) at its first
  // rule, and the old rules stay.
  Result<void> ReplaceForChannel(const base::Context& ctx, std::string_view channel_id,
                                 const std::vector<std::string>& triggers) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> ReplaceForChannel(Tx& tx, std::string_view channel_id, const std::vector<std::string>& triggers) const;
  // Every rule by trigger.
  Result<std::vector<NotificationRule>> List(const base::Context& ctx) const;
  // The enabled rules of a trigger, in no defined order, whether or not
  // their channel is enabled.
  Result<std::vector<NotificationRule>> ListByTrigger(const base::Context& ctx, std::string_view trigger) const;
  // The store's write count (DB::Writes): equal twice, no row of the store
  // changed in between, so rules read in between are still the rows.
  std::uint64_t Writes() const { return db_.Writes(); }

 private:
  template <class... Args>
  Result<std::vector<NotificationRule>> query(const base::Context& ctx, std::string_view sql,
                                              const Args&... args) const;

  DB& db_;
  const base::Clock* clock_;
};

inline RuleRepo NewRuleRepo(DB& db) { return RuleRepo(db); }

}  // namespace quorvane::store
