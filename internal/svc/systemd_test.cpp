#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "svc/program_testing.h"
#include "svc/svc.h"
#include "svc/systemd.h"

namespace quorvane::svc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Spec kSystemdAgent{
    .Name = "quorvane-agent",
    .DisplayName = "Quorvane Agent",
    .Description = "Quorvane deployment agent: installs certificates on this system.",
};

TEST(SystemdWordTest, QuotesWhatTheParserWouldSplitOrExpand) {
  const struct {
    std::string_view name;
    std::string word;
    bool program;
    std::string want;
  } kCases[] = {
      {.name = "plain", .word = "-config", .want = "-config"},
      {.name = "empty", .word = "", .want = "\"\""},
      {.name = "blank", .word = "/srv/a b", .want = "\"/srv/a b\""},
      {.name = "double quote", .word = "a\"b", .want = "\"a\\\"b\""},
      {.name = "single quote", .word = "it's", .want = "\"it's\""},
      {.name = "backslash", .word = "C:\\x", .want = "\"C:\\\\x\""},
      {.name = "semicolon", .word = ";", .want = "\";\""},
      {.name = "specifier", .word = "100%", .want = "100%%"},
      {.name = "variable", .word = "$HOME", .want = "$$HOME"},
      {.name = "program is not expanded", .word = "/opt/$x/agent", .program = true, .want = "/opt/$x/agent"},
      {.name = "line break", .word = "a\nb", .want = "\"a\\nb\""},
      {.name = "tab", .word = "a\tb", .want = "\"a\\tb\""},
      {.name = "control", .word = "a\x01" "b", .want = "\"a\\x01b\""},
      {.name = "non-ASCII", .word = "/srv/Dätä/ü.yaml", .want = "/srv/Dätä/ü.yaml"},
      {.name = "invalid UTF-8", .word = "a\xff", .want = "\"a\\xff\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SystemdWord(c.word, c.program), c.want);
  }
}

TEST(SystemdUnitTest, RefusesWhatAUnitFileCannotHold) {
  Config config{.Name = "quorvane-agent", .Arguments = {"service", "run"}};
  EXPECT_FALSE(SystemdUnit(config, "relative/agent"));
  config.Arguments.push_back(std::string("a\0b", 3));
  EXPECT_FALSE(SystemdUnit(config, "/usr/bin/agent"));
  config.Arguments.pop_back();
  for (std::string dir : {"/srv/a\nb", "relative", "/srv/trailing ", "/srv/x\\"}) {
    SCOPED_TRACE(dir);
    config.WorkingDirectory = dir;
    EXPECT_FALSE(SystemdUnit(config, "/usr/bin/agent"));
  }
  config.WorkingDirectory = "/srv/100% Dätä";
  EXPECT_THAT(SystemdUnit(config, "/usr/bin/agent").value(), HasSubstr("\nWorkingDirectory=/srv/100%% Dätä\n"));
}

// A unit folder and a fake systemctl that logs its arguments, one call a line.
class SystemdTest : public ::testing::Test {
 protected:
  SystemdTest() : dir_(base::TempDir::Make("qv-systemd").value()) {
    units_ = dir_.Path() / "units";
    std::filesystem::create_directories(units_);
    std::filesystem::create_directories(dir_.Path() / "bin");
    log_ = dir_.Path() / "systemctl.log";
    state_ = dir_.Path() / "state";
    std::string script = "#!/bin/sh\n"
                         "printf '%s\\n' \"$*\" >> '" + log_.string() + "'\n"
                         "case \"$1\" in\n"
                         "  is-active) s=$(cat '" + state_.string() + "' 2>/dev/null); echo \"$s\"; [ \"$s\" = active ];;\n"
                         "  enable) if [ -e '" + (dir_.Path() / "fail-enable").string() + "' ]; then\n"
                         "    echo 'Failed to enable unit: Unit file is masked.' >&2; exit 1; fi;;\n"
                         "esac\n";
    EXPECT_TRUE(base::WriteFileAtomic(dir_.Path() / "bin/systemctl", script, base::FileMode::Executable));
    program_ = dir_.Path() / "Quorvane Prog ü" / "quorvane-agent";
    std::filesystem::create_directories(program_.parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(program_, "#!/bin/sh\n", base::FileMode::Executable));
    std::filesystem::create_directories(dir_.Path() / "run-systemd");
    options_ = SystemdOptions{
        .UnitDir = units_,
        .RuntimeDir = dir_.Path() / "run-systemd",
        .Env = std::map<std::string, std::string>{{"PATH", (dir_.Path() / "bin").string() + ":/usr/bin:/bin"}},
        .Executable = program_.string(),
    };
    runner_ = NewSystemdRunner(options_);
  }

  std::vector<std::string> Commands() const {
    auto text = base::ReadFile(log_);
    if (!text) return {};
    std::vector<std::string> out;
    for (auto line : base::Split(*text, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }
  void ClearCommands() const { std::filesystem::remove(log_); }
  std::filesystem::path Unit() const { return units_ / "quorvane-agent.service"; }
  void SetState(std::string_view s) const { ASSERT_TRUE(base::WriteFileAtomic(state_, s, base::FileMode::OwnerOnly)); }

  base::Context ctx_ = base::Context::Background();
  base::TempDir dir_;
  std::filesystem::path units_, log_, state_, program_;
  SystemdOptions options_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(SystemdTest, InstallWritesTheUnitOwnerOnlyAndEnablesIt) {
  auto conf_dir = dir_.Path() / "Dätä \"x\" 100% $HOME";
  std::filesystem::create_directories(conf_dir);
  std::string conf = (conf_dir / "agent.yaml").string();
  ASSERT_TRUE(kSystemdAgent.Install(ctx_, conf, *runner_));

  std::string quoted_conf = "\"" + dir_.Path().string() + "/Dätä \\\"x\\\" 100%% $$HOME/agent.yaml\"";
  std::string want = "[Unit]\n"
                     "Description=Quorvane deployment agent: installs certificates on this system.\n"
                     "\n"
                     "[Service]\n"
                     "ExecStart=\"" + program_.string() + "\" service run -config " + quoted_conf + "\n"
                     "LimitNOFILE=65536\n"
                     "WorkingDirectory=" + dir_.Path().string() + "/Dätä \"x\" 100%% $HOME\n"
                     "\n"
                     "[Install]\n"
                     "WantedBy=multi-user.target\n";
  EXPECT_EQ(base::ReadFile(Unit()).value(), want);
  struct stat st{};
  ASSERT_EQ(::stat(Unit().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(Commands(), ElementsAre("daemon-reload", "enable quorvane-agent.service"));

  // systemd itself reads the unit without complaint.
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    auto verified = base::RunCommand(ctx_, {.Args = {"/usr/bin/systemd-analyze", "verify", Unit().string()},
                                            .Timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->ExitCode, 0) << verified->Output;
    EXPECT_EQ(base::TrimSpace(verified->Output), "");
  }
}

TEST_F(SystemdTest, AServiceRestartedOnFailureIsStartedAgainWithoutLimit) {
  Spec restarted = kSystemdAgent;
  restarted.RestartOnFailure = true;
  ASSERT_TRUE(restarted.Install(ctx_, "", *runner_));
  std::string want = "[Unit]\n"
                     "Description=Quorvane deployment agent: installs certificates on this system.\n"
                     "StartLimitIntervalSec=0\n"
                     "\n"
                     "[Service]\n"
                     "ExecStart=\"" + program_.string() + "\" service run\n"
                     "LimitNOFILE=65536\n"
                     "Restart=on-failure\n"
                     "RestartSec=10\n"
                     "\n"
                     "[Install]\n"
                     "WantedBy=multi-user.target\n";
  EXPECT_EQ(base::ReadFile(Unit()).value(), want);
  EXPECT_TRUE(ServerSpec().RestartOnFailure);
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    auto verified = base::RunCommand(ctx_, {.Args = {"/usr/bin/systemd-analyze", "verify", Unit().string()},
                                            .Timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->ExitCode, 0) << verified->Output;
  }
}

TEST_F(SystemdTest, InstallWithoutPathAndTwice) {
  ASSERT_TRUE(kSystemdAgent.Install(ctx_, "", *runner_));
  std::string unit = base::ReadFile(Unit()).value();
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + program_.string() + "\" service run\n"));
  EXPECT_THAT(unit, ::testing::Not(HasSubstr("WorkingDirectory")));

  ClearCommands();
  auto again = kSystemdAgent.Install(ctx_, "/etc/other.yaml", *runner_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "service quorvane-agent already exists");
  EXPECT_EQ(base::ReadFile(Unit()).value(), unit);
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(SystemdTest, FailedEnableLeavesNoUnit) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / "fail-enable", "", base::FileMode::OwnerOnly));
  auto r = kSystemdAgent.Install(ctx_, "", *runner_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "systemctl enable quorvane-agent.service: exit status 1: Failed to enable unit: Unit file is masked.");
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_THAT(Commands(), ElementsAre("daemon-reload", "enable quorvane-agent.service", "daemon-reload"));
}

TEST_F(SystemdTest, UnrepresentableWorkingFolderWritesNothing) {
  auto r = kSystemdAgent.Install(ctx_, "/srv/line\nbreak/agent.yaml", *runner_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("cannot be written into a unit file"));
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(SystemdTest, ControlCommands) {
  for (auto r : {kSystemdAgent.Start(ctx_, *runner_), kSystemdAgent.Stop(ctx_, *runner_), kSystemdAgent.Restart(ctx_, *runner_),
                 kSystemdAgent.Uninstall(ctx_, *runner_)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotInstalled));
    EXPECT_EQ(r.error().Message(), "service quorvane-agent is not installed");
  }
  EXPECT_THAT(Commands(), IsEmpty());

  ASSERT_TRUE(kSystemdAgent.Install(ctx_, "", *runner_));
  ClearCommands();
  ASSERT_TRUE(kSystemdAgent.Start(ctx_, *runner_));
  ASSERT_TRUE(kSystemdAgent.Stop(ctx_, *runner_));
  ASSERT_TRUE(kSystemdAgent.Restart(ctx_, *runner_));
  ASSERT_TRUE(kSystemdAgent.Uninstall(ctx_, *runner_));
  EXPECT_FALSE(std::filesystem::exists(Unit()));
  EXPECT_THAT(Commands(), ElementsAre("start quorvane-agent.service", "stop quorvane-agent.service",
                                      "restart quorvane-agent.service", "disable quorvane-agent.service",
                                      "daemon-reload"));
}

TEST_F(SystemdTest, Status) {
  EXPECT_EQ(kSystemdAgent.Status(ctx_, *runner_).value(), "not installed");
  ASSERT_TRUE(kSystemdAgent.Install(ctx_, "", *runner_));
  const struct {
    std::string_view answer;
    std::string want;
  } kCases[] = {
      {.answer = "active", .want = "running"},
      {.answer = "inactive", .want = "stopped"},
      {.answer = "failed", .want = "stopped"},
      {.answer = "activating", .want = "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    SetState(c.answer);
    EXPECT_EQ(kSystemdAgent.Status(ctx_, *runner_).value(), c.want);
  }
  EXPECT_THAT(Commands().back(), "is-active quorvane-agent.service");
}

TEST_F(SystemdTest, MissingSystemctlIsAnError) {
  options_.Systemctl = "no-such-systemctl";
  auto runner = NewSystemdRunner(options_);
  auto r = kSystemdAgent.Install(ctx_, "", *runner);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCommandNotFound));
  EXPECT_FALSE(std::filesystem::exists(Unit()));
}

// On a host that systemd does not manage (a container, another init) a
// failing systemctl says so and what is there still works with a stand-in.
TEST_F(SystemdTest, WithoutSystemdAFailureSaysSoAndNamesNoSystemctlWords) {
  options_.RuntimeDir = dir_.Path() / "no-systemd";
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / "fail-enable", "", base::FileMode::OwnerOnly));
  auto runner = NewSystemdRunner(options_);
  auto r = kSystemdAgent.Install(ctx_, "", *runner);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoServiceManager));
  EXPECT_EQ(r.error().Message(), "systemd does not run on this host (systemctl enable quorvane-agent.service failed)");
  EXPECT_FALSE(std::filesystem::exists(Unit()));

  options_.Systemctl = "no-such-systemctl";
  auto r2 = kSystemdAgent.Install(ctx_, "", *NewSystemdRunner(options_));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(ErrNoServiceManager));

  std::filesystem::remove(dir_.Path() / "fail-enable");
  EXPECT_TRUE(kSystemdAgent.Install(ctx_, "", *runner)) << "a systemctl that works is taken at its word";
}

// systemd's runtime folder, and nothing else by that name, says systemd runs.
TEST_F(SystemdTest, SystemdRunsWhenItsRuntimeFolderIsThere) {
  EXPECT_TRUE(SystemdRuns(options_));
  options_.RuntimeDir = dir_.Path() / "no-systemd";
  EXPECT_FALSE(SystemdRuns(options_));
  ASSERT_TRUE(base::WriteFileAtomic(options_.RuntimeDir, "", base::FileMode::OwnerOnly));
  EXPECT_FALSE(SystemdRuns(options_)) << "a file is no runtime folder";
}

TEST_F(SystemdTest, NamesThatAreNoUnitNamesAreRefused) {
  for (std::string name : {"../evil", "", "a b", "x/y", ".hidden"}) {
    SCOPED_TRACE(name);
    Spec spec{.Name = name};
    EXPECT_FALSE(spec.Install(ctx_, "", *runner_));
  }
  EXPECT_TRUE(std::filesystem::is_empty(units_));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "evil.service"));
}

TEST_F(SystemdTest, RunEndsAtAStopSignalOrTheContext) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TestProgram program;
    program.at_start = [sig] { ::raise(sig); };
    auto service = kSystemdAgent.New(program, *runner_).value();
    ASSERT_TRUE(service->Run(ctx_));
    EXPECT_TRUE(program.stopped);
  }

  TestProgram program;
  auto service = kSystemdAgent.New(program, *runner_).value();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, c = ctx] { return service->Run(c); });
  ASSERT_TRUE(base::testing::Eventually([&] { return program.started.load(); }, "the program has started"));
  cancel();
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(program.stopped);
}

TEST_F(SystemdTest, RunReturnsTheStartError) {
  TestProgram program;
  program.start_error = Error("load config: no such file");
  auto service = kSystemdAgent.New(program, *runner_).value();
  auto r = service->Run(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "load config: no such file");
  EXPECT_FALSE(program.stopped);
  // The signal handlers are gone again: a later run installs them anew.
  TestProgram next;
  next.at_start = [] { ::raise(SIGTERM); };
  EXPECT_TRUE(kSystemdAgent.New(next, *runner_).value()->Run(ctx_));
}

}  // namespace
}  // namespace quorvane::svc
