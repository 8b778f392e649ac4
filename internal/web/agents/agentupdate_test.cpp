// Agent maintenance on a fake clock: the update rule with its delay,
// capabilities, pending requests and spacing, the update-under-way window,
// the release refresh from the second pass on, and reverse names from a
// real bind9 with a reverse zone (and from a name server that never answers).

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/wait_testing.h"
#include "httpd/exchange_testing.h"
#include "config/config.h"
#include "peers/bind9.h"
#include "peers/silent_dns.h"
#include "selfupdate/updates.h"
#include "web/agents/agentpages.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;

using testing::TestServer;
using testing::TestServerOptions;

// An open page's event stream on t.
std::unique_ptr<httpd::TestExchange> OpenEvents(TestServer& t) {
  httpd::TestRequest req{.Target = "/events"};
  req.Header.Set("Host", "q.test");
  req.Header.Set("Cookie", t.CookieName() + "=" + t.Session("vic", "viewer").Token);
  auto ex = std::make_unique<httpd::TestExchange>(std::move(req));
  ex->Serve(t.Handler());
  EXPECT_TRUE(t.server().WaitEventClientsForTest(1, std::chrono::seconds(10)));
  return ex;
}
std::size_t AgentsEvents(const httpd::TestExchange& ex) {
  const std::string body = ex.Body();
  std::size_t n = 0;
  for (auto at = body.find("event: agents\n"); at != std::string::npos; at = body.find("event: agents\n", at + 1)) n++;
  return n;
}

constexpr std::string_view kServer = "v1.2.3.45+abcdef1";
constexpr std::string_view kOld = "v1.2.2.40+0123abc";
const base::Time kStart = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};

// An update source that only counts the release checks.
class CountingUpdates final : public selfupdate::Updates {
 public:
  selfupdate::UpdateStatus Status() const override { return {.Mode = "auto", .Enabled = true}; }
  quorvane::Result<selfupdate::SignedManifest> Signed(const base::Context&) override {
    ++checks_;
    return Error("check the update feed: connection refused");
  }
  quorvane::Result<selfupdate::SignedManifest> VerifySigned(std::string_view, std::string_view) override {
    return Error("signature does not verify");
  }
  quorvane::Result<std::string> FetchFrom(const base::Context&, std::string_view, std::string_view, std::string_view,
                                          const selfupdate::Manifest&) override {
    return Error("download binary: 404 Not Found");
  }
  quorvane::Result<selfupdate::FetchedProgram> FetchProgram(const base::Context&, std::string_view, std::string_view,
                                                            std::string_view) override {
    return Error("check the update feed: connection refused");
  }
  int Checks() const { return checks_; }

 private:
  std::atomic<int> checks_{0};
};

class AgentMaintenanceTest : public ::testing::Test {
 protected:
  explicit AgentMaintenanceTest(std::string version = std::string(kServer), const netscan::Resolver* r = nullptr)
      : t_(TestServerOptions{.Version = std::move(version), .Adjust = [this, r](ServerOptions& o) {
                               o.updates = &updates_;
                               o.resolver = r;
                             }}) {
    t_.server().SetClockForTest(clock_);
  }

  std::string Agent(std::string version, std::vector<std::string> caps = {"update"}) {
    store::Agent a{.Hostname = "web1.example.test"};
    EXPECT_TRUE(t_.agents().Create(ctx_, a));
    EXPECT_TRUE(t_.agents().Heartbeat(
        ctx_, a.ID, store::HeartbeatInfo{.Hostname = "web1.example.test", .Capabilities = std::move(caps),
                                         .Version = std::move(version), .Platform = "linux-amd64"}));
    return a.ID;
  }
  store::Agent Get(const std::string& id) { return t_.agents().Get(ctx_, id).value().value(); }
  void Pass(base::Duration after = 24h) { t_.server().agentPages().maintenancePass(base::Context::Background(), after, false); }
  int AutoUpdateAudits() {
    int n = 0;
    const auto entries = t_.audit().List(ctx_, 100).value();
    for (const auto& e : entries) n += e.Action == "agent_auto_update";
    return n;
  }

  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_{kStart};
  CountingUpdates updates_;
  TestServer t_;
};

TEST_F(AgentMaintenanceTest, DelaySpellingsThatSwitchUpdatesOff) {
  const struct {
    std::string_view name, text;
    base::Duration want;
  } kCases[] = {
      {.name = "empty", .text = "", .want = 0s},
      {.name = "zero", .text = "0", .want = 0s},
      {.name = "negative", .text = "-1h", .want = 0s},
      {.name = "no duration", .text = "daily", .want = 0s},
      {.name = "default", .text = "24h", .want = 24h},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::Agent{.AutoUpdateAfter = std::string(c.text)}.AutoUpdateDelay(), c.want);
  }
  // With the delay 0 nothing is marked, even long after.
  auto id = Agent(std::string(kOld));
  Pass(0s);
  clock_.Advance(48h);
  Pass(0s);
  EXPECT_TRUE(base::IsZero(Get(id).OutdatedSince));
  EXPECT_TRUE(base::IsZero(Get(id).UpdateRequestedAt));
}

TEST_F(AgentMaintenanceTest, OutdatedAgentsAreUpdatedOnceTheDelayHasPassed) {
  auto due = Agent(std::string(kOld));
  auto no_cap = Agent(std::string(kOld), {"scan"});
  auto manual = Agent(std::string(kOld));
  auto current = Agent(std::string(kServer));
  auto silent = Agent("");
  auto glimmer = Agent(std::string(kOld), {"update", "glimmerant"});
  auto app = Agent(std::string(kOld), {"update", "certified-app"});
  ASSERT_TRUE(t_.agents().RequestUpdate(ctx_, manual));
  // A mark an agent without a version carries is cleared.
  ASSERT_TRUE(t_.agents().SetOutdated(ctx_, silent, true, kStart - 1h));
  auto events = OpenEvents(t_);

  Pass();
  EXPECT_EQ(Get(due).OutdatedSince, kStart);
  EXPECT_EQ(Get(no_cap).OutdatedSince, kStart);
  EXPECT_TRUE(base::IsZero(Get(current).OutdatedSince));
  EXPECT_TRUE(base::IsZero(Get(silent).OutdatedSince));
  EXPECT_TRUE(base::IsZero(Get(glimmer).OutdatedSince));
  EXPECT_TRUE(base::IsZero(Get(app).OutdatedSince));

  clock_.Advance(23h + 59min);
  Pass();
  EXPECT_TRUE(base::IsZero(Get(due).UpdateRequestedAt));
  EXPECT_EQ(AutoUpdateAudits(), 0);
  EXPECT_EQ(AgentsEvents(*events), 0u);

  clock_.Advance(1min);
  Pass();
  const base::Time at = kStart + 24h;
  EXPECT_EQ(Get(due).UpdateRequestedAt, at);
  EXPECT_EQ(Get(due).AutoUpdateAt, at);
  EXPECT_TRUE(base::IsZero(Get(no_cap).UpdateRequestedAt));
  EXPECT_TRUE(base::IsZero(Get(manual).AutoUpdateAt));
  EXPECT_TRUE(base::IsZero(Get(glimmer).UpdateRequestedAt));
  auto audit = t_.audit().List(ctx_, 100).value();
  ASSERT_EQ(AutoUpdateAudits(), 1);
  for (const auto& e : audit) {
    if (e.Action != "agent_auto_update") continue;
    EXPECT_EQ(e.Target, due);
    EXPECT_EQ(e.Actor, "system");
    EXPECT_EQ(e.Detail, "v1.2.2-0123abc -> v1.2.3-abcdef1");
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return AgentsEvents(*events) == 1; }, "open agent pages told"));
  events->Disconnect();

  // The heartbeat hands the update out; the agent stays on its old version.
  // The next automatic request waits a whole delay after the last one.
  ASSERT_TRUE(t_.agents().Heartbeat(ctx_, due, store::HeartbeatInfo{.Hostname = "web1.example.test",
                                                                     .Capabilities = {"update"},
                                                                     .Version = std::string(kOld),
                                                                     .Platform = "linux-amd64"}));
  ASSERT_TRUE(base::IsZero(Get(due).UpdateRequestedAt));
  clock_.Advance(23h);
  Pass();
  EXPECT_TRUE(base::IsZero(Get(due).UpdateRequestedAt));
  clock_.Advance(1h);
  Pass();
  EXPECT_EQ(Get(due).UpdateRequestedAt, kStart + 48h);
  EXPECT_EQ(AutoUpdateAudits(), 2);

  // Once on the server's version the mark goes.
  ASSERT_TRUE(t_.agents().Heartbeat(ctx_, due, store::HeartbeatInfo{.Hostname = "web1.example.test",
                                                                     .Capabilities = {"update"},
                                                                     .Version = std::string(kServer),
                                                                     .Platform = "linux-amd64"}));
  Pass();
  EXPECT_TRUE(base::IsZero(Get(due).OutdatedSince));
}

TEST_F(AgentMaintenanceTest, AnAutomaticUpdateIsAskedForWithItsAuditEntryOrNotAtAll) {
  auto due = Agent(std::string(kOld));
  Pass();
  clock_.Advance(24h);
  ASSERT_TRUE(t_.db().Exec(ctx_, "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
                                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  Pass();
  EXPECT_TRUE(base::IsZero(Get(due).UpdateRequestedAt));
  EXPECT_TRUE(base::IsZero(Get(due).AutoUpdateAt));
}

TEST_F(AgentMaintenanceTest, UpdateUnderWayWindow) {
  const base::Time started = kStart;
  const struct {
    std::string_view name;
    store::Agent agent;
    base::Time now;
    bool want;
  } kCases[] = {
      {.name = "request pending", .agent = {.UpdateRequestedAt = kStart}, .now = kStart + 48h, .want = true},
      {.name = "never handed out", .agent = {.Version = std::string(kOld)}, .now = kStart, .want = false},
      {.name = "old version within 10 min",
       .agent = {.Version = std::string(kOld), .UpdateStartedAt = started, .UpdateFrom = std::string(kOld)},
       .now = started + 9min + 59s, .want = true},
      {.name = "old version at 10 min",
       .agent = {.Version = std::string(kOld), .UpdateStartedAt = started, .UpdateFrom = std::string(kOld)},
       .now = started + 10min, .want = false},
      {.name = "server version reported",
       .agent = {.Version = std::string(kServer), .UpdateStartedAt = started, .UpdateFrom = std::string(kOld)},
       .now = started + 1min, .want = false},
      {.name = "another version than before",
       .agent = {.Version = "v1.2.2.41+ffff000", .UpdateStartedAt = started, .UpdateFrom = std::string(kOld)},
       .now = started + 1min, .want = false},
      {.name = "version before unknown",
       .agent = {.Version = std::string(kOld), .UpdateStartedAt = started},
       .now = started + 1min, .want = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t_.server().agentPages().updating(c.agent, c.now), c.want);
  }
}

TEST_F(AgentMaintenanceTest, ReleaseIsRefreshedFromTheSecondPassOn) {
  Agent(std::string(kOld));
  base::TaskGroup tasks;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  t_.server().StartAgentMaintenance(ctx, tasks, 24h);
  ASSERT_TRUE(base::testing::Eventually([&] { return clock_.Sleepers() == 1; }, "the first pass to end"));
  EXPECT_EQ(updates_.Checks(), 0);
  clock_.Advance(10min);
  ASSERT_TRUE(base::testing::Eventually([&] { return updates_.Checks() == 1; }, "the second pass's release check"));
  ASSERT_TRUE(base::testing::Eventually([&] { return clock_.Sleepers() == 1; }, "the second pass to end"));
  EXPECT_EQ(updates_.Checks(), 1);
  cancel();
  tasks.Wait();
}

class DevBuildMaintenanceTest : public AgentMaintenanceTest {
 protected:
  DevBuildMaintenanceTest() : AgentMaintenanceTest("v1.2.3.45+dev") {}
};

TEST_F(DevBuildMaintenanceTest, NeverMarksUpdatesOrFetchesTheRelease) {
  auto id = Agent(std::string(kOld));
  base::TaskGroup tasks;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  t_.server().StartAgentMaintenance(ctx, tasks, 24h);
  for (int pass = 0; pass < 3; pass++) {
    ASSERT_TRUE(base::testing::Eventually([&] { return clock_.Sleepers() == 1; }, "the pass to end"));
    clock_.Advance(24h);
  }
  cancel();
  tasks.Wait();
  EXPECT_EQ(updates_.Checks(), 0);
  EXPECT_TRUE(base::IsZero(Get(id).OutdatedSince));
  EXPECT_TRUE(base::IsZero(Get(id).UpdateRequestedAt));
}

// Reverse names from bind9 serving 10.in-addr.arpa.
class ReverseNamesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = peers::Bind9::Start({.Zone = "example.test",
                                  .ExtraRecords = "",
                                  .MoreZones = {{"10.in-addr.arpa",
                                                 // Another host's name first, then ours in capitals.
                                                 "5.0.0     IN PTR  other.example.test.\n"
                                                 "5.0.0     IN PTR  WEB1.Example.Test.\n"
                                                 "7.0.0     IN PTR  app.first.test.\n"
                                                 "8.0.0     IN PTR  app.second.test.\n"
                                                 "9.0.0     IN PTR  web10.example.test.\n"
                                                 "11.0.0    IN PTR  db.example.test.\n"}}});
    if (!b) {
      skip_ = b.error().Message();
      return;
    }
    bind_ = std::move(*b).release();
  }
  static void TearDownTestSuite() {
    delete bind_;
    bind_ = nullptr;
  }
  void SetUp() override {
    if (bind_ == nullptr) GTEST_SKIP() << "bind9: " << skip_;
    resolver_ = netscan::NewDNSResolver({bind_->Addr()});
    t_ = std::make_unique<TestServer>(TestServerOptions{.Adjust = [this](ServerOptions& o) {
      o.resolver = resolver_.get();
    }});
  }

  std::string Agent(std::string host, std::string remote, std::vector<std::string> addrs) {
    store::Agent a{.Hostname = host};
    EXPECT_TRUE(t_->agents().Create(ctx_, a));
    EXPECT_TRUE(t_->agents().Heartbeat(ctx_, a.ID,
                                       store::HeartbeatInfo{.Hostname = host, .Version = std::string(kServer),
                                                            .Platform = "linux-amd64", .Addresses = std::move(addrs),
                                                            .RemoteAddr = std::move(remote)}));
    return a.ID;
  }
  std::string FQDN(const std::string& id) { return t_->agents().Get(ctx_, id).value().value().FQDN; }

  static inline peers::Bind9* bind_ = nullptr;
  static inline std::string skip_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<netscan::Resolver> resolver_;
  std::unique_ptr<TestServer> t_;
};

TEST_F(ReverseNamesTest, SingleLabelHostsTakeTheirReverseName) {
  auto web1 = Agent("web1", "10.0.0.99", {"127.0.0.1", "10.0.0.5"});
  auto app = Agent("App", "10.0.0.7", {"10.0.0.8"});
  auto by_list = Agent("app", "", {"not an address", "10.0.0.8"});
  auto prefix_only = Agent("web", "10.0.0.9", {});
  auto dotted = Agent("db.example.test", "10.0.0.11", {});
  auto loopback = Agent("db", "127.0.0.1", {"::1"});
  auto known = Agent("web1", "10.0.0.5", {});
  ASSERT_TRUE(t_->agents().SetFQDN(ctx_, known, "kept.example.test"));
  auto events = OpenEvents(*t_);

  t_->server().agentPages().maintenancePass(base::Context::Background(), 0s, false);
  EXPECT_TRUE(base::testing::Eventually([&] { return AgentsEvents(*events) == 3; }, "one event per name found"));
  events->Disconnect();
  EXPECT_EQ(FQDN(web1), "web1.example.test");
  EXPECT_EQ(FQDN(app), "app.first.test");
  EXPECT_EQ(FQDN(by_list), "app.second.test");
  EXPECT_EQ(FQDN(prefix_only), "");
  EXPECT_EQ(FQDN(dotted), "");
  EXPECT_EQ(FQDN(loopback), "");
  EXPECT_EQ(FQDN(known), "kept.example.test");
}

TEST(ReverseNamesSilentTest, AnUnansweredLookupEndsAtItsLimit) {
  auto silent = peers::SilentDNS::Start();
  ASSERT_TRUE(silent) << silent.error().Message();
  auto resolver = netscan::NewDNSResolver({(*silent)->Addr()});
  TestServer t(TestServerOptions{.Adjust = [&](ServerOptions& o) { o.resolver = resolver.get(); }});
  store::Agent a{.Hostname = "web1"};
  ASSERT_TRUE(t.agents().Create(base::Context::Background(), a));
  ASSERT_TRUE(t.agents().Heartbeat(base::Context::Background(), a.ID,
                                   store::HeartbeatInfo{.Hostname = "web1", .RemoteAddr = "10.0.0.5"}));
  t.server().agentPages().maintenancePass(base::Context::Background(), 0s, false);
  EXPECT_TRUE((*silent)->WaitForQuery(std::chrono::milliseconds(0)));
  EXPECT_EQ(t.agents().Get(base::Context::Background(), a.ID).value().value().FQDN, "");
}

}  // namespace
}  // namespace quorvane::web
