// The sign-in throttle on a fake clock: block lengths, refusals, successes,
// known addresses, the fold of a full table, pruning and the address text.

#include "web/core/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "httpd/exchange_testing.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;

const base::Time kStart = base::FromUnix(1772323200);  // 2026-03-01T00:00:00Z

// Counts `times` attempts under key and expects each to get wait and announce.
struct Begin {
  std::string key;
  throttlePolicy policy = addressPolicy;
  base::Duration wait{};
  bool announce = false;
  int times = 1;
};
struct Succeed {
  std::string key;
  throttleSuccess how = throttleSuccess::TakeBack;
};
struct Advance {
  base::Duration by;
};
struct Remember {
  std::string name, address;
};
struct AccountKey {
  std::string name, address, want;
};
// Counts one attempt under each of count new keys prefix + number.
struct Fill {
  std::string prefix;
  std::size_t count = throttle::kMaxEntries;
};
// The entry under key: absent, or with these fields (times from the start).
struct Entry {
  std::string key;
  bool present = true;
  std::int64_t failures = 0;
  base::Duration last{};
  std::optional<base::Duration> blockedUntil{};
  bool announced = false;
};
// The known addresses of a lower-case name: none, or exactly these.
struct Known {
  std::string name;
  std::vector<std::string> addresses;
};
using Action = std::variant<Begin, Succeed, Advance, Remember, AccountKey, Fill, Entry, Known>;

// A throttle on a fake clock at kStart that plays actions and checks their results.
class throttleScript {
 public:
  void Run(const Action& action) {
    std::visit([this](const auto& a) { Do(a); }, action);
  }

 private:
  void Do(const Begin& a) {
    for (int i = 0; i < a.times; ++i) {
      SCOPED_TRACE(fmt::format("attempt {} under {}", i + 1, a.key));
      auto got = throttle_.begin(a.key, a.policy);
      EXPECT_EQ(got.wait, a.wait);
      EXPECT_EQ(got.announce, a.announce);
    }
  }
  void Do(const Succeed& a) { throttle_.succeed(a.key, a.how); }
  void Do(const Advance& a) { clock_.Advance(a.by); }
  void Do(const Remember& a) { throttle_.remember(a.name, a.address); }
  void Do(const AccountKey& a) { EXPECT_EQ(throttle_.accountKey(a.name, a.address), a.want); }
  void Do(const Fill& a) {
    for (std::size_t i = 0; i < a.count; ++i) {
      ASSERT_EQ(throttle_.begin(fmt::format("{}{}", a.prefix, i), addressPolicy).wait, base::Duration::zero());
    }
  }
  void Do(const Entry& a) {
    SCOPED_TRACE("entry " + a.key);
    auto got = throttle_.entryForTest(a.key);
    ASSERT_EQ(got.has_value(), a.present);
    if (!got) return;
    EXPECT_EQ(got->failures, a.failures);
    EXPECT_EQ(got->last, kStart + a.last);
    EXPECT_EQ(got->blockedUntil, a.blockedUntil ? kStart + *a.blockedUntil : base::Time{});
    EXPECT_EQ(got->announced, a.announced);
  }
  void Do(const Known& a) {
    SCOPED_TRACE("known addresses of " + a.name);
    auto got = throttle_.knownForTest(a.name);
    std::vector<std::string> addresses;
    if (got) {
      ASSERT_FALSE(got->empty()) << "a user without addresses is removed";
      for (const auto& [address, at] : *got) addresses.push_back(address);
    }
    EXPECT_EQ(addresses, a.addresses);
  }

  base::FakeClock clock_{kStart};
  throttle throttle_{clock_};
};

// Counts failures under a fresh key up to the given one, each once the
// block before it has ended, then probes how long the block of that one is.
TEST(ThrottleBlockTest, EachCountedFailureStartsTheBlockOfTheTable) {
  const struct {
    std::string_view name;
    throttlePolicy policy;
    int failure;
    base::Duration block;
  } kCases[] = {
      {.name = "address 1st", .policy = addressPolicy, .failure = 1, .block = 0s},
      {.name = "address 10th", .policy = addressPolicy, .failure = 10, .block = 0s},
      {.name = "address 11th", .policy = addressPolicy, .failure = 11, .block = 5s},
      {.name = "address 12th", .policy = addressPolicy, .failure = 12, .block = 10s},
      {.name = "address 13th", .policy = addressPolicy, .failure = 13, .block = 20s},
      {.name = "address 14th", .policy = addressPolicy, .failure = 14, .block = 40s},
      {.name = "address 15th", .policy = addressPolicy, .failure = 15, .block = 80s},
      {.name = "address 16th", .policy = addressPolicy, .failure = 16, .block = 160s},
      {.name = "address 17th", .policy = addressPolicy, .failure = 17, .block = 300s},
      {.name = "address 18th", .policy = addressPolicy, .failure = 18, .block = 300s},
      // Far past 16 over: a shift by the full count would overflow.
      {.name = "address 90th", .policy = addressPolicy, .failure = 90, .block = 300s},
      {.name = "account 5th", .policy = accountPolicy, .failure = 5, .block = 0s},
      {.name = "account 6th", .policy = accountPolicy, .failure = 6, .block = 30s},
      {.name = "account 7th", .policy = accountPolicy, .failure = 7, .block = 60s},
      {.name = "account 8th", .policy = accountPolicy, .failure = 8, .block = 120s},
      {.name = "account 9th", .policy = accountPolicy, .failure = 9, .block = 240s},
      {.name = "account 10th", .policy = accountPolicy, .failure = 10, .block = 480s},
      {.name = "account 11th", .policy = accountPolicy, .failure = 11, .block = 900s},
      {.name = "account 12th", .policy = accountPolicy, .failure = 12, .block = 900s},
      {.name = "account 90th", .policy = accountPolicy, .failure = 90, .block = 900s},
      // 16 over is still doubled (2^15 base), 17 over is the ceiling outright.
      {.name = "16 over below a high ceiling",
       .policy = {.free = 0, .base = 1s, .max = 100000s},
       .failure = 16,
       .block = 32768s},
      {.name = "17 over at a high ceiling", .policy = {.free = 0, .base = 1s, .max = 100000s}, .failure = 17, .block = 100000s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(kStart);
    throttle t(clock);
    for (int i = 1; i <= c.failure; ++i) {
      ASSERT_EQ(t.begin("addr:198.51.100.7", c.policy).wait, base::Duration::zero()) << "failure " << i;
      // To the end of the block this failure started, if any.
      if (auto e = t.entryForTest("addr:198.51.100.7"); i < c.failure && e->blockedUntil > clock.Now()) {
        clock.Set(e->blockedUntil);
      }
    }
    auto probe = t.begin("addr:198.51.100.7", c.policy);
    EXPECT_EQ(probe.wait, c.block);
    EXPECT_EQ(probe.announce, c.block > 0s);
  }
}

TEST(ThrottleTest, FollowsTheRulesOfCountingSucceedingAndForgetting) {
  const std::string a = "addr:192.0.2.1";
  const std::string u = "user:alice";
  const throttlePolicy kLongBlock{.free = 0, .base = 1h, .max = 1h};
  const struct {
    std::string_view name;
    std::vector<Action> actions;
  } kCases[] = {
      {.name = "the 11th failure goes ahead and blocks the 12th with the flag, the 13th without",
       .actions = {Begin{.key = a, .times = 11}, Begin{.key = a, .wait = 5s, .announce = true}, Advance{2s},
                   Begin{.key = a, .wait = 3s}, Begin{.key = a, .wait = 3s}}},
      {.name = "a refused attempt is neither counted nor moves last",
       .actions = {Begin{.key = a, .times = 11}, Advance{4s}, Begin{.key = a, .wait = 1s, .announce = true},
                   Entry{.key = a, .failures = 11, .last = 0s, .blockedUntil = 5s, .announced = true}, Advance{1s},
                   Begin{.key = a}, Begin{.key = a, .wait = 10s, .announce = true}}},
      {.name = "every block is announced once",
       .actions = {Begin{.key = a, .times = 11}, Begin{.key = a, .wait = 5s, .announce = true}, Advance{5s},
                   Begin{.key = a}, Begin{.key = a, .wait = 10s, .announce = true}, Begin{.key = a, .wait = 10s}}},
      {.name = "the block applies from the attempt after it, and ends at its end",
       .actions = {Begin{.key = a, .times = 11}, Advance{5s - 1ns}, Begin{.key = a, .wait = 1ns, .announce = true},
                   Advance{1ns}, Begin{.key = a}}},
      {.name = "success without forget takes one of three back",
       .actions = {Begin{.key = a, .times = 3}, Succeed{.key = a},
                   Entry{.key = a, .failures = 2}, Begin{.key = a, .times = 9}, Begin{.key = a, .wait = 5s, .announce = true}}},
      {.name = "success without forget lifts the block and keeps last",
       .actions = {Begin{.key = a, .times = 11}, Advance{1s}, Succeed{.key = a}, Entry{.key = a, .failures = 10},
                   Begin{.key = a}, Begin{.key = a, .wait = 5s, .announce = true}}},
      {.name = "success without forget of the only counted attempt removes the entry",
       .actions = {Begin{.key = a}, Succeed{.key = a}, Entry{.key = a, .present = false}}},
      {.name = "success with forget removes a blocked account entry",
       .actions = {Begin{.key = u, .policy = accountPolicy, .times = 6},
                   Begin{.key = u, .policy = accountPolicy, .wait = 30s, .announce = true},
                   Succeed{.key = u, .how = throttleSuccess::Forget},
                   Entry{.key = u, .present = false}, Begin{.key = u, .policy = accountPolicy, .times = 6},
                   Begin{.key = u, .policy = accountPolicy, .wait = 30s, .announce = true}}},
      {.name = "success under a key never counted changes nothing",
       .actions = {Begin{.key = a}, Succeed{.key = "addr:192.0.2.2", .how = throttleSuccess::Forget},
                   Entry{.key = "addr:192.0.2.2", .present = false}, Entry{.key = a, .failures = 1}}},
      {.name = "a known address has its own counter beside a blocked account",
       .actions = {Remember{"alice", "198.51.100.7"}, Advance{24h}, Begin{.key = u, .policy = accountPolicy, .times = 6},
                   Begin{.key = u, .policy = accountPolicy, .wait = 30s, .announce = true},
                   AccountKey{"alice", "198.51.100.7", "user:alice|198.51.100.7"},
                   AccountKey{"alice", "203.0.113.9", "user:alice"},
                   Begin{.key = "user:alice|198.51.100.7", .policy = accountPolicy}}},
      {.name = "a known address counts for just under 30 days",
       .actions = {Remember{"alice", "198.51.100.7"}, Advance{30 * 24h - 1ns},
                   AccountKey{"alice", "198.51.100.7", "user:alice|198.51.100.7"}, Advance{1ns},
                   AccountKey{"alice", "198.51.100.7", "user:alice"}}},
      {.name = "another sign-in from a known address starts its 30 days again",
       .actions = {Remember{"alice", "198.51.100.7"}, Advance{20 * 24h}, Remember{"alice", "198.51.100.7"},
                   Advance{20 * 24h}, AccountKey{"alice", "198.51.100.7", "user:alice|198.51.100.7"}}},
      {.name = "names in another letter case share one account",
       .actions = {AccountKey{"Admin", "192.0.2.1", "user:admin"}, AccountKey{"ÄRGER", "192.0.2.1", "user:ärger"},
                   AccountKey{"ΣΟΦΊΑ", "192.0.2.1", "user:σοφία"}, Remember{"ALICE", "192.0.2.1"},
                   AccountKey{"alice", "192.0.2.1", "user:alice|192.0.2.1"}, Known{"alice", {"192.0.2.1"}}}},
      {.name = "bytes that are not UTF-8 stay in the name",
       .actions = {AccountKey{"A\xff\xc3", "192.0.2.1", "user:a\xff\xc3"}}},
      {.name = "a 17th address pushes out the one of the oldest sign-in",
       .actions = {Remember{"alice", "10.0.0.5"}, Advance{1s}, Remember{"alice", "10.0.0.1"}, Advance{1s},
                   Remember{"alice", "10.0.0.2"}, Advance{1s}, Remember{"alice", "10.0.0.3"}, Advance{1s},
                   Remember{"alice", "10.0.0.4"}, Advance{1s}, Remember{"alice", "10.0.0.6"}, Advance{1s},
                   Remember{"alice", "10.0.0.7"}, Advance{1s}, Remember{"alice", "10.0.0.8"}, Advance{1s},
                   Remember{"alice", "10.0.0.9"}, Advance{1s}, Remember{"alice", "10.0.1.0"}, Advance{1s},
                   Remember{"alice", "10.0.1.1"}, Advance{1s}, Remember{"alice", "10.0.1.2"}, Advance{1s},
                   Remember{"alice", "10.0.1.3"}, Advance{1s}, Remember{"alice", "10.0.1.4"}, Advance{1s},
                   Remember{"alice", "10.0.1.5"}, Advance{1s}, Remember{"alice", "10.0.1.6"}, Advance{1s},
                   // A refreshed address is no longer the oldest: 10.0.0.1 goes.
                   Remember{"alice", "10.0.0.5"}, Advance{1s}, Remember{"alice", "10.0.1.7"},
                   AccountKey{"alice", "10.0.0.1", "user:alice"},
                   AccountKey{"alice", "10.0.0.5", "user:alice|10.0.0.5"},
                   Known{"alice",
                         {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9",
                          "10.0.1.0", "10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5", "10.0.1.6",
                          "10.0.1.7"}}}},
      {.name = "a full table counts a new address under the shared key, and its success finds nothing",
       .actions = {Fill{"addr:10.1."}, Begin{.key = a}, Entry{.key = a, .present = false},
                   Entry{.key = "addr:*", .failures = 1}, Succeed{.key = a}, Entry{.key = "addr:*", .failures = 1}}},
      {.name = "in a full table newcomers of one kind share a counter and known keys keep theirs",
       .actions = {Fill{"addr:10.1."}, Begin{.key = u, .policy = accountPolicy, .times = 3},
                   Begin{.key = "user:bob", .policy = accountPolicy, .times = 3},
                   Begin{.key = "user:carol", .policy = accountPolicy, .wait = 30s, .announce = true},
                   Begin{.key = "confirm:alice", .policy = accountPolicy}, Entry{.key = "confirm:*", .failures = 1},
                   Begin{.key = "addr:10.1.7"}, Entry{.key = "addr:10.1.7", .failures = 2},
                   Begin{.key = "no-colon"}, Entry{.key = "*", .failures = 1}}},
      {.name = "pruning forgets an idle entry after more than 30 minutes, at most once a minute",
       .actions = {Begin{.key = a}, Advance{30min}, Begin{.key = "addr:192.0.2.2"}, Entry{.key = a, .failures = 1},
                   Advance{30s}, Begin{.key = "addr:192.0.2.3"}, Entry{.key = a, .failures = 1}, Advance{30s},
                   Begin{.key = "addr:192.0.2.4"}, Entry{.key = a, .present = false}}},
      {.name = "pruning runs only from begin",
       .actions = {Begin{.key = a}, Advance{2h}, Remember{"alice", "192.0.2.1"}, Succeed{.key = "addr:192.0.2.9"},
                   Entry{.key = a, .failures = 1}, Begin{.key = "addr:192.0.2.2"}, Entry{.key = a, .present = false}}},
      {.name = "pruning keeps an entry while it is blocked, however old its last attempt",
       .actions = {Begin{.key = a, .policy = kLongBlock}, Advance{59min}, Begin{.key = "addr:192.0.2.2"},
                   Entry{.key = a, .failures = 1, .last = 0s, .blockedUntil = 1h},
                   Begin{.key = a, .policy = kLongBlock, .wait = 1min, .announce = true}, Advance{1min},
                   Begin{.key = "addr:192.0.2.3"}, Entry{.key = a, .failures = 1, .last = 0s, .blockedUntil = 1h, .announced = true},
                   Advance{1ns + 1min}, Begin{.key = "addr:192.0.2.4"}, Entry{.key = a, .present = false}}},
      {.name = "pruning forgets addresses older than 30 days, then the user",
       .actions = {Remember{"alice", "192.0.2.1"}, Advance{10 * 24h}, Remember{"alice", "192.0.2.2"},
                   Advance{20 * 24h + 1ns}, Begin{.key = a}, Known{"alice", {"192.0.2.2"}}, Advance{10 * 24h},
                   Begin{.key = a}, Known{"alice", {}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    throttleScript script;
    for (std::size_t i = 0; i < c.actions.size(); ++i) {
      SCOPED_TRACE(fmt::format("action {}", i + 1));
      script.Run(c.actions[i]);
      if (::testing::Test::HasFatalFailure()) break;
    }
  }
}

// Concurrent attempts under one key are each counted once.
TEST(ThrottleConcurrencyTest, CountsEveryAttemptOfManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  const throttlePolicy policy{.free = kThreads * kEach, .base = 1s, .max = 1s};
  base::FakeClock clock(kStart);
  throttle t(clock);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) {
        if (t.begin("addr:192.0.2.1", policy).wait > 0s) ++refused;
        t.remember("Alice", fmt::format("10.0.{}.{}", i, n));
        (void)t.accountKey("ALICE", "10.0.0.1");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(t.entryForTest("addr:192.0.2.1")->failures, kThreads * kEach);
  EXPECT_EQ(t.knownForTest("alice")->size(), throttle::kMaxKnown);
}

TEST(ThrottleAddrTest, CountsTheConnectionsAddressOnly) {
  const struct {
    std::string_view name;
    std::string remote;
    std::string want;
  } kCases[] = {
      {.name = "IPv4 with port", .remote = "192.0.2.1:5000", .want = "192.0.2.1"},
      {.name = "IPv4 in IPv6 form shares with IPv4", .remote = "[::ffff:192.0.2.1]:5000", .want = "192.0.2.1"},
      {.name = "IPv4 in hexadecimal IPv6 form", .remote = "[::ffff:c000:201]:5000", .want = "192.0.2.1"},
      {.name = "IPv6 gives its /64", .remote = "[2001:db8:1:2:aaaa::1]:443", .want = "2001:db8:1:2::/64"},
      {.name = "another host of the same /64 shares it", .remote = "[2001:db8:1:2:ffff:ffff:ffff:ffff]:1",
       .want = "2001:db8:1:2::/64"},
      {.name = "the next /64 is another network", .remote = "[2001:db8:1:3::1]:443", .want = "2001:db8:1:3::/64"},
      {.name = "IPv6 loopback", .remote = "[::1]:8443", .want = "::/64"},
      {.name = "a zone is dropped", .remote = "[fe80::1%eth0]:443", .want = "fe80::/64"},
      {.name = "an empty zone is no IP address", .remote = "[fe80::1%]:443", .want = "fe80::1%"},
      {.name = "IPv4 without port", .remote = "192.0.2.1", .want = "192.0.2.1"},
      {.name = "IPv6 without port or brackets", .remote = "2001:db8:1:2::7", .want = "2001:db8:1:2::/64"},
      {.name = "a host name stays as it is", .remote = "proxy.internal:8080", .want = "proxy.internal"},
      {.name = "an IPv4 address with a zone stays as it is", .remote = "[192.0.2.1%eth0]:1", .want = "192.0.2.1%eth0"},
      {.name = "text without port that is no address", .remote = "@", .want = "@"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::TestRequest req;
    req.RemoteAddr = c.remote;
    // Forwarding headers name another client; only the connection counts.
    req.Header.Set("X-Forwarded-For", "203.0.113.50");
    req.Header.Set("Forwarded", "for=203.0.113.50");
    req.Header.Set("X-Real-IP", "203.0.113.50");
    httpd::TestExchange exchange(std::move(req));
    EXPECT_EQ(throttleAddr(exchange.Req()), c.want);
  }
}

}  // namespace
}  // namespace quorvane::web
