#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_testing.h"
#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "cli/captured_testing.h"
#include "dispatch.h"
#include "program_identity.h"

namespace quorvane::agentcmd {
namespace {

using base::testing::Eventually;
using testing::Answer;
using testing::ScriptedServer;

TEST(AgentStateTest, IdleReasons) {
  const struct {
    std::string name, url, token;
    bool identity;
    std::string want;
  } kCases[] = {
      {"no server", "", "t", true, "no server_url configured"},
      {"no identity, no token", "https://q", "", false, "not enrolled yet and no enroll_token configured"},
      {"identity, no token", "https://q", "", true, ""},
      {"plain http", "http://q", "t", false, "server_url uses plain http://; agents need HTTPS"},
      {"plain http in capitals", "HTTP://q", "t", false, "server_url uses plain http://; agents need HTTPS"},
      {"other forms fail later", "q:8443", "t", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Agent cfg;
    cfg.ServerURL = c.url;
    cfg.EnrollToken = c.token;
    EXPECT_EQ(idleReason(cfg, c.identity), c.want);
  }
}

TEST(AgentStateTest, PollIntervals) {
  using namespace std::chrono_literals;
  const struct {
    std::string name, text;
    base::Duration want;
  } kCases[] = {{"zero", "0s", 30s},     {"negative", "-5s", 30s}, {"junk", "abc", 30s},
                {"empty", "", 30s},     {"minutes", "2m", 2min},   {"compound", "1h30m", 90min},
                {"milliseconds", "500ms", 500ms}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pollInterval(c.text), c.want);
  }
}

TEST(AgentStateTest, CapabilitiesAreSortedLocalTypes) {
  auto types = localTypes();
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_NE(std::find(types.begin(), types.end(), "file"), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), "iis"), types.end()) << "Windows-only targets are left out";
}

// The ticker waits on the clock; the test moves it only once the ticker sleeps.
TEST(AgentLoopTest, TickerNeverOverlapsAndDropsMissedTicks) {
  using namespace std::chrono_literals;
  base::FakeClock clock(base::ParseRFC3339("2026-03-01T00:00:00Z").value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> calls{0}, running{0}, overlaps{0};
  std::atomic<bool> slow{false};
  std::thread loop([&, c = ctx] {
    runTicker(c, clock, 30s, [&](const base::Context&) {
      if (running++ > 0) overlaps++;
      calls++;
      // A slow tick: three intervals pass while it runs.
      if (slow.exchange(false)) clock.Advance(95s);
      running--;
    });
  });
  auto sleeping = [&] { return clock.Sleepers() == 1; };
  ASSERT_TRUE(Eventually(sleeping, "the ticker waits"));
  clock.Advance(29s);
  ASSERT_TRUE(Eventually(sleeping, "the ticker still waits"));
  EXPECT_EQ(calls.load(), 0);
  slow = true;
  clock.Advance(1s);
  // The slow call, then one call at once for the slots missed meanwhile.
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2 && sleeping(); }, "one pending call made up"));
  auto deadline = clock.EarliestDeadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(*deadline - clock.Now(), 25s) << "back on the interval's slots";
  cancel();
  loop.join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(overlaps.load(), 0);
}

class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Agent cfg;
    cfg.ServerURL = server_.URL();
    cfg.DataDir = (dir_.Path() / "data").string();
    a_ = testing::MakeAgent(cfg, clock_, log_);
    a_->setIdentity("a1", base::Secret());
    ASSERT_TRUE(base::MkdirOwnerOnly(dir_.Path() / "data"));
    // A removal takes a program of the test's and ends no process.
    systemOps ops = hostOps();
    ops.RunningProgram = [p = dir_.Path() / "bin" / "quorvane-agent"]() -> Result<std::filesystem::path> { return p; };
    ops.FinishRemoval = [this](const std::function<void()>&, bool) { finished_++; };
    hostOps() = ops;
    server_.Script("/api/v1/agents/a1/removed", {200, R"({"status":"removed"})"});
  }
  void TearDown() override { hostOps() = saved_ops_; }
  void Marker() {
    ASSERT_TRUE(base::MkdirOwnerOnly(dir_.Path() / "data"));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / "data" / kReenrollMarker, "", base::FileMode::OwnerOnly));
  }
  bool HasMarker() const { return std::filesystem::exists(dir_.Path() / "data" / kReenrollMarker); }

  base::TempDir dir_ = base::TempDir::Make("agent-tick").value();
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  ScriptedServer server_;
  std::unique_ptr<agent> a_;
  base::Context ctx_ = base::Context::Background();
  systemOps saved_ops_ = hostOps();
  int finished_ = 0;
};

TEST_F(TickTest, CommandsInOrder) {
  int restarts = 0;
  const struct {
    std::string name;
    Answer answer;
    bool service;
    bool scans;
    bool marker_left;
    int restarts;
    std::string log;
  } kCases[] = {
      {"remove wins over update", {200, R"({"remove":true,"update":true,"scan":true})"}, false, false, false, 0, ""},
      {"update wins over restart", {200, R"({"update":true,"restart":true})"}, true, false, false, 0, ""},
      {"restart outside a service", {200, R"({"restart":true,"scan":true})"}, false, false, false, 0,
       "the server asked for a restart, but the agent does not run as a service; ignored"},
      {"restart in a service", {200, R"({"restart":true})"}, true, false, false, 1, "restarting on the server's request"},
      {"scan and tasks", {200, R"({"scan":true})"}, false, true, false, 0, ""},
      {"failed heartbeat ends the tick", {500, R"({"error":"could not record heartbeat"})"}, false, false, true, 0,
       "heartbeat failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Script("/api/v1/agents/a1/heartbeat", c.answer);
    a_->restart = c.service ? std::function<Result<void>()>([&] {
      restarts++;
      return Ok();
    })
                            : nullptr;
    a_->lastScan = base::Time{};
    restarts = 0;
    Marker();
    finished_ = 0;
    a_->removing = false;
    a_->tick(ctx_);
    EXPECT_EQ(finished_, c.name.starts_with("remove") ? 1 : 0);
    EXPECT_EQ(!base::IsZero(a_->lastScan), c.scans);
    EXPECT_EQ(HasMarker(), c.marker_left);
    EXPECT_EQ(restarts, c.restarts);
    if (!c.log.empty()) {
      EXPECT_NE(testing::Joined(*log_).find(c.log), std::string::npos);
    }
  }
}

// A heartbeat ended by the agent's own stop is no failure to report, and
// leaves the re-enrolment marker for the next start.
TEST_F(TickTest, AStopDuringTheHeartbeatLogsNoFailure) {
  server_.Script("/api/v1/agents/a1/heartbeat", {200, R"({"status":"ok"})"});
  Marker();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  a_->tick(ctx);
  EXPECT_EQ(testing::Joined(*log_).find("heartbeat failed"), std::string::npos) << testing::Joined(*log_);
  EXPECT_TRUE(HasMarker());
}

TEST_F(TickTest, ScanInterval) {
  using namespace std::chrono_literals;
  server_.Script("/api/v1/agents/a1/heartbeat", {200, R"({"status":"ok"})"});
  a_->scanInterval = 24h;
  a_->tick(ctx_);
  EXPECT_EQ(a_->lastScan, clock_.Now()) << "the first tick scans";
  base::Time first = clock_.Now();
  clock_.Advance(23h);
  a_->tick(ctx_);
  EXPECT_EQ(a_->lastScan, first);
  clock_.Advance(1h);
  a_->tick(ctx_);
  EXPECT_EQ(a_->lastScan, clock_.Now());
  // While a removal runs, ticks do nothing.
  server_.Clear();
  a_->removing = true;
  a_->tick(ctx_);
  EXPECT_TRUE(server_.Requests().empty());
}

class RunTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& extra) {
    auto path = dir_.Path() / "agent.yaml";
    std::string text = "agent:\n  data_dir: \"" + (dir_.Path() / "data").string() + "\"\n" + extra;
    EXPECT_TRUE(base::WriteFileAtomic(path, text, base::FileMode::OwnerOnly));
    return path.string();
  }
  // The requests but the challenge poller's, which runs beside the ticks.
  std::vector<testing::Seen> TickRequests() const {
    std::vector<testing::Seen> out;
    for (auto& s : server_.Requests()) {
      if (!s.Path.ends_with("/challenges")) out.push_back(s);
    }
    return out;
  }
  // Runs the agent until the server saw n requests of its ticks (0: until it
  // idles), then stops it.
  Result<void> RunUntil(const std::string& config_path, std::size_t n, std::function<Result<void>()> restart = nullptr) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    runOptions opts{.ConfigPath = config_path, .Restart = std::move(restart), .Env = {}, .Clock = &clock_,
                    .LogWriter = log_, .Facts = testing::FakeFacts()};
    std::optional<Result<void>> result;
    std::thread t([&, c = ctx] { result = runAgent(c, opts); });
    EXPECT_TRUE(Eventually(
        [&] {
          return n == 0 ? testing::Joined(*log_).find("agent will idle") != std::string::npos
                        : TickRequests().size() >= n;
        },
        "the agent got that far"));
    cancel();
    t.join();
    return *result;
  }

  base::TempDir dir_ = base::TempDir::Make("agent-run").value();
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  ScriptedServer server_;
};

TEST_F(RunTest, IdlesWithoutContactingTheServer) {
  const struct {
    std::string name, yaml, reason;
  } kCases[] = {
      {"no server", "", "no server_url configured"},
      {"no token", "  server_url: " + server_.URL() + "\n", "not enrolled yet and no enroll_token configured"},
      {"plain http", "  server_url: HTTP://127.0.0.1:1\n  enroll_token: t\n",
       "server_url uses plain http://; agents need HTTPS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<logging::LineBuffer>();
    auto r = RunUntil(Config(c.yaml), 0);
    EXPECT_TRUE(r) << r.error().Message();
    std::string log = testing::Joined(*log_);
    EXPECT_NE(log.find(c.reason + "; agent will idle until configured"), std::string::npos) << log;
    EXPECT_NE(log.find("quorvane-agent stopped"), std::string::npos);
    EXPECT_TRUE(server_.Requests().empty());
  }
}

TEST_F(RunTest, EnrolsThenBeats) {
  server_.Script("/api/v1/agents/agent-1/heartbeat", {200, R"({"status":"ok"})"});
  std::string path = Config("  server_url: " + server_.URL() + "\n  enroll_token: tok\n  poll_interval: 2s\n");
  // The test PKI's CA stands in for the system store.
  auto& m = testing::Material::Get();
  ::setenv("SSL_CERT_FILE", m.PKI.CACert.c_str(), 1);
  auto r = RunUntil(path, 2);
  ASSERT_TRUE(r) << r.error().Message() << testing::Joined(*log_);
  auto seen = TickRequests();
  EXPECT_EQ(seen[0].Path, "/api/v1/agents/enroll");
  EXPECT_EQ(seen[1].Path, "/api/v1/agents/agent-1/heartbeat");
  EXPECT_EQ(seen[1].PeerCN, "agent-1");
  auto caps = nlohmann::json::parse(seen[1].Body)["capabilities"];
  ASSERT_GE(caps.size(), 2u);
  EXPECT_EQ(caps[caps.size() - 2], "scan");
  EXPECT_EQ(caps.back(), "remove");
  EXPECT_NE(testing::Joined(*log_).find("agent enrolled"), std::string::npos);

  // In service mode, with the stored identity: no enrolment, and the service's words.
  server_.Clear();
  r = RunUntil(path, 1, [] { return Ok(); });
  ASSERT_TRUE(r) << r.error().Message();
  seen = TickRequests();
  EXPECT_EQ(seen[0].Path, "/api/v1/agents/agent-1/heartbeat");
  caps = nlohmann::json::parse(seen[0].Body)["capabilities"];
  ASSERT_GE(caps.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(caps.end() - 4, caps.end()),
            (std::vector<std::string>{"scan", "restart", "update", "remove"}));
}

TEST_F(RunTest, WrongTokenEndsTheRun) {
  server_.Script("/api/v1/agents/enroll", {401, R"({"error":"invalid or missing enrollment token"})"});
  auto& m = testing::Material::Get();
  ::setenv("SSL_CERT_FILE", m.PKI.CACert.c_str(), 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  runOptions opts{.ConfigPath = Config("  server_url: " + server_.URL() + "\n  enroll_token: wrong\n"),
                  .Restart = nullptr, .Env = {}, .Clock = &clock_, .LogWriter = log_, .Facts = testing::FakeFacts()};
  auto r = runAgent(ctx, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "enroll: server returned 401: {\"error\":\"invalid or missing enrollment token\"}");
  cancel();
}

TEST_F(RunTest, BadConfiguration) {
  const struct {
    std::string name, yaml, key;
  } kCases[] = {
      {"list for a number", "  max_parallel: [1, 2]\n", "max_parallel"},
      {"text for a switch", "  insecure_skip_verify: maybe\n", "insecure_skip_verify"},
      {"map for an address", "  server_url: {a: 1}\n", "server_url"},
      {"list for a duration", "  poll_interval: [2s]\n", "poll_interval"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    runOptions opts{.ConfigPath = Config(c.yaml), .Restart = nullptr, .Env = {}, .Clock = &clock_, .LogWriter = log_,
                    .Facts = testing::FakeFacts()};
    auto r = runAgent(ctx, opts);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.key), std::string::npos) << r.error().Message();
    EXPECT_TRUE(server_.Requests().empty());
    cancel();
  }
}

TEST(DispatchTest, ProgramIdentity) {
  EXPECT_EQ(serviceSpec().Name, "quorvane-agent");
  EXPECT_EQ(serviceSpec().DisplayName, "Quorvane Agent");
  EXPECT_EQ(serviceSpec().Description, "Quorvane deployment agent: installs certificates on this system.");
  EXPECT_EQ(exeSuffix(), "");
  EXPECT_EQ(programFileName(), "quorvane-agent");
}

TEST(DispatchTest, FlagsAndExitCodes) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } kCases[] = {
      {"version", {"-version"}, 0, "quorvane-agent v", ""},
      {"help", {"-h"}, 0, "", "Usage of quorvane-agent:"},
      {"unknown flag", {"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {"missing value", {"-config"}, 2, "", "flag needs an argument: -config"},
      {"parsing stops at a word", {"run", "-version"}, 0, "", ""},
      {"Service is no command word", {"Service"}, 0, "", ""},
      {"missing config file", {"-config", "/nonexistent/agent.yaml"}, 1, "", "error: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cli::testing::Captured out, err;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();  // a plain run stops at once
    process proc{.Out = out.File(), .Err = err.File(), .Env = {}, .Stop = ctx, .WatchSignals = false};
    EXPECT_EQ(dispatch(proc, c.args), c.code);
    std::string o = out.Text(), e = err.Text();
    EXPECT_TRUE(o.starts_with(c.out)) << o;
    EXPECT_NE(e.find(c.err), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace quorvane::agentcmd
