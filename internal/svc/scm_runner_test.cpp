#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/wait_testing.h"
#include "svc/program_testing.h"
#include "svc/svc.h"
#include "svc/win_system_sim.h"

namespace quorvane::svc {
namespace {

using ::testing::ElementsAre;

// Splits a command line as the Windows C runtime does for arguments after
// the program: 2n backslashes before a quote give n and toggle quoting,
// 2n+1 give n and a literal quote, other backslashes are literal.
std::vector<std::string> ParseWindowsArgs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') backslashes++, i++;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i++;
        } else {
          quoted = !quoted;
        }
        i++;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
}

TEST(WindowsQuotingTest, ArgumentsReadBackUnchanged) {
  const struct {
    std::string_view name;
    std::string arg;
    std::string quoted;
  } kCases[] = {
      {.name = "plain", .arg = "run", .quoted = "run"},
      {.name = "empty", .arg = "", .quoted = "\"\""},
      {.name = "blank", .arg = "C:\\Program Files\\config.yaml", .quoted = "\"C:\\Program Files\\config.yaml\""},
      {.name = "quote", .arg = "say \"hi\"", .quoted = "\"say \\\"hi\\\"\""},
      {.name = "backslash before quote", .arg = "a\\\"b", .quoted = "\"a\\\\\\\"b\""},
      {.name = "trailing backslash", .arg = "C:\\Data Dir\\", .quoted = "\"C:\\Data Dir\\\\\""},
      {.name = "backslashes alone", .arg = "C:\\a\\b", .quoted = "C:\\a\\b"},
      {.name = "non-ASCII", .arg = "C:\\Zertifikate für Müller\\cfg.yaml",
       .quoted = "\"C:\\Zertifikate für Müller\\cfg.yaml\""},
      {.name = "tab", .arg = "a\tb", .quoted = "\"a\tb\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted);
    EXPECT_THAT(ParseWindowsArgs(QuoteWindowsArg(c.arg)), ElementsAre(c.arg));
  }
}

TEST(WindowsQuotingTest, CommandLineQuotesTheProgramAlways) {
  std::vector<std::string> args{"service", "run", "-config", "C:\\Quorvane Data\\config.yaml"};
  auto line = WindowsCommandLine("C:\\Program Files\\Quorvane\\quorvane-server.exe", args);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "\"C:\\Program Files\\Quorvane\\quorvane-server.exe\" service run -config "
                   "\"C:\\Quorvane Data\\config.yaml\"");
  EXPECT_EQ(WindowsCommandLine("C:\\q.exe", {}).value(), "\"C:\\q.exe\"");
  EXPECT_FALSE(WindowsCommandLine("C:\\a\"b.exe", args));
  EXPECT_FALSE(WindowsCommandLine("", args));
}

class SCMRunnerTest : public ::testing::Test {
 protected:
  SCMRunnerTest() : runner_(NewSCMRunner(sim_, base::RealClock::Get())) {}

  const Spec& spec() const { return ServerSpec(); }
  ServiceState state() const { return sim_.StateOf("quorvane-server").value(); }

  base::Context ctx_ = base::Context::Background();
  SimWinSystem sim_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(SCMRunnerTest, InstallRegistersTheQuotedCommandLine) {
#ifdef _WIN32
  // An absolute path here is a drive path; Windows file names hold no quotes.
  const std::string config = "C:\\Quorvane Daten\\cfg.yaml", quoted = "\"C:\\Quorvane Daten\\cfg.yaml\"";
#else
  const std::string config = "/srv/Quorvane Daten/\"cfg\".yaml", quoted = "\"/srv/Quorvane Daten/\\\"cfg\\\".yaml\"";
#endif
  ASSERT_TRUE(spec().Install(ctx_, config, *runner_));
  auto record = sim_.Record("quorvane-server");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->DisplayName, "Quorvane Server");
  EXPECT_EQ(record->Description, "Quorvane certificate manager server.");
  EXPECT_EQ(record->BinaryPath,
            "\"C:\\Program Files\\Quorvane\\quorvane-server.exe\" service run -config " + quoted);
  EXPECT_TRUE(record->AutoStart);
  EXPECT_EQ(record->Account, "LocalSystem");
  EXPECT_FALSE(sim_.FailureActionsOf("quorvane-server"));
  EXPECT_EQ(state(), ServiceState::Stopped);
  EXPECT_EQ(sim_.OpenHandles(), 0);

  // A second install fails and changes nothing.
  auto again = spec().Install(ctx_, "", *runner_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "service quorvane-server already exists");
  EXPECT_EQ(sim_.Record("quorvane-server")->BinaryPath, record->BinaryPath);
  EXPECT_EQ(sim_.OpenHandles(), 0);
}

TEST_F(SCMRunnerTest, ControlAndStatus) {
  EXPECT_EQ(spec().Status(ctx_, *runner_).value(), "not installed");
  auto missing = spec().Start(ctx_, *runner_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotInstalled));
  EXPECT_EQ(missing.error().Message(), "service quorvane-server is not installed");

  ASSERT_TRUE(spec().Install(ctx_, "", *runner_));
  EXPECT_EQ(sim_.Record("quorvane-server")->BinaryPath,
            "\"C:\\Program Files\\Quorvane\\quorvane-server.exe\" service run");
  EXPECT_EQ(spec().Status(ctx_, *runner_).value(), "stopped");
  ASSERT_TRUE(spec().Start(ctx_, *runner_));
  EXPECT_EQ(spec().Status(ctx_, *runner_).value(), "running");
  ASSERT_TRUE(spec().Restart(ctx_, *runner_));
  EXPECT_EQ(state(), ServiceState::Running);
  ASSERT_TRUE(spec().Stop(ctx_, *runner_));
  EXPECT_EQ(spec().Status(ctx_, *runner_).value(), "stopped");
  // Restart of a stopped service starts it.
  ASSERT_TRUE(spec().Restart(ctx_, *runner_));
  EXPECT_EQ(state(), ServiceState::Running);

  // The manager's own errors come back unchanged.
  auto started = spec().Start(ctx_, *runner_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "An instance of the service is already running.");

  ASSERT_TRUE(spec().Stop(ctx_, *runner_));
  ASSERT_TRUE(spec().Uninstall(ctx_, *runner_));
  EXPECT_FALSE(sim_.Record("quorvane-server"));
  EXPECT_TRUE(spec().Uninstall(ctx_, *runner_).error().Is(ErrNotInstalled));
  EXPECT_EQ(sim_.OpenHandles(), 0);
}

TEST_F(SCMRunnerTest, PendingStatesAreUnknown) {
  sim_.AddService({.Name = "quorvane-server"}, ServiceState::StartPending);
  EXPECT_EQ(spec().Status(ctx_, *runner_).value(), "unknown");
}

TEST_F(SCMRunnerTest, ManagerFailuresComeBackUnchanged) {
  sim_.Fail(SimSCMOp::Connect, Error("Access is denied."));
  for (auto r : {spec().Install(ctx_, "", *runner_), spec().Start(ctx_, *runner_), spec().Uninstall(ctx_, *runner_)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Access is denied.");
  }
  EXPECT_EQ(spec().Status(ctx_, *runner_).error().Message(), "Access is denied.");
}

TEST_F(SCMRunnerTest, RunUnderTheManagerEndsWhenTheServiceIsStopped) {
  ASSERT_TRUE(spec().Install(ctx_, "", *runner_));
  sim_.SetIsService(true);
  TestProgram program;
  auto service = spec().New(program, *runner_).value();
  auto run = std::async(std::launch::async, [&] { return service->Run(ctx_); });
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return sim_.Dispatching("quorvane-server") && state() == ServiceState::Running; },
      "the service dispatches under the manager and runs"));
  EXPECT_TRUE(program.started);

  // Stop returns only once the program has stopped.
  ASSERT_TRUE(spec().Stop(ctx_, *runner_));
  EXPECT_TRUE(program.stopped);
  EXPECT_EQ(state(), ServiceState::Stopped);
  EXPECT_TRUE(run.get());
}

TEST_F(SCMRunnerTest, StartErrorFailsTheServiceStart) {
  ASSERT_TRUE(spec().Install(ctx_, "", *runner_));
  sim_.SetIsService(true);
  TestProgram program;
  program.start_error = Error("open database: locked");
  auto service = spec().New(program, *runner_).value();
  auto r = service->Run(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open database: locked");
  EXPECT_FALSE(program.stopped);
  EXPECT_EQ(state(), ServiceState::Stopped);
}

TEST_F(SCMRunnerTest, RunFromAConsoleEndsAtAnInterrupt) {
  TestProgram program;
  auto service = spec().New(program, *runner_).value();
  auto run = std::async(std::launch::async, [&] { return service->Run(ctx_); });
  ASSERT_TRUE(base::testing::Eventually([&] { return program.started.load(); }, "the program has started"));
  sim_.Interrupt();
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(program.stopped);
}

}  // namespace
}  // namespace quorvane::svc
