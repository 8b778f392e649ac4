#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

// One configured destination of notifications, with its delivery status.
struct NotificationChannel {
  std::string ID;
  // Unique over all channels.
  std::string Name;
  // email, teams, telegram, webhook or prtg; fixed at creation.
  std::string Type;
  // The settings, encrypted by the dispatcher; passed through here.
  std::string ConfigEnc;
  bool Enabled = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  // The last successful delivery; zero when none.
  base::Time LastSentAt;
  // The last failed delivery; both empty after a success.
  std::string LastError;
  base::Time LastErrorAt;
};

// Notification channels. Stateless over the shared DB; safe from any
// thread. A duplicate name fails with the engine's uniqueness error
// (ErrConstraint), whose text keeps the word "UNIQUE".
class ChannelRepo {
 public:
  explicit ChannelRepo(DB& db, const base::Clock& clock = base::RealClock::Get()) : db_(db), clock_(&clock) {}

  ChannelRepo& WithClock(const base::Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  // Inserts the channel, filling ID (when empty), CreatedAt and UpdatedAt in
  // the caller's record; it starts never sent and without error.
  Result<void> Create(const base::Context& ctx, NotificationChannel& ch) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Create(Tx& tx, NotificationChannel& ch) const;
  // Writes name, settings and the enabled flag and sets UpdatedAt in the
  // caller's record; type and status stay. False when no channel has the ID.
  Result<bool> Update(const base::Context& ctx, NotificationChannel& ch) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> Update(Tx& tx, NotificationChannel& ch) const;
  // Records a delivery: success clears the error, a failure keeps the last
  // success. An unknown channel is no error.
  Result<void> RecordResult(const base::Context& ctx, std::string_view id, const Result<void>& delivery) const;
  // nullopt when no channel has this ID.
  Result<std::optional<NotificationChannel>> Get(const base::Context& ctx, std::string_view id) const;
  // Every channel by name.
  Result<std::vector<NotificationChannel>> List(const base::Context& ctx) const;
  // The channels that an enabled rule of trigger names, each once, in one
  // statement (a dispatch would otherwise read one channel per rule).
  Result<std::vector<NotificationChannel>> ListSubscribed(const base::Context& ctx, std::string_view trigger) const;
  // Deletes the channel and its rules.
  Result<bool> Delete(const base::Context& ctx, std::string_view id) const;
  // The same within the caller's transaction on this repository's database.
  Result<bool> Delete(Tx& tx, std::string_view id) const;
  // The store's write count (DB::Writes): equal twice, no row of the store
  // changed in between, so channels read in between are still the rows.
  std::uint64_t Writes() const { return db_.Writes(); }

 private:
  DB& db_;
  const base::Clock* clock_;
};

inline ChannelRepo NewChannelRepo(DB& db) { return ChannelRepo(db); }

}  // namespace quorvane::store
