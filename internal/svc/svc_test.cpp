#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/file.h"
#include "svc/program_testing.h"
#include "svc/svc.h"

namespace quorvane::svc {
namespace {

using ::testing::ElementsAre;

// A runner that records what the wrapper hands it and answers as told.
class RecordingRunner final : public Runner {
 public:
  struct Call {
    std::string action;
    Config config;
  };

  Result<std::unique_ptr<Service>> New(Program&, const Config& config) override {
    if (new_error) return *new_error;
    return std::unique_ptr<Service>(std::make_unique<recorded>(*this, config));
  }
  std::string Platform() const override { return "recording"; }

  std::vector<Call> calls;
  std::optional<Error> new_error;
  std::optional<Error> action_error;
  Result<State> status = State::Stopped;

 private:
  class recorded final : public Service {
   public:
    recorded(RecordingRunner& r, Config c) : r_(r), c_(std::move(c)) {}
    Result<void> Run(const base::Context&) override { return note("run"); }
    Result<void> Install(const base::Context&) override { return note("install"); }
    Result<void> Uninstall(const base::Context&) override { return note("uninstall"); }
    Result<void> Start(const base::Context&) override { return note("start"); }
    Result<void> Stop(const base::Context&) override { return note("stop"); }
    Result<void> Restart(const base::Context&) override { return note("restart"); }
    Result<State> Status(const base::Context&) override {
      (void)note("status");
      return r_.status;
    }

   private:
    Result<void> note(std::string action) {
      r_.calls.push_back({std::move(action), c_});
      if (r_.action_error) return *r_.action_error;
      return Ok();
    }
    RecordingRunner& r_;
    Config c_;
  };
};

const Spec kAgent{
    .Name = "quorvane-agent",
    .DisplayName = "Quorvane Agent",
    .Description = "Quorvane deployment agent: installs certificates on this system.",
};

class SpecTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  RecordingRunner runner_;
};

TEST(RunArgsTest, ConfigPathFollowsTheFlag) {
  EXPECT_THAT(RunArgs(""), ElementsAre("service", "run"));
  EXPECT_THAT(RunArgs("/etc/quorvane/agent.yaml"), ElementsAre("service", "run", "-config", "/etc/quorvane/agent.yaml"));
  EXPECT_THAT(RunArgs("C:\\Program Files\\Quorvane\\config \"x\".yaml"),
              ElementsAre("service", "run", "-config", "C:\\Program Files\\Quorvane\\config \"x\".yaml"));
}

#ifndef _WIN32
// POSIX paths: on Windows absolute() gives drive paths with backslashes.
TEST_F(SpecTest, InstallRegistersTheAbsolutePathAndItsFolder) {
  const auto cwd = std::filesystem::current_path();
  const struct {
    std::string_view name;
    std::string path;
    std::vector<std::string> args;
    std::string dir;
  } kCases[] = {
      {.name = "no path", .path = "", .args = {"service", "run"}, .dir = ""},
      {.name = "relative path",
       .path = "conf/agent.yaml",
       .args = {"service", "run", "-config", (cwd / "conf/agent.yaml").string()},
       .dir = (cwd / "conf").string()},
      {.name = "absolute path with blanks, quotes and umlauts",
       .path = "/srv/Qu\"orvane Dätä/agent.yaml",
       .args = {"service", "run", "-config", "/srv/Qu\"orvane Dätä/agent.yaml"},
       .dir = "/srv/Qu\"orvane Dätä"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_.calls.clear();
    ASSERT_TRUE(kAgent.Install(ctx_, c.path, runner_));
    ASSERT_EQ(runner_.calls.size(), 1u);
    const auto& call = runner_.calls[0];
    EXPECT_EQ(call.action, "install");
    EXPECT_EQ(call.config.Name, "quorvane-agent");
    EXPECT_EQ(call.config.DisplayName, "Quorvane Agent");
    EXPECT_EQ(call.config.Description, "Quorvane deployment agent: installs certificates on this system.");
    EXPECT_EQ(call.config.Arguments, c.args);
    EXPECT_EQ(call.config.WorkingDirectory, c.dir);
  }
}
#endif

#ifdef _WIN32
TEST_F(SpecTest, InstallKeepsAFolderNamedBeyondTheCodePage) {
  // Letters outside Windows' ANSI code page, given whole and relative.
  const std::string folder = "Zertifikate für Ωmega";
  const std::string cwd = base::UTF8Of(std::filesystem::current_path());
  const struct {
    std::string_view name;
    std::string path, want_path, want_dir;
  } kCases[] = {
      {.name = "absolute",
       .path = "C:\\" + folder + "\\agent.yaml",
       .want_path = "C:\\" + folder + "\\agent.yaml",
       .want_dir = "C:\\" + folder},
      {.name = "relative",
       .path = folder + "\\agent.yaml",
       .want_path = cwd + "\\" + folder + "\\agent.yaml",
       .want_dir = cwd + "\\" + folder},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_.calls.clear();
    ASSERT_TRUE(kAgent.Install(ctx_, c.path, runner_));
    ASSERT_EQ(runner_.calls.size(), 1u);
    EXPECT_EQ(runner_.calls[0].config.Arguments, (std::vector<std::string>{"service", "run", "-config", c.want_path}));
    EXPECT_EQ(runner_.calls[0].config.WorkingDirectory, c.want_dir);
  }
}
#endif

TEST_F(SpecTest, ControlActionsUseTheIdentityWithoutAPath) {
  ASSERT_TRUE(kAgent.Uninstall(ctx_, runner_));
  ASSERT_TRUE(kAgent.Start(ctx_, runner_));
  ASSERT_TRUE(kAgent.Stop(ctx_, runner_));
  ASSERT_TRUE(kAgent.Restart(ctx_, runner_));
  std::vector<std::string> actions;
  for (const auto& call : runner_.calls) {
    actions.push_back(call.action);
    EXPECT_THAT(call.config.Arguments, ElementsAre("service", "run"));
    EXPECT_EQ(call.config.WorkingDirectory, "");
  }
  EXPECT_THAT(actions, ElementsAre("uninstall", "start", "stop", "restart"));

  // The runner's errors come back unchanged.
  runner_.action_error = Error("service quorvane-agent is not installed").Tag(ErrNotInstalled);
  auto r = kAgent.Uninstall(ctx_, runner_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "service quorvane-agent is not installed");
  runner_.new_error = Error("no service manager");
  EXPECT_EQ(kAgent.Start(ctx_, runner_).error().Message(), "no service manager");
}

TEST_F(SpecTest, StatusTexts) {
  const struct {
    std::string_view name;
    Result<State> state;
    Result<std::string> want;
  } kCases[] = {
      {.name = "running", .state = State::Running, .want = std::string("running")},
      {.name = "stopped", .state = State::Stopped, .want = std::string("stopped")},
      {.name = "unknown", .state = State::Unknown, .want = std::string("unknown")},
      {.name = "not installed", .state = NotInstalled("quorvane-agent"), .want = std::string("not installed")},
      {.name = "other failure", .state = Error("access denied"), .want = Error("access denied")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    runner_.status = c.state;
    auto got = kAgent.Status(ctx_, runner_);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
  }
}

TEST_F(SpecTest, NewBuildsTheServiceWithoutAPath) {
  TestProgram program;
  auto service = kAgent.New(program, runner_);
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->Run(ctx_));
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0].action, "run");
  EXPECT_THAT(runner_.calls[0].config.Arguments, ElementsAre("service", "run"));
}

TEST(ServerSpecTest, IdentityAndPlatform) {
  EXPECT_EQ(ServerSpec().Name, "quorvane-server");
  EXPECT_EQ(ServerSpec().DisplayName, "Quorvane Server");
  EXPECT_EQ(ServerSpec().Description, "Quorvane certificate manager server.");
#ifdef _WIN32
  EXPECT_EQ(Platform(), "windows-service");
#else
  EXPECT_EQ(Platform(), "linux-systemd");
#endif
  RecordingRunner runner;
  EXPECT_EQ(Platform(runner), "recording");
}

}  // namespace
}  // namespace quorvane::svc
