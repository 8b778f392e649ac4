#include "callbacks.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "httpd/exchange_testing.h"
#include "notify_test_support.h"
#include "version/version.h"

namespace quorvane::servercmd {
namespace {

using base::testing::Eventually;
using testing::notifyFixture;
using testing::recorded;

const std::vector<std::string> kAllTriggers = {"issued",     "renewed",       "renew_failed", "expiring",
                                               "crl_failed", "agent_offline", "update_failed"};
const std::vector<std::string> kFailureTriggers = {"issued",     "renew_failed",  "expiring",
                                                   "crl_failed", "agent_offline", "update_failed"};

base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

std::set<std::string> Channels(const std::vector<recorded>& got) {
  std::set<std::string> out;
  for (const auto& r : got) out.insert(r.channel);
  return out;
}

TEST(CallbacksTest, RenewalNoticeBecomesItsEvent) {
  struct Case {
    std::string name;
    scheduler::Notice notice;
    std::map<std::string, std::string> facts;
    std::string also;
    std::set<std::string> receivers;
  };
  const Case cases[] = {
      {"expiring without an expiry carries only days_left",
       {.Trigger = "expiring", .CertID = "c1", .CommonName = "a.test", .DaysLeft = 5},
       {{"days_left", "5"}},
       "",
       {"all", "failures"}},
      {"issued carries the expiry in RFC 3339",
       {.Trigger = "issued", .CertID = "c2", .CommonName = "b.test", .NotAfter = At("2026-03-01T14:05:09Z"),
        .DaysLeft = 7},
       {{"expires_at", "2026-03-01T14:05:09Z"}},
       "",
       {"all", "failures"}},
      {"renewed and not resolved keeps Also empty",
       {.Trigger = "renewed", .CertID = "c3", .CommonName = "c.test", .NotAfter = At("2027-01-02T03:04:05Z")},
       {{"expires_at", "2027-01-02T03:04:05Z"}},
       "",
       {"all"}},
      {"a failure carries its text in both forms",
       {.Trigger = "renew_failed", .CertID = "c5", .CommonName = "e.test", .Detail = "obtain certificate: x",
        .DetailText = R"([{"k":"err.acme.obtain","a":["x"]}])"},
       {},
       "",
       {"all", "failures"}},
      {"a resolved failure is not announced twice where renewed is heard",
       {.Trigger = "renew_failed", .Resolved = true, .CertID = "c4", .CommonName = "d.test"},
       {},
       "renewed",
       {"failures"}},
  };
  notifyFixture f;
  f.AddChannel("all", kAllTriggers);
  f.AddChannel("failures", kFailureTriggers);
  auto cb = renewalCallback(f.dispatcher());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cb(notifyFixture::ctx(), c.notice);
    auto got = f.Delivered();
    EXPECT_EQ(Channels(got), c.receivers);
    for (const auto& r : got) {
      EXPECT_EQ(r.ev.Trigger, c.notice.Trigger);
      EXPECT_EQ(r.ev.Resolved, c.notice.Resolved);
      EXPECT_EQ(r.ev.Also, c.also);
      EXPECT_EQ(r.ev.Subject, "");
      EXPECT_EQ(r.ev.CommonName, c.notice.CommonName);
      EXPECT_EQ(r.ev.Link, "/certificates/" + c.notice.CertID);
      EXPECT_EQ(r.ev.Facts, c.facts);
      EXPECT_EQ(r.ev.Detail, c.notice.Detail);
      EXPECT_EQ(r.ev.DetailText, c.notice.DetailText);
    }
  }
}

TEST(CallbacksTest, RevocationListProblemBecomesServerEvent) {
  notifyFixture f;
  f.AddChannel("all", kAllTriggers);
  crlFailureCallback(f.dispatcher())(notifyFixture::ctx(), "Root CA", "list expired");
  auto got = f.Delivered();
  ASSERT_EQ(got.size(), 1u);
  const notify::Event& ev = got[0].ev;
  EXPECT_EQ(ev.Trigger, "crl_failed");
  EXPECT_FALSE(ev.Resolved);
  EXPECT_EQ(ev.Subject, "server");
  EXPECT_EQ(ev.CommonName, "Root CA");
  EXPECT_EQ(ev.Detail, "list expired");
  EXPECT_TRUE(ev.Facts.empty());
  EXPECT_EQ(ev.Link, "/ca");
}

TEST(CallbacksTest, OnlyAutomaticUpdatesAreAudited) {
  notifyFixture f;
  auto cb = updateAuditCallback(&f.audit(), f.logger());
  cb(notifyFixture::ctx(), "v1.0.15.195+c74531c", "v1.0.16.200+abcdef1", false);
  auto none = f.audit().List(notifyFixture::ctx(), 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "an update an operator starts is audited where it starts";

  cb(notifyFixture::ctx(), "v1.0.15.195+c74531c", "v1.0.16.200+abcdef1", true);
  auto rows = f.audit().List(notifyFixture::ctx(), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const store::AuditEntry& e = rows->front();
  EXPECT_EQ(e.Actor, "system");
  EXPECT_EQ(e.Action, "self_update");
  EXPECT_EQ(e.Target, "quorvane-server");
  EXPECT_EQ(e.Detail, "v1.0.15-c74531c -> v1.0.16-abcdef1 (automatic)");
  EXPECT_NE(e.DetailMsg.find("msg.audit.self_update_auto"), std::string::npos);
  EXPECT_FALSE(e.ID.empty());
}

TEST(CallbacksTest, OfflineAgentsAreReportedOnceAndTheirReturnOnce) {
  notifyFixture f;
  f.AddChannel("all", kAllTriggers);
  const base::Time t0 = At("2026-05-01T10:00:00Z");
  base::FakeClock clock(t0);
  store::AgentRepo agents = store::AgentRepo(f.db(), clock);
  store::Agent away{.Name = "", .Hostname = "away.host", .Status = "online", .LastSeenAt = t0};
  store::Agent never{.Name = "never", .Hostname = "never.host", .Status = "offline"};
  ASSERT_TRUE(agents.Create(notifyFixture::ctx(), away));
  ASSERT_TRUE(agents.Create(notifyFixture::ctx(), never));
  ASSERT_TRUE(agents.MarkStaleOffline(notifyFixture::ctx(), t0 + std::chrono::minutes(1)));
  // A reported agent that no longer exists is dropped without a word.
  ASSERT_TRUE(f.settings().Set(notifyFixture::ctx(), "notify.agents_offline", "gone-agent"));

  struct Step {
    std::string name;
    base::Duration at;
    bool comesBack;
    std::vector<bool> events;  // Resolved of each expected event
    std::string stored;
  };
  const Step steps[] = {
      {"29 minutes offline is not reported", std::chrono::minutes(29), false, {}, ""},
      {"30 minutes offline is reported", std::chrono::minutes(30), false, {false}, away.ID},
      {"a later pass does not report it again", std::chrono::minutes(45), false, {}, away.ID},
      {"back online is reported resolved once", std::chrono::minutes(50), true, {true}, ""},
      {"online again reports nothing more", std::chrono::minutes(52), false, {}, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Set(t0 + s.at);
    if (s.comesBack) {
      ASSERT_TRUE(agents.Heartbeat(notifyFixture::ctx(), away.ID, store::HeartbeatInfo{.Hostname = "away.host"}));
    }
    notifyAgentsOffline(notifyFixture::ctx(), agents, f.settings(), f.dispatcher(), *f.logger(), clock.Now());
    auto got = f.Delivered();
    ASSERT_EQ(got.size(), s.events.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const notify::Event& ev = got[i].ev;
      EXPECT_EQ(ev.Trigger, "agent_offline");
      EXPECT_EQ(ev.Resolved, s.events[i]);
      EXPECT_EQ(ev.Subject, "agent");
      EXPECT_EQ(ev.CommonName, "away.host") << "the host name stands in for an empty name";
      EXPECT_EQ(ev.Link, "/agents/" + away.ID);
      if (s.events[i]) {
        EXPECT_TRUE(ev.Facts.empty());
      } else {
        EXPECT_EQ(ev.Facts, (std::map<std::string, std::string>{{"last_seen", "2026-05-01T10:00:00Z"}}));
      }
    }
    auto stored = f.settings().Get(notifyFixture::ctx(), "notify.agents_offline");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value_or(""), s.stored);
  }
}

TEST(CallbacksTest, WatchdogMarksStaleAgentsAtItsFirstTickAfterTwoMinutes) {
  notifyFixture f;
  base::FakeClock clock(At("2026-05-01T10:00:00Z"));
  store::Agent silent{.Name = "silent", .Hostname = "silent.host", .Status = "online"};
  ASSERT_TRUE(f.agents().Create(notifyFixture::ctx(), silent));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, ctx] {
    agentWatchdog(ctx, f.agents(), f.settings(), f.dispatcher(), *f.logger(), clock);
  });
  auto status = [&] { return (*f.agents().Get(notifyFixture::ctx(), silent.ID))->Status; };
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }, "the watchdog waits for its first tick"));
  clock.Advance(std::chrono::minutes(2) - std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }, "the watchdog still waits"));
  EXPECT_EQ(status(), "online") << "no tick before two minutes";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] { return status() == "offline"; }, "a never-seen online agent is marked offline"));
  cancel();
  loop.join();
}

TEST(CallbacksTest, RolledBackUpdateIsReportedOncePerVersion) {
  notifyFixture f;
  f.AddChannel("all", kAllTriggers);
  struct Step {
    std::string name;
    std::string rolledBack;
    bool reported;
  };
  const Step steps[] = {
      {"no rollback", "", false},
      {"a rollback is reported", "v1.0.16.200+abcdef1", true},
      {"the same rollback after a restart is not", "v1.0.16.200+abcdef1", false},
      {"a rollback of another version is", "v1.0.17.210+1234567", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    notifyUpdateFailed(notifyFixture::ctx(), f.settings(), f.dispatcher(), *f.logger(), s.rolledBack);
    auto got = f.Delivered();
    ASSERT_EQ(got.size(), s.reported ? 1u : 0u);
    if (s.reported) {
      EXPECT_EQ(got[0].ev.Trigger, "update_failed");
      EXPECT_EQ(got[0].ev.Subject, "server");
      EXPECT_EQ(got[0].ev.CommonName, version::Display(s.rolledBack));
      EXPECT_EQ(got[0].ev.Facts.at("version"), version::Display(version::Version));
      EXPECT_EQ(got[0].ev.Link, "/settings");
      EXPECT_EQ(f.settings().Get(notifyFixture::ctx(), "notify.update_failed")->value_or(""), s.rolledBack);
    }
  }
}

TEST(CallbacksTest, HealthAnswersGetOnBothPathsWithEscapedValues) {
  EXPECT_EQ(healthBody("v1", "c\"1", "a\\b\n"),
            "{\"status\":\"ok\",\"version\":\"v1\",\"commit\":\"c\\\"1\",\"built\":\"a\\\\b\\n\"}\n");
  auto res = httpd::ServeForTest(healthHandler(), {.Method = "GET", .Target = "/health"});
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.Body, healthBody(version::Version, version::Commit, version::Date));
}

}  // namespace
}  // namespace quorvane::servercmd
