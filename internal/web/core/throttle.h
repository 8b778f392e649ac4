#pragma once

// The sign-in throttle: failed password attempts counted per key, with
// blocks that double with every failure beyond the free ones. Shared by the
// sign-in, the password change and the confirmation before two-factor
// changes; the state lives in memory only. Package web only.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"

namespace quorvane::httpd {
class Request;
}

namespace quorvane::web {

// How many counted failures start no block, how long the first block lasts
// and the longest block.
struct throttlePolicy {
  std::int64_t free = 0;
  base::Duration base{};
  base::Duration max{};
};

// Keys beginning "addr:".
inline constexpr throttlePolicy addressPolicy{.free = 10, .base = std::chrono::seconds(5), .max = std::chrono::seconds(300)};
// Keys beginning "user:" or "confirm:".
inline constexpr throttlePolicy accountPolicy{.free = 5, .base = std::chrono::seconds(30), .max = std::chrono::seconds(900)};

// One counter.
struct throttleEntry {
  // Attempts counted and not taken back.
  std::int64_t failures = 0;
  // When the last attempt was counted.
  base::Time last{};
  // End of the current block; zero means no block.
  base::Time blockedUntil{};
  // The first refused attempt of the current block has been reported.
  bool announced = false;
};

// What succeed does with the entry of a successful attempt.
enum class throttleSuccess {
  // Takes the attempt back and lifts the block; earlier failures stay (the
  // address key: others behind the same address keep their count).
  TakeBack,
  // Removes the entry.
  Forget,
};

// The answer of begin.
struct throttleVerdict {
  // Zero when the attempt may go ahead (it has been counted); otherwise the
  // rest of the block, and the attempt was neither counted nor let through.
  base::Duration wait{};
  // True only for the first refused attempt of a block, which callers log.
  bool announce = false;
};

// Thread-safe: one lock over the whole state, held by each call from start
// to end and never around anything else.
class throttle {
 public:
  // Keys of their own at most; from then on a new key shares its kind's "*" key.
  static constexpr std::size_t kMaxEntries = 20000;
  // Known addresses per user.
  static constexpr std::size_t kMaxKnown = 16;
  static constexpr base::Duration kKnownFor = std::chrono::hours(24 * 30);
  static constexpr base::Duration kPruneEvery = std::chrono::seconds(60);
  static constexpr base::Duration kIdleFor = std::chrono::minutes(30);

  // The clock must outlive the throttle.
  explicit throttle(const base::Clock& clock);
  throttle(const throttle&) = delete;
  throttle& operator=(const throttle&) = delete;

  // Counts an attempt under key, or refuses it while the key is blocked.
  // Callers begin every key that applies, stop at the first wait above zero,
  // and only then check the password.
  throttleVerdict begin(std::string_view key, throttlePolicy policy);
  // After a successful password check under key. Nothing happens when the
  // key has no entry of its own.
  void succeed(std::string_view key, throttleSuccess how);
  // The key of the account counter: "user:NAME|ADDRESS" when the user signed
  // in from address within the last 30 days, else "user:NAME"; NAME is the
  // name in lower case.
  std::string accountKey(std::string_view name, std::string_view address);
  // Records a successful sign-in of name from address; the oldest of more
  // than 16 addresses is forgotten.
  void remember(std::string_view name, std::string_view address);

  // The entry under key exactly as stored, or nullopt.
  std::optional<throttleEntry> entryForTest(std::string_view key);
  // The known addresses of a lower-case user name, or nullopt when none.
  std::optional<std::map<std::string, base::Time, std::less<>>> knownForTest(std::string_view name);

 private:
  // Forgets idle unblocked entries and stale addresses, at most once a minute.
  void pruneLocked(base::Time now) QV_REQUIRES(mu_);

  base::Mutex mu_;
  const base::Clock& now_;
  std::map<std::string, throttleEntry, std::less<>> entries_ QV_GUARDED_BY(mu_);
  base::Time lastPrune_ QV_GUARDED_BY(mu_){};
  // Lower-case user name to address to the time of the last sign-in from there.
  std::map<std::string, std::map<std::string, base::Time, std::less<>>, std::less<>> known_ QV_GUARDED_BY(mu_);
};

// A throttle on the system clock with nothing counted.
throttle newThrottle();

// The address text the throttle counts a request under, from the
// connection's address only (forwarding headers are never read): an IPv4
// address (also one in IPv6 form), the /64 network of an IPv6 address in
// prefix notation, or the host as it is when it is no IP address.
std::string throttleAddr(const httpd::Request& r);

}  // namespace quorvane::web
