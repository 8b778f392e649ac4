#include "notify/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "logging/logging.h"
#include "store/store_testing.h"

namespace quorvane::notify {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kWait = std::chrono::seconds(30);  // bound of every wait; never reached when all works

struct Sent {
  std::string Channel, Trigger, CN, Title;
  bool Resolved;
};

// Records every message; can hang on one channel until released or the send's context ends.
class RecordingSender final : public Sender {
 public:
  Result<void> Send(const base::Context& ctx, const Delivery& d) const override {
    std::unique_lock lock(mu_);
    sent_.push_back({d.Channel.ID, d.Msg.Ev.Trigger, d.Msg.Ev.CommonName, d.Msg.Title, d.Msg.Ev.Resolved});
    ++started_;
    cv_.notify_all();
    // A channel not yet saved has no ID: it hangs only when asked to.
    if (!hang_.empty() && d.Channel.ID == hang_) {
      auto reg = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      cv_.wait_for(lock, kWait, [&] { return released_ || ctx.Done(); });
      if (ctx.Done()) return *ctx.Err();
    }
    if (!fail_.empty()) return Error(fail_);
    if (fail_cns_.contains(d.Msg.Ev.CommonName)) return Error("refused " + d.Msg.Ev.CommonName);
    return Ok();
  }
  void HangOn(std::string id) {
    std::lock_guard l(mu_);
    hang_ = std::move(id);
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void FailWith(std::string text) {
    std::lock_guard l(mu_);
    fail_ = std::move(text);
  }
  void FailFor(std::string cn) {
    std::lock_guard l(mu_);
    fail_cns_.insert(std::move(cn));
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return started_ >= n; });
  }
  std::vector<Sent> SentTo(const std::string& id) const {
    std::lock_guard l(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.Channel == id) out.push_back(s);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Sent> sent_;
  mutable int started_ = 0;
  std::string hang_;
  std::string fail_;
  std::set<std::string> fail_cns_;
  bool released_ = false;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override {
    if (sender_) sender_->Release();
    if (d_) d_->Stop();
  }

  void Start(DispatcherOptions opts) {
    if (d_) {
      sender_->Release();
      d_->Stop();
    }
    opts.Clock = &clock_;
    d_ = std::make_unique<Dispatcher>(&channels_, &rules_, cipher_, logger_, opts);
    sender_ = std::make_shared<RecordingSender>();
    d_->SetSender("test", sender_);
  }

  std::string AddChannel(std::string name, std::vector<std::string> triggers, std::string type = "test",
                         bool enabled = true) {
    store::NotificationChannel ch;
    ch.Name = std::move(name);
    ch.Type = std::move(type);
    ch.Enabled = enabled;
    ch.ConfigEnc = *d_->EncodeConfig({{"language", "en"}});
    EXPECT_TRUE(channels_.Create(db_.ctx(), ch));
    EXPECT_TRUE(rules_.ReplaceForChannel(db_.ctx(), ch.ID, triggers));
    return ch.ID;
  }
  store::NotificationChannel Channel(const std::string& id) { return **channels_.Get(db_.ctx(), id); }

  bool Logged(std::string_view part) const {
    for (const auto& line : lines_->Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int CountLogged(std::string_view part) const {
    int n = 0;
    for (const auto& line : lines_->Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  static Event Ev(std::string trigger, std::string cn, bool resolved = false, std::string also = "") {
    Event ev;
    ev.Trigger = std::move(trigger);
    ev.CommonName = std::move(cn);
    ev.Resolved = resolved;
    ev.Also = std::move(also);
    ev.Link = "/certificates/x";
    return ev;
  }

  // Declared first so it is destroyed last: every worker is joined before the database closes.
  store::testing::TestDB db_;
  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T12:00:00Z")};
  store::ChannelRepo channels_{db_.db()};
  store::RuleRepo rules_{db_.db()};
  crypto::Cipher cipher_ = store::testing::TestCipher();
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(100000);
  std::shared_ptr<logging::Logger> logger_ =
      std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, lines_);
  std::shared_ptr<RecordingSender> sender_;
  std::unique_ptr<Dispatcher> d_;
};

TEST_F(DispatcherTest, RulesAlsoAndSkippedChannels) {
  std::string both = AddChannel("both", {"renew_failed", "renewed"});
  std::string only = AddChannel("only", {"renew_failed"});
  std::string off = AddChannel("off", {"renew_failed"}, "test", false);
  std::string prtg = AddChannel("prtg", {"renew_failed"}, "prtg");
  base::Wake& wake = d_->StatusWake();
  ASSERT_FALSE(wake.Take());

  d_->Dispatch(db_.ctx(), Ev("renewed", "a.example"));
  d_->Dispatch(db_.ctx(), Ev("renew_failed", "a.example", true, "renewed"));
  ASSERT_TRUE(d_->WaitIdleForTest(kWait));
  EXPECT_TRUE(wake.Take());

  auto to_both = sender_->SentTo(both);
  ASSERT_EQ(to_both.size(), 1u);
  EXPECT_EQ(to_both[0].Trigger, "renewed");
  auto to_only = sender_->SentTo(only);
  ASSERT_EQ(to_only.size(), 1u);
  EXPECT_EQ(to_only[0].Trigger, "renew_failed");
  EXPECT_TRUE(to_only[0].Resolved);
  EXPECT_EQ(to_only[0].Title, "Quorvane: renewal works again for a.example");
  EXPECT_TRUE(sender_->SentTo(off).empty());
  EXPECT_TRUE(sender_->SentTo(prtg).empty());
  EXPECT_TRUE(base::IsZero(Channel(off).LastSentAt));
  EXPECT_TRUE(Channel(off).LastError.empty());
  EXPECT_TRUE(base::IsZero(Channel(prtg).LastSentAt));
  EXPECT_FALSE(base::IsZero(Channel(only).LastSentAt));
  EXPECT_TRUE(Logged("notify: sent"));
}

TEST_F(DispatcherTest, TwoRulesForOneTriggerGiveOneMessage) {
  std::string id = AddChannel("dup", {"expiring"});
  db_.MustExec("INSERT INTO notification_rules (id, channel_id, trigger_event, enabled) SELECT 'r-extra', channel_id, "
               "trigger_event, 1 FROM notification_rules WHERE channel_id = '" + id + "'");
  d_->Dispatch(db_.ctx(), Ev("expiring", "a.example"));
  ASSERT_TRUE(d_->WaitIdleForTest(kWait));
  EXPECT_EQ(sender_->SentTo(id).size(), 1u);
}

// Dispatches reuse the channels and rules they read while the store is
// unchanged: every kind of change to them shows in the next dispatch.
TEST_F(DispatcherTest, ChannelAndRuleChangesShowInTheNextDispatch) {
  std::string a = AddChannel("a", {"expiring", "renewed"});
  std::string b = AddChannel("b", {"expiring"});
  std::string c;
  auto set_enabled = [&](const std::string& id, bool enabled) {
    store::NotificationChannel ch = Channel(id);
    ch.Enabled = enabled;
    ASSERT_TRUE(channels_.Update(db_.ctx(), ch));
  };
  auto set_config = [&](const std::string& id, std::string_view plain) {
    store::NotificationChannel ch = Channel(id);
    ch.ConfigEnc = *cipher_.Encrypt(plain);
    ASSERT_TRUE(channels_.Update(db_.ctx(), ch));
  };
  auto set_rules = [&](const std::string& id, std::vector<std::string> triggers) {
    ASSERT_TRUE(rules_.ReplaceForChannel(db_.ctx(), id, triggers));
  };
  const struct {
    std::string name;
    std::function<void()> change;
    std::string also;
    std::vector<std::string*> want;
  } kCases[] = {
      {.name = "as set up", .change = [] {}, .want = {&a, &b}},
      {.name = "a channel disabled", .change = [&] { set_enabled(b, false); }, .want = {&a}},
      {.name = "a channel enabled", .change = [&] { set_enabled(b, true); }, .want = {&a, &b}},
      {.name = "a trigger dropped", .change = [&] { set_rules(a, {"renewed"}); }, .want = {&b}},
      {.name = "a trigger added", .change = [&] { set_rules(a, {"expiring", "renewed"}); }, .want = {&a, &b}},
      {.name = "a channel added", .change = [&] { c = AddChannel("c", {"expiring"}); }, .want = {&a, &b, &c}},
      {.name = "a channel deleted", .change = [&] { ASSERT_TRUE(channels_.Delete(db_.ctx(), c)); }, .want = {&a, &b}},
      {.name = "a rule disabled",
       .change = [&] { db_.MustExec("UPDATE notification_rules SET enabled = 0 WHERE channel_id = '" + b + "'"); },
       .want = {&a}},
      {.name = "a rule enabled",
       .change = [&] { db_.MustExec("UPDATE notification_rules SET enabled = 1 WHERE channel_id = '" + b + "'"); },
       .want = {&a, &b}},
      {.name = "a configuration that no longer decodes", .change = [&] { set_config(a, R"({"port":587})"); },
       .want = {&b}},
      {.name = "a configuration that decodes again", .change = [&] { set_config(a, R"({"language":"en"})"); },
       .want = {&a, &b}},
      {.name = "the also trigger's rules", .change = [] {}, .also = "renewed", .want = {&b}},
      {.name = "an also rule added", .change = [&] { set_rules(b, {"expiring", "renewed"}); }, .also = "renewed",
       .want = {}},
      {.name = "an also rule dropped", .change = [&] { set_rules(a, {"expiring"}); }, .also = "renewed", .want = {&a}},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.name);
    row.change();
    d_->Dispatch(db_.ctx(), Ev("expiring", row.name, false, row.also));
    ASSERT_TRUE(d_->WaitIdleForTest(kWait));
    std::set<std::string> got, want;
    for (const std::string* id : {&a, &b, &c}) {
      for (const auto& sent : sender_->SentTo(*id)) {
        if (sent.CN == row.name) got.insert(*id);
      }
    }
    for (const std::string* id : row.want) want.insert(*id);
    EXPECT_EQ(got, want);
  }
}

TEST_F(DispatcherTest, LimiterHoldsRepeatsForAnHour) {
  std::string a = AddChannel("a", {"expiring", "renew_failed"});
  std::string b = AddChannel("b", {"expiring"});
  d_->Dispatch(db_.ctx(), Ev("expiring", "x.example"));
  clock_.Advance(minutes(59) + seconds(59));
  d_->Dispatch(db_.ctx(), Ev("expiring", "x.example"));
  ASSERT_TRUE(d_->WaitIdleForTest(kWait));
  EXPECT_EQ(sender_->SentTo(a).size(), 1u);
  EXPECT_EQ(sender_->SentTo(b).size(), 1u);
  EXPECT_TRUE(Logged("notify: suppressed duplicate"));
  EXPECT_TRUE(Logged("cn=x.example"));
  clock_.Advance(seconds(1));
  d_->Dispatch(db_.ctx(), Ev("expiring", "x.example"));
  // A problem and its resolution right after: both pass, in that order.
  d_->Dispatch(db_.ctx(), Ev("renew_failed", "x.example"));
  d_->Dispatch(db_.ctx(), Ev("renew_failed", "x.example", true));
  ASSERT_TRUE(d_->WaitIdleForTest(kWait));
  auto to_a = sender_->SentTo(a);
  ASSERT_EQ(to_a.size(), 4u);
  EXPECT_EQ(to_a[2].Trigger, "renew_failed");
  EXPECT_FALSE(to_a[2].Resolved);
  EXPECT_TRUE(to_a[3].Resolved);
  EXPECT_EQ(sender_->SentTo(b).size(), 2u);
}

TEST_F(DispatcherTest, UnreadableRulesSendNothingButStillWake) {
  AddChannel("a", {"expiring"});
  db_.MustExec("ALTER TABLE notification_rules RENAME TO rules_gone");
  d_->Dispatch(db_.ctx(), Ev("expiring", "x.example", false, "renewed"));
  ASSERT_TRUE(d_->WaitIdleForTest(kWait));
  EXPECT_TRUE(Logged("notify: list rules"));
  EXPECT_TRUE(Logged("trigger=expiring"));
  EXPECT_TRUE(d_->StatusWake().Take());
}

TEST_F(DispatcherTest, FailuresAreRecordedPerChannel) {
  std::string number = AddChannel("number", {"crl_failed"});
  store::NotificationChannel ch = Channel(number);
  ch.ConfigEnc = *cipher_.Encrypt(R"({"language":"en","port":587})");
  ASSERT_TRUE(channels_.Update(db_.ctx(), ch));
  std::string unknown = AddChannel("unknown", {"crl_failed"}, "carrier-pigeon");
  std::string failing = AddChannel("failing", {"crl_failed"});
  sender_->FailWith("the endpoint answered 503 Service Unavailable");
  d_->Dispatch(db_.ctx(), Ev("crl_failed", "Root"));
  ASSERT_TRUE(d_->WaitIdleForTest(kWait));
  EXPECT_EQ(Channel(number).LastError, "decode channel config: the value of \"port\" is not text");
  EXPECT_EQ(Channel(unknown).LastError, "unknown channel type \"carrier-pigeon\"");
  EXPECT_EQ(Channel(failing).LastError, "the endpoint answered 503 Service Unavailable");
  EXPECT_EQ(CountLogged("notify: send failed"), 3);
}

TEST_F(DispatcherTest, DispatchReturnsWhileASenderHangs) {
  std::string dead = AddChannel("dead", {"expiring"});
  std::string live = AddChannel("live", {"expiring"});
  sender_->HangOn(dead);
  d_->Dispatch(db_.ctx(), Ev("expiring", "one.example"));
  d_->Dispatch(db_.ctx(), Ev("expiring", "two.example"));
  // Both calls have returned; the live channel gets both while the dead one holds a worker.
  ASSERT_TRUE(sender_->WaitStarted(3));
  EXPECT_EQ(sender_->SentTo(dead).size(), 1u);  // one in flight, one queued behind it
  EXPECT_FALSE(d_->WaitIdleForTest(std::chrono::milliseconds(1)));
  sender_->Release();
  ASSERT_TRUE(d_->WaitIdleForTest(kWait));
  EXPECT_EQ(sender_->SentTo(live).size(), 2u);
  auto to_dead = sender_->SentTo(dead);
  ASSERT_EQ(to_dead.size(), 2u);
  EXPECT_EQ(to_dead[0].CN, "one.example");
  EXPECT_EQ(to_dead[1].CN, "two.example");
}

TEST_F(DispatcherTest, FullQueueDropsLogsAndRecords) {
  Start({.QueueLimit = 3});
  std::string dead = AddChannel("dead", {"expiring"});
  sender_->HangOn(dead);
  d_->Dispatch(db_.ctx(), Ev("expiring", "c0"));
  ASSERT_TRUE(sender_->WaitStarted(1));
  for (int i = 1; i <= 5; ++i) d_->Dispatch(db_.ctx(), Ev("expiring", "c" + std::to_string(i)));
  EXPECT_EQ(CountLogged("notify: queue full"), 1);
  EXPECT_TRUE(Logged("dropped=1"));
  EXPECT_TRUE(Logged("channel=dead"));
  EXPECT_EQ(Channel(dead).LastError, "notification queue full: 1 messages dropped");
  clock_.Advance(minutes(1));
  d_->Dispatch(db_.ctx(), Ev("expiring", "c6"));
  EXPECT_EQ(CountLogged("notify: queue full"), 2);
  EXPECT_EQ(Channel(dead).LastError, "notification queue full: 2 messages dropped");
  sender_->Release();
  ASSERT_TRUE(d_->WaitIdleForTest(kWait));
  auto to_dead = sender_->SentTo(dead);
  ASSERT_EQ(to_dead.size(), 4u);  // the one in flight and the three queued
  EXPECT_EQ(to_dead[3].CN, "c3");
}

// Outcomes of a busy channel are written together; the row must end as if
// each had been written on its own.
TEST_F(DispatcherTest, OutcomesWrittenTogetherLeaveTheRowAsSingleWrites) {
  struct Row {
    const char* name;
    std::vector<bool> ok;  // outcome of c0 (written at once), c1, c2 (written together)
    bool sent_at_set;
    std::string last_error;
  };
  const std::vector<Row> rows = {
      {"failure after a success", {false, true, false}, true, "refused c2"},
      {"success after failures", {false, false, true}, true, ""},
      {"only failures", {false, false, false}, false, "refused c2"},
      {"only successes", {true, true, true}, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Start({});
    std::string id = AddChannel(std::string("busy ") + row.name, {"expiring"});
    sender_->HangOn(id);
    for (std::size_t i = 0; i < row.ok.size(); ++i) {
      if (!row.ok[i]) sender_->FailFor("c" + std::to_string(i));
    }
    d_->Dispatch(db_.ctx(), Ev("expiring", "c0"));
    ASSERT_TRUE(sender_->WaitStarted(1));
    for (std::size_t i = 1; i < row.ok.size(); ++i) d_->Dispatch(db_.ctx(), Ev("expiring", "c" + std::to_string(i)));
    sender_->Release();
    ASSERT_TRUE(d_->WaitIdleForTest(kWait));
    store::NotificationChannel ch = Channel(id);
    EXPECT_EQ(!base::IsZero(ch.LastSentAt), row.sent_at_set);
    EXPECT_EQ(ch.LastError, row.last_error);
    EXPECT_EQ(sender_->SentTo(id).size(), row.ok.size());
  }
}

TEST_F(DispatcherTest, ShutdownDrainsUntilItsDeadlineThenDrops) {
  Start({.DrainDeadline = std::chrono::milliseconds(200)});
  std::string dead = AddChannel("dead", {"expiring"});
  sender_->HangOn(dead);
  d_->Dispatch(db_.ctx(), Ev("expiring", "c0"));
  ASSERT_TRUE(sender_->WaitStarted(1));
  for (int i = 1; i <= 1000; ++i) d_->Dispatch(db_.ctx(), Ev("expiring", "c" + std::to_string(i)));
  EXPECT_FALSE(Logged("notify: queue full"));
  d_->Stop();
  EXPECT_TRUE(Logged("notify: dropped on shutdown"));
  EXPECT_TRUE(Logged("dropped=1000"));
  EXPECT_EQ(sender_->SentTo(dead).size(), 1u);
  EXPECT_EQ(Channel(dead).LastError, "context canceled");
  // Nothing is accepted any more, and nothing touches the store.
  d_->Dispatch(db_.ctx(), Ev("expiring", "late"));
  EXPECT_TRUE(d_->WaitIdleForTest(kWait));
  EXPECT_EQ(sender_->SentTo(dead).size(), 1u);
}

TEST_F(DispatcherTest, ShutdownDeliversWhatIsQueued) {
  std::string a = AddChannel("a", {"expiring"});
  for (int i = 0; i < 50; ++i) d_->Dispatch(db_.ctx(), Ev("expiring", "c" + std::to_string(i)));
  d_->Stop();
  EXPECT_EQ(sender_->SentTo(a).size(), 50u);
  EXPECT_FALSE(Logged("notify: dropped on shutdown"));
}

TEST_F(DispatcherTest, SendTestBypassesRulesLimiterAndQueue) {
  std::string off = AddChannel("off", {}, "test", false);
  ASSERT_TRUE(d_->SendTest(db_.ctx(), Channel(off)));
  ASSERT_TRUE(d_->SendTest(db_.ctx(), Channel(off)));
  auto to_off = sender_->SentTo(off);
  ASSERT_EQ(to_off.size(), 2u);
  EXPECT_EQ(to_off[0].Title, "Quorvane: test message");
  EXPECT_FALSE(base::IsZero(Channel(off).LastSentAt));

  store::NotificationChannel unsaved;
  unsaved.Type = "test";
  unsaved.ConfigEnc = *d_->EncodeConfig({});
  sender_->FailWith("boom");
  auto r = d_->SendTest(db_.ctx(), unsaved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "boom");
  EXPECT_EQ(sender_->SentTo("").size(), 1u);

  auto none = SendTest(nullptr, db_.ctx(), unsaved);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "notifications are not available");
  Dispatch(nullptr, db_.ctx(), Ev("expiring", "x"));
  PushStatusSoon(nullptr);
}

TEST_F(DispatcherTest, ConfigSealing) {
  auto sealed = d_->EncodeConfig({{"to", "a@b"}, {"host", "mail"}, {"port", "25"}});
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*cipher_.Decrypt(*sealed)).View(), R"({"host":"mail","port":"25","to":"a@b"})");
  auto back = d_->DecodeConfig(*sealed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("port"), "25");

  crypto::Cipher other = store::testing::TestCipher('z');
  const struct {
    std::string name, sealed, want;
  } kCases[] = {
      {"truncated", sealed->substr(0, 5), "decrypt channel config: ciphertext too short"},
      {"cut tag", sealed->substr(0, sealed->size() - 1), "decrypt channel config: decrypt: "},
      {"other key", *other.Encrypt(R"({"a":"b"})"), "decrypt channel config: decrypt: "},
      {"not json", *cipher_.Encrypt("host=mail"), "decode channel config: invalid JSON"},
      {"array", *cipher_.Encrypt(R"(["a"])"), "decode channel config: not a JSON object"},
      {"nested", *cipher_.Encrypt(R"({"a":{"b":"c"}})"), "decode channel config: the value of \"a\" is not text"},
      {"number", *cipher_.Encrypt(R"({"port":587})"), "decode channel config: the value of \"port\" is not text"},
      {"null", *cipher_.Encrypt(R"({"x":null})"), "decode channel config: the value of \"x\" is not text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = d_->DecodeConfig(c.sealed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
  }
  auto bad = d_->EncodeConfig({{"k", "\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().substr(0, 22), "encode channel config:");
}

}  // namespace
}  // namespace quorvane::notify
