#include "notify/limiter_internal.h"

namespace quorvane::notify {

std::string LimiterKey(std::string_view channel_id, std::string_view trigger, bool resolved, std::string_view cn) {
  std::string key;
  key.reserve(channel_id.size() + trigger.size() + cn.size() + 9);
  key.append(channel_id).append("|").append(trigger).append(resolved ? "|true|" : "|false|").append(cn);
  return key;
}

bool limiter::allow(std::string_view key) {
  if (window_ <= base::Duration::zero()) return true;
  base::MutexLock lock(mu_);
  const base::Time now = now_();
  std::string k(key);
  auto it = last_.find(k);
  if (it != last_.end()) {
    if (now - it->second.At < window_) return false;
    by_time_.erase(it->second.Pos);
    it->second.At = now;
    it->second.Pos = by_time_.emplace_hint(by_time_.end(), now, std::move(k));
  } else {
    auto pos = by_time_.emplace_hint(by_time_.end(), now, k);
    last_.emplace(std::move(k), Entry{now, pos});
  }
  // Forget keys older than ten windows, oldest first; the index keeps this
  // proportional to what is dropped, not to the number of keys.
  const base::Duration keep = window_ * 10;
  while (!by_time_.empty() && now - by_time_.begin()->first > keep) {
    last_.erase(by_time_.begin()->second);
    by_time_.erase(by_time_.begin());
  }
  return true;
}

std::size_t limiter::SizeForTest() const {
  base::MutexLock lock(mu_);
  return last_.size();
}

}  // namespace quorvane::notify
