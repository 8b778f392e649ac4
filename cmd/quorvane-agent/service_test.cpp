#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/wait_testing.h"
#include "cli/captured_testing.h"
#include "program_identity.h"
#include "service.h"
#include "svc/systemd.h"
#include "svc/win_system_sim.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;
using cli::testing::Captured;

// Runs in a folder of its own and comes back to where it started.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : back_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(back_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path back_;
};

// The service command over the systemd runner with the tests' stand-in
// systemctl and a unit folder of the test's own; the unit runs a program
// that waits for its stop.
class ServiceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Units());
    ASSERT_TRUE(base::WriteFileAtomic(Program(), "#!/bin/sh\nexec sleep 600\n", base::FileMode::Executable));
    std::map<std::string, std::string> env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                           {"SYSTEMCTL_UNIT_DIR", Units().string()}};
    runner_ = svc::NewSystemdRunner({.UnitDir = Units(), .Systemctl = QV_SYSTEMCTL_STANDIN, .Env = env,
                                     .Executable = Program().string(), .Timeout = std::chrono::minutes(2)});
  }
  void TearDown() override { (void)Run({"stop"}); }

  fs::path Units() const { return dir_.Path() / "units"; }
  fs::path Program() const { return dir_.Path() / "program"; }
  fs::path UnitFile() const { return Units() / "quorvane-agent.service"; }

  Result<void> Run(std::vector<std::string> words) {
    process proc{.Out = out_.File(), .Err = err_.File(), .Env = {}, .Stop = base::Context::Background(),
                 .WatchSignals = false};
    return runServiceCommand(proc, words, *runner_);
  }

  base::TempDir dir_ = base::TempDir::Make("agent-service").value();
  std::unique_ptr<svc::Runner> runner_;
  Captured out_, err_;
};

TEST_F(ServiceCommandTest, ActionTable) {
  fs::create_directories(dir_.Path() / "conf");
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / "conf" / "agent.yaml", "agent: {}\n", base::FileMode::OwnerOnly));
  const std::string config = (dir_.Path() / "conf" / "agent.yaml").string();
  InFolder here(dir_.Path());
  const struct {
    std::string name;
    std::vector<std::string> words;
    std::string out;
  } kCases[] = {
      {"no action before the install", {}, "service status: not installed (linux-systemd)\n"},
      {"install with a relative path", {"install", "-config", "conf/agent.yaml"},
       "service installed: linux-systemd using config " + config + "\n"},
      {"status of the stopped service", {"status"}, "service status: stopped (linux-systemd)\n"},
      {"start", {"start"}, "service started\n"},
      {"status of the running service", {}, "service status: running (linux-systemd)\n"},
      {"restart", {"restart"}, "service restarted\n"},
      {"still running", {"status"}, "service status: running (linux-systemd)\n"},
      {"stop", {"stop"}, "service stopped\n"},
      {"uninstall", {"uninstall"}, "service uninstalled\n"},
      {"gone", {"status"}, "service status: not installed (linux-systemd)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.words);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(out_.Take(), c.out);
    if (c.name == "install with a relative path") {
      std::string unit = base::ReadFile(UnitFile()).value_or("");
      EXPECT_NE(unit.find("ExecStart=" + Program().string() + " service run -config " + config + "\n"),
                std::string::npos)
          << unit;
      EXPECT_NE(unit.find("WorkingDirectory=" + (dir_.Path() / "conf").string() + "\n"), std::string::npos) << unit;
    }
  }
}

TEST_F(ServiceCommandTest, FailuresPrintNothing) {
  InFolder here(dir_.Path());
  const struct {
    std::string name;
    std::vector<std::string> words;
    std::string want;
  } kCases[] = {
      {"install without agent.yaml", {"install"},
       "config file for the service (use -config <path>): stat " + (dir_.Path() / "agent.yaml").string() +
           ": no such file or directory"},
      {"action in capitals", {"Status"},
       "unknown service action \"Status\" (use install/uninstall/start/stop/restart/status)"},
      {"start before the install", {"start"}, "service quorvane-agent is not installed"},
      {"stop before the install", {"stop"}, "service quorvane-agent is not installed"},
      {"flag the install does not know", {"install", "-bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(out_.Take(), "");
    EXPECT_FALSE(fs::exists(UnitFile())) << "nothing registered";
  }
}

// Where systemd does not run (a container, another init) the install says
// how to run the agent instead of passing on systemctl's words.
TEST_F(ServiceCommandTest, InstallWithoutSystemdNamesTheForegroundRun) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / "agent.yaml", "agent: {}\n", base::FileMode::OwnerOnly));
  runner_ = svc::NewSystemdRunner({.UnitDir = Units(), .RuntimeDir = dir_.Path() / "no-systemd",
                                   .Systemctl = "/bin/false", .Executable = Program().string()});
  InFolder here(dir_.Path());
  auto r = Run({"install"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(svc::ErrNoServiceManager));
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(r.error().Message(), "systemd does not run on this host (systemctl daemon-reload failed): run the agent in "
                                 "the foreground instead: \"" + self + "\" -config \"" +
                                     (dir_.Path() / "agent.yaml").string() + "\"");
  EXPECT_EQ(out_.Take(), "");
  EXPECT_FALSE(fs::exists(UnitFile()));
}

// Install under the Windows service control manager (simulated): the
// command line quotes the paths with blanks, and the recovery actions are
// set, or a warning says why not.
TEST(WindowsServiceCommandTest, InstallRegistersAndSetsRecovery) {
  base::TempDir dir = base::TempDir::Make("agent-win-service").value();
  const fs::path config = dir.Path() / "agent config.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(config, "agent: {}\n", base::FileMode::OwnerOnly));
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "recovery refused" : "recovery set");
    svc::SimWinSystem win;
    win.SetExecutable("C:\\Program Files\\Quorvane Agent\\quorvane-agent.exe");
    if (refused) win.Fail(svc::SimSCMOp::SetFailureActions, Error("Access is denied."));
    auto runner = svc::NewSCMRunner(win, base::RealClock::Get());
    Captured out, err;
    process proc{.Out = out.File(), .Err = err.File(), .Env = {}, .Stop = base::Context::Background(),
                 .WatchSignals = false};
    std::vector<std::string> words{"install", "-config", config.string()};
    ASSERT_TRUE(runServiceCommand(proc, words, *runner, win));
    auto record = win.Record("quorvane-agent");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->BinaryPath, "\"C:\\Program Files\\Quorvane Agent\\quorvane-agent.exe\" service run -config \"" +
                                      config.string() + "\"");
    std::string want = "service installed: windows-service using config " + config.string() + "\n";
    if (refused) {
      EXPECT_FALSE(win.FailureActionsOf("quorvane-agent"));
      want = "warning: could not set the service recovery actions: Access is denied.\n" + want;
    } else {
      auto actions = win.FailureActionsOf("quorvane-agent");
      ASSERT_TRUE(actions);
      ASSERT_EQ(actions->Actions.size(), 3u);
      EXPECT_EQ(actions->Actions[0].Type, svc::FailureActionType::Restart);
    }
    EXPECT_EQ(out.Take(), want);
  }
}

TEST(AgentServiceTest, StopBeforeStartReturns) {
  process proc{.Out = stdout, .Err = stderr, .Env = {}, .Stop = base::Context::Background(), .WatchSignals = false};
  agentService s(proc, {});
  EXPECT_TRUE(s.Stop());
}

TEST(AgentServiceTest, StartMovesIntoTheConfigFolderAndStopEndsTheLoop) {
  auto dir = base::TempDir::Make("agent-service-run").value();
  // No server_url: the loop idles until it is stopped.
  const fs::path config = dir.Path() / "agent.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(config, "agent:\n  data_dir: data\n", base::FileMode::OwnerOnly));
  const fs::path back = fs::current_path();
  Captured err;
  process proc{.Out = stdout, .Err = err.File(), .Env = {}, .Stop = base::Context::Background(), .WatchSignals = false};
  {
    agentService s(proc, {"-config", config.string()});
    ASSERT_TRUE(s.Start());
    EXPECT_EQ(fs::current_path(), dir.Path());
    EXPECT_TRUE(s.Stop());
  }
  {
    // A loop that ends by itself (no such file) leaves its result to the stop.
    agentService s(proc, {"-config", (dir.Path() / "missing.yaml").string()});
    ASSERT_TRUE(s.Start());
    EXPECT_TRUE(s.Stop());
  }
  {
    agentService s(proc, {"-bogus"});
    auto r = s.Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "flag provided but not defined: -bogus");
    EXPECT_TRUE(s.Stop());
  }
  fs::current_path(back);
}

// The service's log goes into service.log in the configuration's data
// folder (relative to the configuration's folder), from the start line to
// the stop line.
TEST(AgentServiceTest, LogFileInTheDataFolder) {
  auto dir = base::TempDir::Make("agent-service-log").value();
  const fs::path config = dir.Path() / "agent.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(config, "agent:\n  data_dir: data\n", base::FileMode::OwnerOnly));
  const fs::path back = fs::current_path();
  Captured err;
  process proc{.Out = stdout, .Err = err.File(), .Env = {}, .Stop = base::Context::Background(), .WatchSignals = false};
  const fs::path log = dir.Path() / "data" / "service.log";
  {
    agentService s(proc, {"-config", config.string()}, restartService, true);
    ASSERT_TRUE(s.Start());
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return base::ReadFile(log).value_or("").find("agent will idle until configured") != std::string::npos; },
        "the idle line"));
    EXPECT_TRUE(s.Stop());
  }
  const std::string text = base::ReadFile(log).value_or("");
  EXPECT_NE(text.find("msg=\"starting quorvane-agent\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"quorvane-agent stopped\""), std::string::npos) << text;
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::current_path(back);
}

}  // namespace
}  // namespace quorvane::agentcmd
