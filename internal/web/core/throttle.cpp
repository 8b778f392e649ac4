#include "web/core/throttle.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/hostport.h"
#include "base/inet.h"
#include "httpd/request.h"
#include "i18n/casefold.h"

namespace quorvane::web {
namespace {

// Simple (one code point to one) Unicode lower-casing; bytes that are not
// UTF-8 are kept, so two different invalid names never share a counter.
std::string lowerThrottleName(std::string_view name) { return i18n::ToLower(name); }

// The kind's shared key: the part up to and including the first ":", then "*".
std::string sharedThrottleKey(std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return "*";
  return std::string(key.substr(0, colon + 1)) + "*";
}

// The block a counted failure starts, over the free ones; zero for none.
base::Duration blockFor(std::int64_t failures, const throttlePolicy& policy) {
  const std::int64_t over = failures - policy.free;
  if (over < 1) return base::Duration::zero();
  // Past 16 doublings the block is the ceiling outright, before any shift
  // could overflow.
  if (over > 16) return policy.max;
  const base::Duration block = policy.base * (std::int64_t{1} << (over - 1));
  return std::min(block, policy.max);
}

std::string dottedQuad(const in_addr& v4) {
  std::array<char, INET_ADDRSTRLEN> text{};
  return ::inet_ntop(AF_INET, &v4, text.data(), text.size());
}

}  // namespace

throttle::throttle(const base::Clock& clock) : now_(clock) {}

throttle newThrottle() { return throttle(base::RealClock::Get()); }

throttleVerdict throttle::begin(std::string_view key, throttlePolicy policy) {
  base::MutexLock lock(mu_);
  const base::Time now = now_.Now();
  pruneLocked(now);

  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // A full table still counts newcomers, together under their kind's key,
    // so a flood of new names or addresses cannot grow it without bound.
    std::string in_use = entries_.size() >= kMaxEntries ? sharedThrottleKey(key) : std::string(key);
    it = entries_.find(in_use);
    if (it == entries_.end()) it = entries_.emplace(std::move(in_use), throttleEntry{}).first;
  }
  throttleEntry& e = it->second;

  if (now < e.blockedUntil) {
    throttleVerdict held{.wait = e.blockedUntil - now, .announce = !e.announced};
    e.announced = true;
    return held;
  }

  ++e.failures;
  e.last = now;
  if (base::Duration block = blockFor(e.failures, policy); block > base::Duration::zero()) {
    e.blockedUntil = now + block;
    e.announced = false;
  }
  return {};
}

void throttle::succeed(std::string_view key, throttleSuccess how) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (how == throttleSuccess::TakeBack && it->second.failures > 1) {
    --it->second.failures;
    it->second.blockedUntil = base::Time{};
    return;
  }
  entries_.erase(it);
}

std::string throttle::accountKey(std::string_view name, std::string_view address) {
  std::string lower = lowerThrottleName(name);
  base::MutexLock lock(mu_);
  const base::Time now = now_.Now();
  if (auto user = known_.find(lower); user != known_.end()) {
    if (auto at = user->second.find(address); at != user->second.end() && now - at->second < kKnownFor) {
      return "user:" + lower + "|" + std::string(address);
    }
  }
  return "user:" + lower;
}

void throttle::remember(std::string_view name, std::string_view address) {
  std::string lower = lowerThrottleName(name);
  base::MutexLock lock(mu_);
  auto& addresses = known_[std::move(lower)];
  auto at = addresses.find(address);
  if (at == addresses.end()) at = addresses.emplace(std::string(address), base::Time{}).first;
  at->second = now_.Now();
  while (addresses.size() > kMaxKnown) {
    auto oldest = std::min_element(addresses.begin(), addresses.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    addresses.erase(oldest);
  }
}

std::optional<throttleEntry> throttle::entryForTest(std::string_view key) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::map<std::string, base::Time, std::less<>>> throttle::knownForTest(std::string_view name) {
  base::MutexLock lock(mu_);
  auto it = known_.find(name);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void throttle::pruneLocked(base::Time now) {
  if (now - lastPrune_ < kPruneEvery) return;
  lastPrune_ = now;
  // An entry still blocked stays however old its last attempt, or pruning
  // would lift its block.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.blockedUntil < now && now - kv.second.last > kIdleFor; });
  for (auto user = known_.begin(); user != known_.end();) {
    std::erase_if(user->second, [&](const auto& kv) { return now - kv.second > kKnownFor; });
    user = user->second.empty() ? known_.erase(user) : std::next(user);
  }
}

std::string throttleAddr(const httpd::Request& r) {
  const std::string& remote = r.RemoteAddr();
  std::string host = remote;
  if (auto split = base::SplitHostPort(remote)) host = std::move(split->Host);
  // The parsers below read C strings; a NUL would hide what follows it.
  if (host.find('\0') != std::string::npos) return host;

  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return dottedQuad(v4);
  // A zone names the local interface only: the network is the same without it.
  std::string address = host;
  if (auto percent = address.find('%'); percent != std::string::npos && percent + 1 < address.size()) {
    address.resize(percent);
  }
  in6_addr v6{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return host;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return dottedQuad(v4);
  }
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), std::uint8_t{0});
  std::array<char, INET6_ADDRSTRLEN> text{};
  return std::string(::inet_ntop(AF_INET6, &v6, text.data(), text.size())) + "/64";
}

}  // namespace quorvane::web
