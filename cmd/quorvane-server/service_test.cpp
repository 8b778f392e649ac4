#include "service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "cmd_test_support.h"
#include "httpd/pki_testing.h"
#include "peers/peer.h"
#include "svc/systemd.h"
#include "svc/win_system_sim.h"
#include "web_cert.h"

namespace quorvane::servercmd {
namespace {

using base::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// An update state with answers a test sets.
class fakeUpdates final : public updateRecovery {
 public:
  Result<selfupdate::Recovery> Recover(std::string_view) override {
    recovers++;
    return recover;
  }
  Result<selfupdate::Recovery> AbortPending(std::string_view) override {
    aborts++;
    return abort;
  }
  Result<selfupdate::Recovery> recover = selfupdate::Recovery{};
  Result<selfupdate::Recovery> abort = selfupdate::Recovery{};
  std::atomic<int> recovers{0};
  std::atomic<int> aborts{0};
};

// The service command over systemd with a fake systemctl first on PATH,
// which logs its arguments and answers is-active from a state file, and the
// simulated service control manager for the Windows-only actions.
class ServiceTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    fs::create_directories(Dir() / "units");
    fs::create_directories(Dir() / "bin");
    const std::string log = (Dir() / "systemctl.log").string();
    const std::string state = (Dir() / "state").string();
    const std::string script = "#!/bin/sh\n"
                               "printf '%s\\n' \"$*\" >> '" + log + "'\n"
                               "case \"$1\" in\n"
                               "  is-active) s=$(cat '" + state + "' 2>/dev/null); echo \"$s\"; [ \"$s\" = active ];;\n"
                               "esac\n";
    ASSERT_TRUE(base::WriteFileAtomic(Dir() / "bin/systemctl", script, base::FileMode::Executable));
    exe_ = (Dir() / "quorvane-server").string();
    ASSERT_TRUE(base::WriteFileAtomic(exe_, "#!/bin/sh\n", base::FileMode::Executable));
    runner_ = svc::NewSystemdRunner({
        .UnitDir = Dir() / "units",
        .Env = std::map<std::string, std::string>{{"PATH", (Dir() / "bin").string() + ":/usr/bin:/bin"}},
        .Executable = exe_,
    });
    sim_.AddService({.Name = "quorvane-server"});
  }

  serviceDeps Deps() {
    return serviceDeps{
        .runner = runner_.get(),
        .win = &sim_,
        .updates = &updates_,
        .load = [this](const Process&, std::string_view cfgPath, RunMode mode) -> Result<serverConfig> {
          loadedPath_ = std::string(cfgPath);
          if (loadError_) return *loadError_;
          serverConfig sc;
          sc.service = mode == RunMode::Service;
          sc.logger = logging::New("info", "text", lines_);
          return sc;
        },
        .serve = [this](const base::Context& ctx, serverConfig& sc) { return serve_(ctx, sc); },
        .syncVersion = [this](std::string_view) { return syncResult_; },
        .restartDetached = [this] { return svc::RestartDetached(sim_); },
        .exit = [this](int status) { exits_.push_back(status); },
        .clock = &clock_,
        .version = "1.4.0",
    };
  }

  Result<void> Command(std::vector<std::string> args) { return runServiceCommand(proc_, args, Deps()); }
  std::vector<std::string> Systemctl() const {
    std::vector<std::string> out;
    const std::string text = Read("systemctl.log");
    for (auto line : base::Split(text, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }
  std::string Unit() const { return Read("units/quorvane-server.service"); }
  std::string Log() const { return base::Join(lines_->Lines(), "\n"); }
  bool Logged(std::string_view text) const { return Log().find(text) != std::string::npos; }

  std::unique_ptr<svc::Runner> runner_;
  svc::SimWinSystem sim_;
  fakeUpdates updates_;
  std::string exe_;
  std::string loadedPath_;
  std::optional<Error> loadError_;
  Result<void> syncResult_ = Ok();
  std::function<Result<void>(const base::Context&, serverConfig&)> serve_ = [](const base::Context& ctx,
                                                                               serverConfig&) -> Result<void> {
    ctx.Wait();
    return Ok();
  };
  std::vector<int> exits_;
  base::FakeClock clock_{base::Time{} + std::chrono::hours(1000)};
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(1000);
};

TEST_F(ServiceTest, StatusIsTheDefaultAction) {
  ASSERT_TRUE(Command({}));
  EXPECT_EQ(out_.Text(), "service status: not installed (linux-systemd)\n");
  ASSERT_TRUE(Command({"install"}));
  ASSERT_TRUE(base::WriteFileAtomic(Dir() / "state", "active", base::FileMode::OwnerOnly));
  ASSERT_TRUE(Command({"status"}));
  EXPECT_THAT(out_.Text(), HasSubstr("\nservice status: running (linux-systemd)\n"));
}

TEST_F(ServiceTest, InstallWithoutConfigPinsNoneAndWarns) {
  ASSERT_TRUE(Command({"install"}));
  EXPECT_EQ(out_.Text(),
            "service installed: quorvane-server\n"
            "warning: no config file pinned; the service will run on built-in defaults.\n"
            "         Reinstall with \"service install -config <path>\" to pin one.\n");
  EXPECT_THAT(Unit(), HasSubstr("\nExecStart=" + exe_ + " service run\n"));
  EXPECT_THAT(Systemctl(), ElementsAre("daemon-reload", "enable quorvane-server.service"));
  // The recovery actions went to the service control manager.
  auto actions = sim_.FailureActionsOf("quorvane-server");
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->Actions.size(), 3u);
}

TEST_F(ServiceTest, InstallPinsTheConfigAbsolute) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "flag, relative", .args = {"install", "-config", "config.yaml"}},
      {.name = "config.yaml in the working folder", .args = {"install"}},
      {.name = "empty flag counts as absent", .args = {"install", "-config="}},
  };
  // Does not parse: the service is registered all the same.
  Write("config.yaml", "server: [unclosed\n");
  const std::string abs = (Dir() / "config.yaml").string();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(Dir() / "units/quorvane-server.service");
    auto r = Command(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_THAT(out_.Text(), ::testing::EndsWith("service installed: quorvane-server using config " + abs + "\n"));
    EXPECT_THAT(Unit(), HasSubstr("\nExecStart=" + exe_ + " service run -config " + abs + "\n"));
    EXPECT_THAT(Unit(), HasSubstr("\nWorkingDirectory=" + Dir().string() + "\n"));
  }
}

TEST_F(ServiceTest, InstallFailures) {
  auto missing = Command({"install", "-config", "nowhere.yaml"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "config file for the service: stat " + (Dir() / "nowhere.yaml").string() +
                                           ": " + base::ErrnoText(ENOENT));
  auto unknown = Command({"install", "-cfg", "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "flag provided but not defined: -cfg");
  EXPECT_THAT(Systemctl(), IsEmpty());
  EXPECT_EQ(Unit(), "");

  ASSERT_TRUE(Command({"install"}));
  auto twice = Command({"install"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "service quorvane-server already exists");

  // A failed recovery set-up only warns.
  ASSERT_TRUE(Command({"uninstall"}));
  sim_.Fail(svc::SimSCMOp::SetFailureActions, Error("Access is denied."));
  ASSERT_TRUE(Command({"install"}));
  EXPECT_THAT(out_.Text(), HasSubstr("warning: could not set the service recovery actions: Access is denied.\n"
                                     "service installed: quorvane-server\n"));
}

TEST_F(ServiceTest, ControlActions) {
  for (std::string action : {"uninstall", "start", "stop", "restart"}) {
    SCOPED_TRACE(action);
    auto r = Command({action});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "service quorvane-server is not installed");
  }
  ASSERT_TRUE(Command({"install"}));
  std::filesystem::remove(Dir() / "systemctl.log");
  std::string before = out_.Text();
  for (std::string action : {"start", "stop", "restart", "uninstall"}) ASSERT_TRUE(Command({action}));
  EXPECT_EQ(out_.Text().substr(before.size()),
            "service started\nservice stopped\nservice restarted\nservice uninstalled\n");
  EXPECT_THAT(Systemctl(), ElementsAre("start quorvane-server.service", "stop quorvane-server.service",
                                       "restart quorvane-server.service", "disable quorvane-server.service",
                                       "daemon-reload"));
}

TEST_F(ServiceTest, UnknownActionIsNamedQuoted) {
  auto r = Command({"reboot\"now"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unknown service action \"reboot\\\"now\" (use install/uninstall/start/stop/restart/status/run)");
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(ServiceTest, RunStartsTheServerAndStopsAtTheEndOfTheContext) {
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  proc_.Stop = stop;
  std::atomic<bool> serving{false};
  bool serviceMode = false, hasRestart = false;
  serve_ = [&](const base::Context& ctx, serverConfig& sc) -> Result<void> {
    serviceMode = sc.service;
    hasRestart = static_cast<bool>(sc.restart);
    serving = true;
    ctx.Wait();
    return Ok();
  };
  auto run = std::async(std::launch::async, [&] { return Command({"run", "-config", "/etc/q/config.yaml"}); });
  ASSERT_TRUE(Eventually([&] { return serving.load(); }, "the server runs"));
  cancel();
  auto r = run.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(loadedPath_, "/etc/q/config.yaml");
  EXPECT_TRUE(serviceMode);
  EXPECT_TRUE(hasRestart);
  EXPECT_EQ(updates_.recovers.load(), 1);
  EXPECT_EQ(updates_.aborts.load(), 0);
  EXPECT_THAT(exits_, IsEmpty());
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(ServiceTest, StartFailures) {
  {
    serviceProgram p(proc_, {"-bogus"}, Deps());
    auto r = p.Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "flag provided but not defined: -bogus");
  }
  // A start-up failure without a pending update fails the start.
  loadError_ = Error("parse config \"c.yaml\": bad indentation");
  serviceProgram p(proc_, {}, Deps());
  auto r = p.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parse config \"c.yaml\": bad indentation");
  EXPECT_EQ(updates_.aborts.load(), 1);
  EXPECT_THAT(exits_, IsEmpty());
}

TEST_F(ServiceTest, UpdateRecoveryAtStart) {
  const selfupdate::Recovery rolledBack{.RolledBack = true, .Attempts = 4, .From = "1.3.0", .To = "1.4.0"};
  {
    SCOPED_TRACE("fourth start of a fresh version");
    updates_.recover = rolledBack;
    serviceProgram p(proc_, {}, Deps());
    EXPECT_FALSE(p.Start());
    EXPECT_THAT(exits_, ElementsAre(1));
    EXPECT_TRUE(Logged("level=ERROR msg=\"the updated version did not come up healthy; previous version restored\" "
                       "failed=1.4.0 restored=1.3.0 starts=3"))
        << Log();
  }
  exits_.clear();
  {
    SCOPED_TRACE("a fresh version that does not load");
    updates_.recover = selfupdate::Recovery{.Attempts = 1, .From = "1.3.0", .To = "1.4.0"};
    updates_.abort = rolledBack;
    loadError_ = Error("read config: permission denied");
    serviceProgram p(proc_, {}, Deps());
    EXPECT_FALSE(p.Start());
    EXPECT_THAT(exits_, ElementsAre(1));
  }
}

TEST_F(ServiceTest, StartWarningsDoNotStopTheStart) {
  const struct {
    std::string_view name;
    Result<selfupdate::Recovery> recover;
    std::string want;
  } kCases[] = {
      {.name = "untrusted backup",
       .recover = Error::Wrap("roll back", Error("backup owned by uid 1000").Tag(selfupdate::ErrUntrustedBackup)),
       .want = "level=ERROR msg=\"self-update: the updated version did not come up healthy, and the previous version "
               "was not restored: its backup is not the updater's\" error=\"roll back: backup owned by uid 1000\""},
      {.name = "unreadable state",
       .recover = Error("read update state: unexpected end of JSON"),
       .want = "level=WARN msg=\"self-update: could not read the update state\""},
      {.name = "fresh version",
       .recover = selfupdate::Recovery{.Attempts = 2, .From = "1.3.0", .To = "1.4.0"},
       .want = "level=INFO msg=\"starting a freshly updated version\" from=1.3.0 to=1.4.0 attempt=2"},
  };
  sim_.Fail(svc::SimSCMOp::SetFailureActions, Error("Access is denied."));
  syncResult_ = Error("open uninstall key: access denied");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    updates_.recover = c.recover;
    serviceProgram p(proc_, {}, Deps());
    ASSERT_TRUE(p.Start());
    EXPECT_TRUE(p.Stop());
    EXPECT_TRUE(Logged(c.want)) << Log();
  }
  EXPECT_TRUE(Logged("could not set the service recovery actions; a failed update is then not restarted and rolled "
                     "back\" error=\"Access is denied.\""));
  EXPECT_TRUE(Logged("could not update the version in Apps & Features\" error=\"open uninstall key: access denied\""));
  EXPECT_THAT(exits_, IsEmpty());
}

TEST_F(ServiceTest, UnexpectedEndOfTheRun) {
  std::promise<void> release;
  auto released = release.get_future().share();
  serve_ = [released](const base::Context&, serverConfig&) -> Result<void> {
    released.wait();
    return Error("http server: listen tcp :443: address already in use");
  };
  {
    SCOPED_TRACE("rolled back");
    updates_.abort = selfupdate::Recovery{.RolledBack = true, .Attempts = 1, .From = "1.3.0", .To = "1.4.0"};
    serviceProgram p(proc_, {}, Deps());
    ASSERT_TRUE(p.Start());
    release.set_value();
    ASSERT_TRUE(Eventually([&] { return !exits_.empty(); }, "the process exits"));
    EXPECT_THAT(exits_, ElementsAre(1));
    EXPECT_TRUE(Logged("the updated version failed to start; previous version restored\" from=1.4.0 to=1.3.0 "
                       "error=\"http server: listen tcp :443: address already in use\""))
        << Log();
    EXPECT_TRUE(p.Stop());
  }
  exits_.clear();
  {
    SCOPED_TRACE("nothing pending: the service is stopped");
    updates_.abort = Error("read update state: permission denied");
    ASSERT_TRUE(Command({"install"}));
    serviceProgram p(proc_, {}, Deps());
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(Eventually(
        [&] { return !Systemctl().empty() && Systemctl().back() == "stop quorvane-server.service"; },
        "the service is asked to stop"));
    EXPECT_TRUE(p.Stop());
    EXPECT_TRUE(Logged("self-update: rollback failed\" error=\"read update state: permission denied\""));
    EXPECT_TRUE(Logged("server stopped unexpectedly; stopping the service\" error=\"http server: listen tcp :443"));
    EXPECT_THAT(exits_, IsEmpty());
  }
}

TEST_F(ServiceTest, StopWaitsForTheRunAtMostTwentySeconds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ended{false};
  serve_ = [&, released](const base::Context& ctx, serverConfig&) -> Result<void> {
    ctx.Wait();
    released.wait();  // a shutdown that takes long
    ended = true;
    return Ok();
  };
  auto p = std::make_unique<serviceProgram>(proc_, std::vector<std::string>{}, Deps());
  ASSERT_TRUE(p->Start());
  const base::Time before = clock_.Now();
  // The fake clock moves as soon as Stop sleeps on it.
  clock_.AutoAdvance(1);
  EXPECT_TRUE(p->Stop());
  EXPECT_EQ(clock_.Now() - before, kServiceStopWait);
  EXPECT_FALSE(ended.load());
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return ended.load(); }, "the slow run ends"));
  p.reset();
}

TEST_F(ServiceTest, WebCertificateInstallRestartsThroughTheDetachedRestart) {
  sim_.SetExecutable("C:\\Program Files\\Quorvane\\quorvane-server.exe");
  const fs::path data = Dir() / "data";
  Write("config.yaml", "server:\n  master_key: \"k\"\n");
  fs::create_directories(Dir() / "pki");
  auto pki = httpd::TestPKI::Make(Dir() / "pki");
  ASSERT_TRUE(pki) << pki.error().Message();
  const std::string certPEM = base::ReadFile(pki->ServerCertA).value();
  const base::Secret keyPEM(base::ReadFile(pki->ServerKeyA).value());
  std::promise<Result<std::vector<i18n::Msg>>> installed;
  base::TaskGroup tasks;
  serve_ = [&](const base::Context& ctx, serverConfig& sc) -> Result<void> {
    auto install = selfInstaller(selfInstallerOptions{.cfgPath = "config.yaml",
                                                      .restart = sc.restart,
                                                      .dataDir = data.string(),
                                                      .logger = sc.logger,
                                                      .tasks = &tasks,
                                                      .ctx = ctx,
                                                      .clock = &clock_});
    installed.set_value(install(certPEM, keyPEM, ""));
    ctx.Wait();
    return Ok();
  };
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the detached restart cannot start" : "the detached restart starts");
    installed = {};
    if (fails) sim_.Fail(svc::SimSCMOp::StartDetached, Error("The system cannot find the file specified."));
    Write("config.yaml", "server:\n  master_key: \"k\"\n");
    serviceProgram p(proc_, {}, Deps());
    ASSERT_TRUE(p.Start());
    auto got = installed.get_future().get();
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }, "the restart waits its 5 s"));
    clock_.Advance(std::chrono::seconds(5));
    if (!fails) {
      ASSERT_TRUE(Eventually([&] { return !sim_.DetachedLaunches().empty(); }, "the detached restart starts"));
      EXPECT_THAT(sim_.DetachedLaunches(),
                  ElementsAre("\"C:\\Program Files\\Quorvane\\quorvane-server.exe\" service restart"));
      ASSERT_TRUE(Eventually([&] { return Logged("self-update: restarting the service"); }, "the restart is logged"));
      EXPECT_TRUE(p.Stop());
      tasks.Wait();
      EXPECT_THAT(exits_, IsEmpty());
    } else {
      ASSERT_TRUE(Eventually([&] { return !exits_.empty(); }, "the process exits"));
      EXPECT_THAT(exits_, ElementsAre(75));
      EXPECT_TRUE(Logged("self-update: detached restart failed; exiting for the recovery actions\" "
                         "error=\"The system cannot find the file specified.\""));
      tasks.Wait();
    }
  }
}

TEST_F(ServiceTest, DetachedRestartStartsTheProgramWithServiceRestart) {
  const fs::path program = Dir() / "fake-server";
  const std::string started = (Dir() / "started").string();
  ASSERT_TRUE(base::WriteFileAtomic(program,
                                    "#!/bin/sh\n{ printf '%s\\n' \"$*\"; env; } > '" + started + ".tmp'\nmv '" + started +
                                        ".tmp' '" + started + "'\n",
                                    base::FileMode::Executable));
  ASSERT_TRUE(restartDetachedProcess(program));
  ASSERT_TRUE(Eventually([&] { return fs::exists(started); }, "the detached program runs"));
  const std::string seen = Read("started");
  EXPECT_TRUE(seen.starts_with("service restart\n")) << seen;
  EXPECT_THAT(seen, HasSubstr("\nPATH="));
  // Nothing else of this process's environment goes along.
  ASSERT_TRUE(base::CurrentEnvironment().contains("HOME") || base::CurrentEnvironment().contains("USER"));
  EXPECT_EQ(seen.find("\nHOME="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\nUSER="), std::string::npos) << seen;
  EXPECT_FALSE(restartDetachedProcess(""));
}

// The program itself: "service run" from a console runs until SIGINT.
TEST_F(ServiceTest, ServiceRunFromAConsoleStopsAtSIGINT) {
  const int port = peers::FreePort();
  Write("config.yaml", "server:\n  http_addr: \"127.0.0.1:" + std::to_string(port) +
                           "\"\n  challenge_http_port: \"" + std::to_string(peers::FreePort()) +
                           "\"\n  master_key: \"test-master-key\"\n  data_dir: \"data\"\n"
                           "agent:\n  listen_addr: \"\"\n");
  const int out = ::open((Dir() / "server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  auto pid = base::SpawnInGroup({.Program = QV_SERVER_BINARY,
                                 .Args = {QV_SERVER_BINARY, "service", "run", "-config",
                                          (Dir() / "config.yaml").string()},
                                 .Env = {{"PATH", "/usr/bin:/bin"}},
                                 .Dir = Dir(),
                                 .StdoutFD = out,
                                 .StderrFD = out});
  ::close(out);
  ASSERT_TRUE(pid) << pid.error().Message();
  const auto serviceLog = [&] { return Read("data/service.log"); };
  bool listening = Eventually([&] { return serviceLog().find("http server listening") != std::string::npos; },
                              "the service's server listens");
  int status = 0;
  bool exited = false;
  if (listening) {
    ASSERT_EQ(::kill(*pid, SIGINT), 0);
    exited = Eventually([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; }, "the program exits");
  }
  if (!exited) {
    ::kill(-*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  }
  ASSERT_TRUE(listening) << Read("server.out") << serviceLog();
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Read("server.out");
  EXPECT_NE(serviceLog().find("quorvane-server stopped"), std::string::npos) << serviceLog();
}

TEST_F(ServiceTest, ServiceRunOverAConfigThatDoesNotParseFails) {
  Write("config.yaml", "server: [unclosed\n");
  auto ran = base::RunCommand(base::Context::Background(),
                              {.Args = {QV_SERVER_BINARY, "service", "run", "-config", (Dir() / "config.yaml").string()},
                               .Dir = Dir(),
                               .Timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->ExitCode, 1) << ran->Output;
  EXPECT_TRUE(ran->Output.starts_with("error: parse config \"" + (Dir() / "config.yaml").string() + "\"")) << ran->Output;
}

}  // namespace
}  // namespace quorvane::servercmd
