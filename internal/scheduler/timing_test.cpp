#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "base/time_testing.h"
#include "base/timefmt.h"
#include "scheduler/timing_internal.h"
#include "store/certificate_repo.h"
#include "store/store_testing.h"

namespace quorvane::scheduler {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

using base::testing::At;

base::Time NS(std::int64_t ns) { return base::Time{} + std::chrono::nanoseconds(ns); }

const base::Time kIssued = At("2026-01-01T00:00:00Z");

store::Certificate Cert(std::string status, base::Time not_after, base::Time last_renewed = {},
                        std::int64_t renew_before = 30, base::Time next_attempt = {}) {
  return {.ID = "cert-a", .Status = std::move(status), .RenewBeforeDays = renew_before, .NotAfter = not_after,
          .NextAttemptAt = next_attempt, .LastRenewedAt = last_renewed};
}

TEST(DueTest, FollowsRetryDelayStatusAndRenewalTime) {
  const base::Time now = At("2026-03-01T00:00:00Z");
  const base::Time far = now + days(80);
  const struct {
    std::string_view name;
    store::Certificate cert;
    bool want;
  } kCases[] = {
      {.name = "new pending without expiry", .cert = Cert("pending", {}), .want = true},
      {.name = "pending waits for its retry delay", .cert = Cert("pending", {}, {}, 30, now + minutes(1)), .want = false},
      {.name = "error waits for its retry delay", .cert = Cert("error", far, {}, 30, now + minutes(1)), .want = false},
      {.name = "error after its delay whatever the expiry", .cert = Cert("error", far, {}, 30, now - minutes(1)),
       .want = true},
      {.name = "delay ending exactly now", .cert = Cert("error", far, {}, 30, now), .want = true},
      {.name = "active without expiry", .cert = Cert("active", {}), .want = true},
      {.name = "active far from expiry", .cert = Cert("active", far, now - days(10)), .want = false},
      {.name = "active past its window", .cert = Cert("active", now + days(20), now - days(70)), .want = true},
      {.name = "active with a delay still pending", .cert = Cert("active", now + days(1), {}, 30, now + hours(1)),
       .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(due(c.cert, now), c.want);
  }
}

// The engine's choice of candidates may keep rows the rule would not take,
// never drop one it would: rows on both sides of every renewal time (jitter
// at its extremes among many IDs, shortened windows, renewals after expiry,
// retry delays) and times the store did not write itself.
TEST(DueTest, StoreCandidatesKeepEveryDueRow) {
  store::testing::TestDB t;
  store::CertificateRepo repo(t.db());
  const base::Time now = At("2026-03-01T00:00:00Z");
  int n = 0;
  auto add = [&](store::Certificate c) {
    c.CommonName = "c" + std::to_string(n++) + ".example";
    EXPECT_TRUE(repo.Create(t.ctx(), c).has_value());
    return c.ID;
  };
  for (std::int64_t before : {1, 30, 90, -5}) {
    for (int k = -4; k <= 64; k++) {
      // not_after from just before now to half a window beyond the window.
      const base::Time not_after = now + std::chrono::hours(std::abs(before) * 24 * k / 40) + minutes(k);
      for (int renewed = 0; renewed < 4; renewed++) {
        base::Time last;
        if (renewed == 1) last = not_after - days(90);
        if (renewed == 2) last = not_after - hours(std::abs(before) * 12);  // shorter life than the window
        if (renewed == 3) last = not_after + days(1);
        add({.Status = "active", .RenewBeforeDays = before, .NotAfter = not_after, .LastRenewedAt = last});
      }
    }
  }
  for (std::string status : {"pending", "error", "active"}) {
    for (base::Time next : {now - minutes(1), now, now + std::chrono::seconds(1), now + hours(1)}) {
      add({.Status = status, .NotAfter = now + days(2), .NextAttemptAt = next});
    }
  }
  // Times written by hand: the rule reads what it can and takes the others as unset.
  const struct {
    std::string_view column, text;
  } kStored[] = {
      // Read as unset by the rule, so due; the engine reads them as September.
      {"not_after", "2026-09-31T00:00:00Z"},  // no such day: the engine carries it into October
      {"not_after", "2026-09-02T24:00:00Z"},
      {"not_after", "2026-09-02T00:00:00"},
      {"not_after", "2026-09-02"},
      {"not_after", ""},
      // Read alike by both.
      {"not_after", "2026-09-02 00:00:00"},
      {"not_after", "2026-09-02T01:00:00+01:00"},
      // Read as no delay by the rule, so due; later than now as text.
      {"next_attempt_at", "2026-09-31T00:00:00Z"},
      {"next_attempt_at", "2026-09-02T00:00:00"},
      {"next_attempt_at", "soon"},
      {"next_attempt_at", "2026-03-01 00:00:01"},
  };
  for (const auto& s : kStored) {
    std::string id = add({.Status = "active", .NotAfter = now + days(1)});
    t.MustExec("UPDATE certificates SET " + std::string(s.column) + " = '" + std::string(s.text) + "' WHERE id = '" +
               id + "'");
  }
  std::string far = add({.Status = "active", .NotAfter = now + days(300)});
  std::string delayed = add({.Status = "error", .NextAttemptAt = now + hours(2)});

  std::set<std::string> chosen;
  const auto candidates = repo.ListRenewable(t.ctx(), now).value();
  for (const auto& c : candidates) chosen.insert(c.ID);
  int due_rows = 0;
  const auto every = repo.ListRenewable(t.ctx()).value();
  for (const auto& c : every) {
    if (!due(c, now)) continue;
    due_rows++;
    EXPECT_TRUE(chosen.contains(c.ID)) << c.CommonName << " not_after " << base::FormatRFC3339(c.NotAfter)
                                       << " renew_before " << c.RenewBeforeDays;
  }
  EXPECT_GT(due_rows, 100);
  EXPECT_FALSE(chosen.contains(far));
  EXPECT_FALSE(chosen.contains(delayed));

  // Once the renewal times are kept, the pass decides exactly as the rule.
  auto unknown = repo.ListRenewAtUnknown(t.ctx()).value();
  EXPECT_GT(unknown.size(), 1000u);
  for (auto& c : unknown) c.RenewAt = renewAt(c);
  ASSERT_TRUE(repo.KeepRenewAt(t.ctx(), unknown).has_value());
  // The seven hand-written expiries are not in the stored form: their rows
  // stay unknown and keep being judged by their dates.
  EXPECT_EQ(repo.ListRenewAtUnknown(t.ctx()).value().size(), 7u);
  std::set<std::string> due_after;
  const auto kept = repo.ListRenewable(t.ctx(), now).value();
  for (const auto& c : kept) {
    if (due(c, now)) due_after.insert(c.ID);
  }
  std::set<std::string> due_by_rule;
  for (const auto& c : every) {
    if (due(c, now)) due_by_rule.insert(c.ID);
  }
  EXPECT_EQ(due_after, due_by_rule);
}

TEST(JitterTest, IsFixedByIDAndExpirySecond) {
  // Reference values from an independent SHA-256 of "<id>|<unix seconds>".
  const struct {
    std::string_view name, id;
    std::int64_t unix;
    double want;
  } kCases[] = {
      {.name = "plain", .id = "cert-a", .unix = 1767225600, .want = 0.6084514947070887},
      {.name = "another ID", .id = "cert-b", .unix = 1767225600, .want = 0.549625802237166},
      {.name = "before 1970", .id = "0123456789abcdef0123456789abcdef", .unix = -86400, .want = 0.21327928565102272},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(jitter(c.id, base::FromUnix(c.unix)), c.want);
    // The fraction of a second does not move it.
    EXPECT_DOUBLE_EQ(jitter(c.id, base::FromUnix(c.unix) + std::chrono::milliseconds(400)), c.want);
  }
}

TEST(RenewAtTest, WindowAndSpread) {
  const struct {
    std::string_view name;
    store::Certificate cert;
    base::Time earliest, latest;
    std::optional<base::Time> exact;
  } kCases[] = {
      {.name = "90 days, 30 before: 25 to 35 days before expiry",
       .cert = Cert("active", kIssued + days(90), kIssued),
       .earliest = kIssued + days(55),
       .latest = kIssued + days(65),
       .exact = NS(1772583865553051881)},
      {.name = "7 days, 30 before: two thirds of the lifetime, 9h20m either side",
       .cert = Cert("active", kIssued + days(7), kIssued),
       .earliest = kIssued + days(4) + hours(16) - hours(9) - minutes(20),
       .latest = kIssued + days(4) + hours(16) + hours(9) + minutes(20),
       .exact = NS(1767625814938641209)},
      {.name = "never renewed: a sixth of the window either side",
       .cert = Cert("active", kIssued + days(90)),
       .earliest = kIssued + days(55),
       .latest = kIssued + days(65)},
      {.name = "no window: at expiry exactly",
       .cert = Cert("active", kIssued + days(90), kIssued, 0),
       .earliest = kIssued + days(90),
       .latest = kIssued + days(90),
       .exact = kIssued + days(90)},
      {.name = "window bound by the time since the last renewal",
       .cert = Cert("active", kIssued + days(36), kIssued, 30),
       .earliest = kIssued + days(3),
       .latest = kIssued + days(9)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Time at = renewAt(c.cert);
    EXPECT_GE(at, c.earliest) << base::FormatRFC3339(at);
    EXPECT_LE(at, c.latest) << base::FormatRFC3339(at);
    if (c.exact) {
      EXPECT_EQ(at, *c.exact) << base::FormatRFC3339(at);
    }
    EXPECT_EQ(renewAt(c.cert), at);
  }
}

TEST(RenewAtTest, DiffersBetweenCertificates) {
  store::Certificate a = Cert("active", kIssued + days(90), kIssued);
  store::Certificate b = a;
  b.ID = "cert-b";
  EXPECT_NE(renewAt(a), renewAt(b));
}

TEST(BackoffTest, DoublesUpToTheBound) {
  const base::Duration base = minutes(5), max = hours(6);
  const struct {
    std::string_view name;
    std::int64_t retry_count;
    base::Duration base, max, want;
  } kCases[] = {
      {.name = "attempt 1", .retry_count = 0, .base = base, .max = max, .want = minutes(5)},
      {.name = "attempt 2", .retry_count = 1, .base = base, .max = max, .want = minutes(10)},
      {.name = "attempt 3", .retry_count = 2, .base = base, .max = max, .want = minutes(20)},
      {.name = "attempt 4", .retry_count = 3, .base = base, .max = max, .want = minutes(40)},
      {.name = "attempt 5", .retry_count = 4, .base = base, .max = max, .want = minutes(80)},
      {.name = "attempt 6", .retry_count = 5, .base = base, .max = max, .want = minutes(160)},
      {.name = "attempt 7", .retry_count = 6, .base = base, .max = max, .want = minutes(320)},
      {.name = "attempt 8", .retry_count = 7, .base = base, .max = max, .want = hours(6)},
      {.name = "attempt 9", .retry_count = 8, .base = base, .max = max, .want = hours(6)},
      {.name = "a very long run does not overflow", .retry_count = 1'000'000, .base = base, .max = max,
       .want = hours(6)},
      {.name = "negative count counts as the first", .retry_count = -4, .base = base, .max = max, .want = minutes(5)},
      {.name = "base above the bound", .retry_count = 0, .base = hours(8), .max = max, .want = hours(6)},
      {.name = "doubling to exactly the bound", .retry_count = 1, .base = hours(3), .max = max, .want = hours(6)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backoff(c.retry_count, c.base, c.max), c.want);
  }
}

TEST(ExpiryStageTest, MostAdvancedStageReached) {
  const base::Time expiry = At("2026-06-30T12:00:00Z");
  const struct {
    std::string_view name;
    base::Time now;
    std::optional<base::Time> want;
  } kCases[] = {
      {.name = "31 days before", .now = expiry - days(31), .want = std::nullopt},
      {.name = "30 days before exactly", .now = expiry - days(30), .want = expiry - days(30)},
      {.name = "20 days before", .now = expiry - days(20), .want = expiry - days(30)},
      {.name = "14 days before", .now = expiry - days(14), .want = expiry - days(14)},
      {.name = "3 days before", .now = expiry - days(3), .want = expiry - days(7)},
      {.name = "12 hours before", .now = expiry - hours(12), .want = expiry - days(1)},
      {.name = "3 days after", .now = expiry + days(3), .want = expiry - days(1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expiryStage(expiry, c.now), c.want);
  }
}

TEST(DaysLeftTest, TruncatesTowardZero) {
  const base::Time now = At("2026-03-01T00:00:00Z");
  const struct {
    std::string_view name;
    base::Time not_after;
    std::int64_t want;
  } kCases[] = {
      {.name = "whole days", .not_after = now + days(20), .want = 20},
      {.name = "just under", .not_after = now + days(20) - minutes(1), .want = 19},
      {.name = "hours only", .not_after = now + hours(23), .want = 0},
      {.name = "past by days", .not_after = now - days(3), .want = -3},
      {.name = "past by part of a day", .not_after = now - hours(60), .want = -2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daysLeft(c.not_after, now), c.want);
  }
}

}  // namespace
}  // namespace quorvane::scheduler
