#pragma once

// Included by notify/*.cpp and its tests only.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"

namespace quorvane::notify {

// Holds back repeats of a key for one window. Thread-safe: the lock covers
// the whole of allow. Entries older than ten windows are forgotten; a
// time-ordered index lets each call drop them from its old end instead of
// walking every key.
class limiter {
 public:
  limiter(base::Duration window, std::function<base::Time()> now) : window_(window), now_(std::move(now)) {}
  bool allow(std::string_view key);
  std::size_t SizeForTest() const;

 private:
  struct Entry {
    base::Time At;
    std::multimap<base::Time, std::string>::iterator Pos;
  };
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Entry> last_ QV_GUARDED_BY(mu_);
  std::multimap<base::Time, std::string> by_time_ QV_GUARDED_BY(mu_);
  base::Duration window_;
  std::function<base::Time()> now_;
};

// "%s|%s|%t|%s" of channel ID, trigger, resolved and common name.
std::string LimiterKey(std::string_view channel_id, std::string_view trigger, bool resolved, std::string_view cn);

}  // namespace quorvane::notify
