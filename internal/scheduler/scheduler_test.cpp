#include "scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/duration.h"
#include "base/time_testing.h"
#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "i18n/message.h"
#include "scheduler/renew_testing.h"
#include "store/store_testing.h"

namespace quorvane::scheduler {
namespace {

using base::testing::Eventually;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

using base::testing::At;

// A gate renewals wait at until the test opens it (or their context ends).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when the context ended first.
  bool Pass(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// How the fake renewer answers for one certificate.
struct Outcome {
  std::optional<Error> Err;
  base::Duration Lifetime = days(90);
  Gate* Wait = nullptr;
  // How long the order waits for its CA (base::Pause), as polling does.
  base::Duration CAWait{0};
  // Runs during the order, before it returns.
  std::function<void(const store::Certificate&)> During;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  Scheduler* sched() const { return runner_.Get(); }

  Deps MakeDeps() {
    return {.Certs = &certs_,
            .History = &history_,
            .Audit = &audit_,
            .Logger = logger_,
            .Renew = [this](const base::Context& ctx, const store::Certificate& c) { return Renew(ctx, c); },
            .Notify = [this](const base::Context&, const Notice& n) {
              std::lock_guard lock(mu_);
              notices_.push_back(n);
            },
            // Far apart, so only the tests about the ticker see it tick.
            .Interval = hours(24 * 365)};
  }

  void Start(Deps deps) {
    int before = passes_.load();
    Launch(std::move(deps));
    WaitPasses(before + 1);
  }
  void Start() { Start(MakeDeps()); }

  // Runs the scheduler without waiting for anything; passes_ counts its passes.
  void Launch(Deps deps) {
    runner_.Start(std::move(deps), clock_, [this] { ++passes_; });
  }

  void Stop() { runner_.Stop(); }

  // Waits until `total` passes have run and the loop waits with no renewal left.
  void WaitPasses(int total) {
    ASSERT_TRUE(Eventually(
        [&] { return passes_.load() >= total && clock_.Sleepers() > 0 && sched()->Status().Renewing == 0; },
        "pass " + std::to_string(total) + " has run and the loop waits with no renewal left"));
  }

  // Waits until the loop waits on the clock.
  void WaitLoopSleeps() {
    ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() > 0; }, "the loop waits for its next tick"));
  }

  // Moves the clock and asks for one more pass.
  void WakeAfter(base::Duration d) {
    int before = passes_.load();
    clock_.Advance(d);
    sched()->Wake();
    WaitPasses(before + 1);
  }

  Result<RenewResult> Renew(const base::Context& ctx, const store::Certificate& cert) {
    Outcome out;
    {
      std::lock_guard lock(mu_);
      orders_.push_back(cert);
      orderThreads_.insert(std::this_thread::get_id());
      ++running_;
      maxRunning_ = std::max(maxRunning_, running_);
      if (auto it = outcomes_.find(cert.CommonName); it != outcomes_.end()) out = it->second;
    }
    bool passed = out.Wait == nullptr || out.Wait->Pass(ctx);
    if (passed && out.CAWait > base::Duration::zero()) passed = base::Pause(ctx, clock_, out.CAWait);
    if (out.During) out.During(cert);
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    if (!passed) return *ctx.Err();
    if (out.Err) return *out.Err;
    return RenewResult{.NotAfter = clock_.Now() + out.Lifetime};
  }

  void SetOutcome(const std::string& cn, Outcome o) {
    std::lock_guard lock(mu_);
    outcomes_[cn] = std::move(o);
  }

  store::Certificate Create(std::string cn, store::Certificate c = {}) {
    c.CommonName = std::move(cn);
    auto created = certs_.Create(ctx_, c);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return c;
  }

  store::Certificate Imported(std::string cn, base::Time not_after) {
    auto made = certs_.CreateImported(
        ctx_, {.CommonName = std::move(cn), .NotAfter = not_after, .Material = {.CertificatePEM = "pem"}}, "");
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return *made;
  }

  store::Certificate Row(const std::string& id) { return certs_.Get(ctx_, id).value(); }

  std::vector<store::HistoryEntry> History(const std::string& id) {
    return history_.ListByCertificate(ctx_, id).value();
  }

  std::vector<Notice> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<store::Certificate> Orders() {
    std::lock_guard lock(mu_);
    return orders_;
  }

  // The log records with this message, as JSON objects.
  std::vector<nlohmann::json> Logged(std::string_view msg) {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_->Lines()) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  base::FakeClock clock_{At("2026-03-01T00:00:00Z")};
  store::testing::TestDB db_;
  const base::Context& ctx_ = db_.ctx();
  store::CertificateRepo certs_{db_.db(), nullptr, clock_};
  store::HistoryRepo history_{db_.db(), clock_};
  store::AuditRepo audit_{db_.db(), clock_};
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(100000);
  std::shared_ptr<const logging::Logger> logger_ = logging::New("debug", "json", lines_);
  std::atomic<int> passes_{0};

  std::mutex mu_;
  std::map<std::string, Outcome> outcomes_;
  std::vector<store::Certificate> orders_;
  // The threads the orders ran on: a renewal's fiber stays on its thread.
  std::set<std::thread::id> orderThreads_;
  std::vector<Notice> notices_;
  int running_ = 0, maxRunning_ = 0;

  testing::SchedulerThread runner_;
};

TEST_F(SchedulerTest, NewCertificateIsIssuedAtTheFirstPassAndRecorded) {
  store::Certificate c = Create("www.example.test");
  const base::Time start = clock_.Now();
  Deps deps = MakeDeps();
  deps.Interval = {};  // the default hour
  Start(std::move(deps));

  ASSERT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Orders()[0].ID, c.ID);
  store::Certificate row = Row(c.ID);
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.NotAfter, start + days(90));
  EXPECT_EQ(row.LastRenewedAt, start);

  auto hist = History(c.ID);
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Event, "issued");
  EXPECT_EQ(hist[0].Detail, "valid until 2026-05-30T00:00:00Z");
  EXPECT_EQ(hist[0].DetailMsg, i18n::TextOf("msg.history.valid_until", i18n::TimeArg(start + days(90))).Encode());
  EXPECT_EQ(hist[0].NotAfter, start + days(90));

  auto audit = audit_.List(ctx_, 10).value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Actor, "scheduler");
  EXPECT_EQ(audit[0].Action, "certificate.issued");
  EXPECT_EQ(audit[0].Target, "www.example.test");
  EXPECT_EQ(audit[0].Detail, "");

  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Trigger, "issued");
  EXPECT_FALSE(notices[0].Resolved);
  EXPECT_EQ(notices[0].CertID, c.ID);
  EXPECT_EQ(notices[0].NotAfter, start + days(90));

  Status st = sched()->Status();
  EXPECT_EQ(st.LastScan, start);
  EXPECT_EQ(st.NextScan, start + hours(1));
  EXPECT_EQ(st.Renewing, 0);
  ASSERT_EQ(Logged("renewal scheduler started").size(), 1u);
  EXPECT_EQ(Logged("renewal scheduler started")[0]["interval"], "1h0m0s");
}

TEST_F(SchedulerTest, WakeMakesAPassAtOnceAndTheTickerKeepsItsPhase) {
  const base::Time start = clock_.Now();
  Deps deps = MakeDeps();
  deps.Interval = hours(1);
  Start(std::move(deps));
  store::Certificate c = Create("new.example.test");
  WakeAfter(minutes(10));
  ASSERT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Row(c.ID).Status, "active");
  // A wake does not move the ticker.
  EXPECT_EQ(sched()->Status().NextScan, start + hours(1));
  EXPECT_EQ(sched()->Status().LastScan, start + minutes(10));

  clock_.Advance(minutes(50));
  WaitPasses(3);
  EXPECT_EQ(sched()->Status().NextScan, start + hours(2));
  // A ticker left behind by hours gives one pass, not one per missed tick.
  clock_.Advance(hours(5) + minutes(30));
  WaitPasses(4);
  EXPECT_EQ(passes_.load(), 4);
  EXPECT_EQ(sched()->Status().NextScan, start + hours(7) + minutes(30));
}

TEST_F(SchedulerTest, WakesDuringAPassCauseExactlyOneMorePass) {
  Imported("old.example.test", clock_.Now() + days(20));
  Gate gate;
  std::atomic<bool> held{false};
  Deps deps = MakeDeps();
  deps.Notify = [&](const base::Context& ctx, const Notice&) {
    held = true;
    gate.Pass(ctx);
  };
  Launch(std::move(deps));

  ASSERT_TRUE(Eventually([&] { return held.load(); }, "the first pass is inside its expiry warning"));
  sched()->Wake();
  sched()->Wake();
  gate.Open();
  WaitPasses(2);
  EXPECT_EQ(passes_.load(), 2);
}

TEST_F(SchedulerTest, RunningRenewalIsNotStartedTwice) {
  Gate gate;
  SetOutcome("slow.example.test", {.Wait = &gate});
  store::Certificate c = Create("slow.example.test");
  const base::Time start = clock_.Now();
  Launch(MakeDeps());
  ASSERT_TRUE(Eventually([&] { return !Orders().empty(); }, "the order has begun"));

  EXPECT_EQ(sched()->RenewingSince(c.ID), start);
  int before = passes_.load();
  clock_.Advance(minutes(3));
  sched()->Wake();
  ASSERT_TRUE(Eventually([&] { return passes_.load() > before && clock_.Sleepers() > 0; },
                         "the woken pass has run and the loop waits again"));
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(sched()->Status().Renewing, 1);
  EXPECT_EQ(sched()->RenewingSince(c.ID), start);

  gate.Open();
  WaitPasses(passes_.load());
  EXPECT_EQ(sched()->RenewingSince(c.ID), std::nullopt);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Row(c.ID).Status, "active");
}

TEST_F(SchedulerTest, FailuresBackOffFromTheRowAndNotifyOncePerRun) {
  SetOutcome("fail.example.test", {.Err = i18n::E("err.localca.off")});
  store::Certificate c = Create("fail.example.test");
  Start();

  // The delay after each failure in a row; the attempt count the log shows.
  const struct {
    std::string_view name;
    base::Duration delay;
  } kCases[] = {
      {.name = "attempt 1", .delay = minutes(5)},   {.name = "attempt 2", .delay = minutes(10)},
      {.name = "attempt 3", .delay = minutes(20)},  {.name = "attempt 4", .delay = minutes(40)},
      {.name = "attempt 5", .delay = minutes(80)},  {.name = "attempt 6", .delay = minutes(160)},
      {.name = "attempt 7", .delay = minutes(320)}, {.name = "attempt 8", .delay = hours(6)},
      {.name = "attempt 9", .delay = hours(6)},
  };
  int attempt = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    ++attempt;
    if (attempt > 1) {
      // One second early: still waiting.
      WakeAfter(Row(c.ID).NextAttemptAt - clock_.Now() - std::chrono::seconds(1));
      EXPECT_EQ(Orders().size(), static_cast<std::size_t>(attempt - 1));
      WakeAfter(std::chrono::seconds(1));
    }
    ASSERT_EQ(Orders().size(), static_cast<std::size_t>(attempt));
    store::Certificate row = Row(c.ID);
    EXPECT_EQ(row.Status, "error");
    EXPECT_EQ(row.RetryCount, attempt);
    EXPECT_EQ(row.NextAttemptAt, clock_.Now() + k.delay);
    EXPECT_EQ(row.LastError, "The local CA is not available on this server.");
    EXPECT_EQ(row.LastErrorMsg, i18n::TextOf("err.localca.off").Encode());
    auto logged = Logged("renewal failed");
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(attempt));
    EXPECT_EQ(logged.back()["attempt"], attempt);
    EXPECT_EQ(logged.back()["next_attempt"], base::FormatRFC3339(clock_.Now() + k.delay));
    EXPECT_EQ(logged.back()["common_name"], "fail.example.test");
  }

  auto hist = History(c.ID);
  ASSERT_EQ(hist.size(), std::size(kCases));
  EXPECT_EQ(hist[0].Event, "renew_failed");
  EXPECT_EQ(hist[0].Detail, "The local CA is not available on this server.");
  EXPECT_EQ(hist[0].DetailMsg, i18n::TextOf("err.localca.off").Encode());
  EXPECT_TRUE(base::IsZero(hist[0].NotAfter));
  auto audit = audit_.List(ctx_, 1).value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Action, "certificate.renew_failed");
  EXPECT_EQ(audit[0].Detail, "The local CA is not available on this server.");
  EXPECT_EQ(audit[0].DetailMsg, i18n::TextOf("err.localca.off").Encode());

  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Trigger, "renew_failed");
  EXPECT_FALSE(notices[0].Resolved);
  EXPECT_EQ(notices[0].Detail, "The local CA is not available on this server.");
  EXPECT_EQ(notices[0].DetailText, i18n::TextOf("err.localca.off").Encode()) << "channels read it in their language";

  // The run ends: issued (never renewed before), then the resolved failure.
  SetOutcome("fail.example.test", {});
  WakeAfter(Row(c.ID).NextAttemptAt - clock_.Now());
  store::Certificate row = Row(c.ID);
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.RetryCount, 0);
  EXPECT_TRUE(base::IsZero(row.NextAttemptAt));
  notices = Notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[1].Trigger, "issued");
  EXPECT_EQ(notices[2].Trigger, "renew_failed");
  EXPECT_TRUE(notices[2].Resolved);
  EXPECT_EQ(notices[2].NotAfter, row.NotAfter);
}

// A full disk or a read-only file: the failure cannot be recorded in the row,
// yet the certificate waits out each back-off step and notifies once.
TEST_F(SchedulerTest, FailuresTheStoreCannotRecordStillBackOffAndNotifyOnce) {
  SetOutcome("fail.example.test", {.Err = Error("ca down")});
  store::Certificate c = Create("fail.example.test");
  db_.MustExec("PRAGMA query_only = ON");
  Start();
  ASSERT_EQ(Orders().size(), 1u);

  const base::Duration kDelays[] = {minutes(5), minutes(10), minutes(20), minutes(40)};
  std::size_t orders = 1;
  for (base::Duration delay : kDelays) {
    SCOPED_TRACE(base::FormatDuration(delay));
    // Passes before the delay is over order nothing.
    WakeAfter(base::Duration(0));
    WakeAfter(delay - std::chrono::seconds(1));
    EXPECT_EQ(Orders().size(), orders);
    WakeAfter(std::chrono::seconds(1));
    ASSERT_EQ(Orders().size(), ++orders);
    auto logged = Logged("renewal failed");
    ASSERT_EQ(logged.size(), orders);
    EXPECT_EQ(logged.back()["attempt"], orders);
  }
  EXPECT_EQ(Logged("persist renewal failure").size(), orders);
  EXPECT_EQ(Row(c.ID).RetryCount, 0) << "the store kept nothing";
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].Trigger, "renew_failed");

  // Writable again: the next failure is recorded with the count so far.
  db_.MustExec("PRAGMA query_only = OFF");
  WakeAfter(minutes(80));
  ASSERT_EQ(Orders().size(), ++orders);
  EXPECT_EQ(Row(c.ID).RetryCount, static_cast<std::int64_t>(orders));
  EXPECT_EQ(Row(c.ID).NextAttemptAt, clock_.Now() + minutes(160));
  SetOutcome("fail.example.test", {});
  WakeAfter(minutes(160));
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[1].Trigger, "issued");
  EXPECT_TRUE(notices[2].Resolved);
}

TEST_F(SchedulerTest, BackoffSurvivesARestart) {
  SetOutcome("fail.example.test", {.Err = Error("ca down")});
  store::Certificate c = Create("fail.example.test");
  Start();
  Stop();
  ASSERT_EQ(Row(c.ID).RetryCount, 1);

  // A new scheduler over the same rows: nothing before the stored next attempt.
  clock_.Advance(minutes(4));
  Start();
  EXPECT_EQ(Orders().size(), 1u);
  WakeAfter(minutes(1));
  ASSERT_EQ(Orders().size(), 2u);
  EXPECT_EQ(Orders()[1].RetryCount, 1);
  EXPECT_EQ(Row(c.ID).NextAttemptAt, clock_.Now() + minutes(10));
  EXPECT_EQ(Notices().size(), 1u);
}

TEST_F(SchedulerTest, DefinitionChangedDuringTheOrder) {
  const struct {
    std::string_view name;
    std::function<void(store::Certificate&)> edit;
    bool reordered;
  } kCases[] = {
      {.name = "other names", .edit = [](store::Certificate& c) { c.SANs = {"other.example.test"}; }, .reordered = true},
      {.name = "other key type", .edit = [](store::Certificate& c) { c.KeyType = "rsa2048"; }, .reordered = true},
      {.name = "other CA", .edit = [](store::Certificate& c) { c.CADirURL = "https://ca.example.test/dir"; },
       .reordered = true},
      {.name = "challenge settings only", .edit = [](store::Certificate& c) { c.ChallengeType = "dns-01"; },
       .reordered = false},
  };
  Start();
  int n = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    std::string cn = "edit" + std::to_string(++n) + ".example.test";
    std::atomic<int> calls{0};
    SetOutcome(cn, {.During = [&, edit = k.edit](const store::Certificate& ordered) {
                      if (calls++ > 0) return;
                      store::Certificate changed = ordered;
                      edit(changed);
                      ASSERT_TRUE(certs_.Update(ctx_, changed, !changed.SameIssuance(ordered)).has_value());
                    }});
    store::Certificate c = Create(cn, {.ChallengeType = "http-01"});
    WakeAfter(std::chrono::seconds(1));
    // The stale wake's pass orders the new definition.
    if (k.reordered) {
      ASSERT_TRUE(Eventually(
          [&] { return calls.load() >= 2 && clock_.Sleepers() > 0 && sched()->Status().Renewing == 0; },
          "the new definition has been ordered and the loop waits with no renewal left"));
    }
    EXPECT_EQ(calls.load(), k.reordered ? 2 : 1);
    EXPECT_EQ(Row(c.ID).Status, "active");
    if (k.reordered) {
      EXPECT_FALSE(Logged("certificate changed while it was ordered; the new definition is ordered next").empty());
      auto orders = Orders();
      EXPECT_FALSE(orders.back().SameIssuance(c));
    }
  }
}

TEST_F(SchedulerTest, RowDeletedDuringTheOrderIsLoggedNotFatal) {
  SetOutcome("gone.example.test", {.During = [this](const store::Certificate& c) {
               ASSERT_TRUE(certs_.Delete(ctx_, c.ID).has_value());
             }});
  Create("gone.example.test");
  Start();
  EXPECT_EQ(Logged("write history").size(), 1u);
  EXPECT_EQ(Logged("certificate renewed").size(), 1u);
}

// The last stage's warning says one day in the history of both languages.
TEST_F(SchedulerTest, ExpiryWarningOnTheLastDayIsSingular) {
  const base::Time start = clock_.Now();
  store::Certificate last = Imported("last.example.test", start + days(1));
  Start();
  std::vector<store::HistoryEntry> warnings;
  for (auto& h : History(last.ID)) {
    if (h.Event == "expiring") warnings.push_back(h);
  }
  ASSERT_EQ(warnings.size(), 1u);
  const i18n::Text detail = i18n::DecodeText(warnings[0].DetailMsg);
  EXPECT_EQ(detail.In("en"), "expires in 1 day (2026-03-02)");
  EXPECT_EQ(detail.In("de"), "l\u00e4uft in 1 Tag ab (02.03.2026)");
}

TEST_F(SchedulerTest, ExpiryWarningsOncePerStage) {
  const base::Time start = clock_.Now();
  store::Certificate soon = Imported("soon.example.test", start + days(20));
  store::Certificate past = Imported("past.example.test", start - days(3));
  Imported("later.example.test", start + days(45));
  Start();

  auto warnings = [&](const store::Certificate& c) {
    std::vector<store::HistoryEntry> out;
    for (auto& h : History(c.ID)) {
      if (h.Event == "expiring") out.push_back(h);
    }
    return out;
  };
  ASSERT_EQ(warnings(soon).size(), 1u);
  EXPECT_EQ(warnings(soon)[0].Detail, "expires in 20 days (2026-03-21)");
  EXPECT_EQ(warnings(soon)[0].DetailMsg,
            i18n::TextOf("msg.history.expires", 20, i18n::DateArg(start + days(20))).Encode());
  EXPECT_EQ(warnings(soon)[0].NotAfter, start + days(20));
  ASSERT_EQ(warnings(past).size(), 1u);
  EXPECT_EQ(warnings(past)[0].Detail, "expires in -3 days (2026-02-26)");
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Trigger, "expiring");
  EXPECT_EQ(notices[0].CertID, past.ID);
  EXPECT_EQ(notices[0].DaysLeft, -3);
  EXPECT_EQ(notices[1].CertID, soon.ID);
  EXPECT_EQ(notices[1].DaysLeft, 20);
  EXPECT_EQ(notices[1].NotAfter, start + days(20));
  EXPECT_EQ(Logged("certificate expiry warning").size(), 2u);
  EXPECT_TRUE(audit_.List(ctx_, 10).value().empty());

  // Later passes in the same stage stay quiet; the 14-day stage warns again.
  WakeAfter(days(5));
  EXPECT_EQ(Notices().size(), 2u);
  WakeAfter(days(1) - minutes(1));
  EXPECT_EQ(Notices().size(), 2u);
  WakeAfter(minutes(1));
  ASSERT_EQ(Notices().size(), 3u);
  EXPECT_EQ(Notices()[2].CertID, soon.ID);
  EXPECT_EQ(Notices()[2].DaysLeft, 14);
  EXPECT_EQ(warnings(soon).size(), 2u);
  EXPECT_EQ(warnings(past).size(), 1u);
}

TEST_F(SchedulerTest, MissingCollaborators) {
  const struct {
    std::string_view name;
    std::function<void(Deps&)> change;
    std::size_t orders, notices, warnings;
    bool scanned;
  } kCases[] = {
      {.name = "no renew function: the pass does nothing",
       .change = [](Deps& d) { d.Renew = nullptr; },
       .orders = 0, .notices = 0, .warnings = 0, .scanned = false},
      {.name = "no notify function: no notices, no warnings",
       .change = [](Deps& d) { d.Notify = nullptr; },
       .orders = 1, .notices = 0, .warnings = 0, .scanned = true},
      {.name = "no history: renewals run, no warnings",
       .change = [](Deps& d) { d.History = nullptr; },
       .orders = 1, .notices = 1, .warnings = 0, .scanned = true},
      {.name = "no audit log", .change = [](Deps& d) { d.Audit = nullptr; },
       .orders = 1, .notices = 2, .warnings = 1, .scanned = true},
  };
  store::Certificate old = Imported("old.example.test", clock_.Now() + days(10));
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(mu_);
      orders_.clear();
      notices_.clear();
    }
    db_.MustExec("DELETE FROM cert_history; DELETE FROM audit_log");
    store::Certificate c = Create("new.example.test");
    Deps deps = MakeDeps();
    k.change(deps);
    int before = passes_.load();
    Launch(std::move(deps));
    if (k.scanned) {
      WaitPasses(before + 1);
    } else {
      WaitLoopSleeps();
    }
    Stop();
    EXPECT_EQ(Orders().size(), k.orders);
    EXPECT_EQ(Notices().size(), k.notices);
    EXPECT_EQ(History(old.ID).size(), k.warnings);
    EXPECT_EQ(base::IsZero(sched()->Status().LastScan), !k.scanned);
    ASSERT_TRUE(certs_.Delete(ctx_, c.ID).has_value());
  }
}

TEST_F(SchedulerTest, StoreFailureIsLoggedAndTheLoopGoesOn) {
  Create("www.example.test");
  ASSERT_TRUE(db_.db().Close().has_value());
  Launch(MakeDeps());
  WaitLoopSleeps();
  sched()->Wake();
  ASSERT_TRUE(Eventually([&] { return Logged("list renewable certificates").size() >= 2; },
                         "the woken pass has logged its store failure too"));
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(Logged("list approaching-expiry certificates").empty());
}

TEST_F(SchedulerTest, ManyDueCertificatesRenewInOnePassOnABoundedPool) {
  constexpr int kCerts = 3 * kMaxConcurrentRenewals + 5;
  Gate gate;
  std::vector<store::Certificate> created;
  for (int i = 0; i < kCerts; ++i) {
    std::string cn = "host" + std::to_string(i) + ".example.test";
    SetOutcome(cn, {.Wait = &gate});
    created.push_back(Create(cn));
  }
  Launch(MakeDeps());
  ASSERT_TRUE(Eventually(
      [&] { return Orders().size() >= static_cast<std::size_t>(kMaxConcurrentRenewals) && clock_.Sleepers() > 0; },
      "a full pool of orders runs and the loop waits"));
  // Every due certificate is taken on by the pass, waiting or running.
  EXPECT_EQ(sched()->Status().Renewing, kCerts);
  for (const auto& c : created) EXPECT_TRUE(sched()->RenewingSince(c.ID).has_value()) << c.CommonName;

  gate.Open();
  WaitPasses(1);
  EXPECT_EQ(passes_.load(), 1);
  EXPECT_EQ(Orders().size(), static_cast<std::size_t>(kCerts));
  std::lock_guard lock(mu_);
  EXPECT_EQ(maxRunning_, kMaxConcurrentRenewals);
  std::set<std::string> ids;
  for (const auto& o : orders_) ids.insert(o.ID);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCerts));
}

// Passes keep coming while a small pool works through a long line and its
// renewals record their outcomes: a certificate waiting or running is never
// taken on again, and every due one is renewed, each exactly once.
TEST_F(SchedulerTest, PassesDuringALongLineRenewEveryDueCertificateExactlyOnce) {
  constexpr int kCerts = 40;
  constexpr int kPool = 3;
  Gate gate;
  std::vector<store::Certificate> created;
  for (int i = 0; i < kCerts; ++i) {
    std::string cn = "line" + std::to_string(i) + ".example.test";
    SetOutcome(cn, {.Wait = &gate});
    // Pending, failed after its delay and active past its window: every kind
    // of due row the pass reads.
    store::Certificate c;
    if (i % 3 == 1) c = {.Status = "error", .RetryCount = 1, .NextAttemptAt = clock_.Now() - minutes(1)};
    if (i % 3 == 2) c = {.Status = "active", .NotAfter = clock_.Now() + days(2)};
    created.push_back(Create(cn, c));
  }
  Deps deps = MakeDeps();
  deps.MaxConcurrent = kPool;
  Launch(std::move(deps));
  ASSERT_TRUE(Eventually([&] { return Orders().size() >= static_cast<std::size_t>(kPool) && clock_.Sleepers() > 0; },
                         "the pool is busy and the loop waits"));
  EXPECT_EQ(sched()->Status().Renewing, kCerts);

  // Passes while every renewal waits or runs.
  for (int i = 0; i < 3; ++i) {
    int before = passes_.load();
    clock_.Advance(minutes(1));
    sched()->Wake();
    ASSERT_TRUE(Eventually([&] { return passes_.load() > before && clock_.Sleepers() > 0; }, "a woken pass"));
  }
  EXPECT_EQ(Orders().size(), static_cast<std::size_t>(kPool));
  EXPECT_EQ(sched()->Status().Renewing, kCerts);

  // Passes while the line drains and outcomes are written (bounded: each
  // woken pass waits for the one before).
  gate.Open();
  for (int i = 0; i < 10 * kCerts && sched()->Status().Renewing > 0; ++i) {
    int before = passes_.load();
    sched()->Wake();
    ASSERT_TRUE(Eventually([&] { return passes_.load() > before; }, "a woken pass"));
  }
  WaitPasses(passes_.load());

  std::map<std::string, int> orders;
  for (const auto& o : Orders()) orders[o.ID]++;
  for (const auto& c : created) {
    EXPECT_EQ(orders[c.ID], 1) << c.CommonName;
    EXPECT_EQ(Row(c.ID).Status, "active") << c.CommonName;
  }
  EXPECT_EQ(orders.size(), static_cast<std::size_t>(kCerts));
  std::lock_guard lock(mu_);
  EXPECT_EQ(maxRunning_, kPool);
}

// The threads of this process, from /proc.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Renewals waiting for their CA leave their threads to the others: all of
// a pass's renewals wait at once, on no more threads than the bound.
TEST_F(SchedulerTest, RenewalsWaitingForTheirCAHoldNoThread) {
  constexpr int kCerts = 3 * kMaxConcurrentRenewals;
  std::vector<store::Certificate> created;
  for (int i = 0; i < kCerts; ++i) {
    std::string cn = "wait" + std::to_string(i) + ".example.test";
    SetOutcome(cn, {.CAWait = minutes(30)});
    created.push_back(Create(cn));
  }
  const int threads_before = ThreadCount();
  Launch(MakeDeps());
  // Every thread that took renewals sleeps on the clock, beside the loop: a
  // thread sleeps only once all of its fibers wait, so every renewal has
  // begun its wait. How the renewals spread over the threads depends on
  // which threads got to the line first.
  std::size_t busy_threads = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu_);
        busy_threads = orderThreads_.size();
        return orders_.size() == static_cast<std::size_t>(kCerts) &&
               clock_.Sleepers() == static_cast<int>(busy_threads) + 1;
      },
      "every renewal waits for its CA"));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(running_, kCerts);
  }
  EXPECT_LE(busy_threads, static_cast<std::size_t>(kMaxConcurrentRenewals));
  // The loop's thread and the workers.
  EXPECT_LE(ThreadCount() - threads_before, kMaxConcurrentRenewals + 1);

  clock_.Advance(minutes(30));
  ASSERT_TRUE(Eventually([&] { return sched()->Status().Renewing == 0; }, "every renewal has ended"));
  for (const auto& c : created) EXPECT_EQ(Row(c.ID).Status, "active") << c.CommonName;
}

TEST_F(SchedulerTest, StopEndsRunningOrdersAndLeavesWaitingRowsUntouched) {
  constexpr int kCerts = kMaxConcurrentRenewals + 8;
  Gate never;
  std::vector<store::Certificate> created;
  for (int i = 0; i < kCerts; ++i) {
    std::string cn = "host" + std::to_string(i) + ".example.test";
    SetOutcome(cn, {.Wait = &never});
    created.push_back(Create(cn));
  }
  Launch(MakeDeps());
  ASSERT_TRUE(Eventually([&] { return Orders().size() >= static_cast<std::size_t>(kMaxConcurrentRenewals); },
                         "a full pool of orders runs"));

  Stop();
  EXPECT_EQ(Orders().size(), static_cast<std::size_t>(kMaxConcurrentRenewals));
  EXPECT_EQ(sched()->Status().Renewing, 0);
  // A stop is no failure of the certificates: nothing recorded, nobody told.
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(Logged("renewal failed").empty());
  EXPECT_TRUE(audit_.List(ctx_, 10).value().empty());
  EXPECT_EQ(Logged("renewal scheduler stopped").size(), 1u);
  for (const auto& c : created) {
    store::Certificate row = Row(c.ID);
    EXPECT_EQ(row.Status, "pending") << c.CommonName;
    EXPECT_EQ(row.RetryCount, 0) << c.CommonName;
    EXPECT_FALSE(sched()->RenewingSince(c.ID).has_value());
  }
}

}  // namespace
}  // namespace quorvane::scheduler
