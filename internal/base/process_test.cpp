#include "base/process.h"

#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <thread>

#include "base/file.h"
#include "base/wait_testing.h"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

Result<CommandResult> RunShell(std::vector<std::string> args, std::chrono::nanoseconds timeout = 0s) {
  Command cmd;
  cmd.Args = std::move(args);
  cmd.Timeout = timeout;
  return RunCommand(Context::Background(), cmd);
}

TEST(ProcessTest, MergesOutputAndReportsExit) {
  auto r = RunShell({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Output, "out\nerr\n");
}

TEST(ProcessTest, StderrToNullKeepsStandardOutputOnly) {
  Command cmd;
  cmd.Args = {"sh", "-c", "echo out; echo err >&2; echo more"};
  cmd.StderrToNull = true;
  auto r = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "out\nmore\n");
}

TEST(ProcessTest, StdinAndEnvironment) {
  Command cmd;
  cmd.Args = {"sh", "-c", "read line; echo \"$line/$QV_VALUE/${HOME:-nohome}\""};
  cmd.Env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"QV_VALUE", "a b"}};
  cmd.Stdin = "hello\n";
  auto r = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().Message();
  // Only the given environment reaches the child.
  EXPECT_EQ(r->Output, "hello/a b/nohome\n");
}

TEST(ProcessTest, DefaultEnvironmentCarriesNoSecrets) {
  ::setenv("QV_TEST_SECRET", "s3cret", 1);
  auto r = RunShell({"sh", "-c", "echo \"[${QV_TEST_SECRET}]\""});
  ::unsetenv("QV_TEST_SECRET");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "[]\n");
}

TEST(ProcessTest, WorkingFolder) {
  auto dir = TempDir::Make().value();
  Command cmd;
  cmd.Args = {"pwd"};
  cmd.Dir = dir.Path();
  auto r = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, std::filesystem::canonical(dir.Path()).string() + "\n");
}

TEST(ProcessTest, NotFound) {
  auto r = RunShell({"quorvane-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCommandNotFound));
}

TEST(ProcessTest, TimeoutKillsWholeGroup) {
  auto dir = TempDir::Make().value();
  auto pidfile = dir.Path() / "grandchild.pid";
  // The child starts a grandchild that would outlive a plain kill of the child.
  // A loaded machine may not reach the grandchild's start within the limit:
  // then the run is repeated with a longer one.
  Result<std::string> pid_text;
  for (auto limit : {300ms, 1000ms, 5000ms, 20000ms}) {
    auto r = RunShell({"sh", "-c", "sleep 300 & echo $! > " + pidfile.string() + "; wait"}, limit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCommandTimeout));
    pid_text = ReadFile(pidfile);
    if (pid_text && !pid_text->empty()) break;
  }
  ASSERT_TRUE(pid_text && !pid_text->empty()) << "the grandchild never started";
  pid_t grandchild = std::stoi(*pid_text);
  // The grandchild is gone (or a zombie waiting for its reaper).
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
        return !stat || stat->find(") Z") != std::string::npos;
      },
      "the grandchild is gone"));
}

TEST(ProcessTest, TimeoutHoldsAfterTheChildClosesItsOutput) {
  const struct {
    std::string_view name;
    std::string script;
  } kCases[] = {
      {.name = "output closed, child sleeps", .script = "exec >/dev/null 2>&1; sleep 30"},
      {.name = "output handed to a grandchild that sleeps", .script = "sleep 300 & exit 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = RunShell({"sh", "-c", c.script}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCommandTimeout)) << r.error().Message();
  }
}

TEST(ProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  auto dir = TempDir::Make().value();
  auto path = dir.Path() / "open.txt";
  // Opened without close-on-exec, as a careless library would.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 3);
  auto r = RunShell({"sh", "-c", "for f in 0 1 2 " + std::to_string(fd) +
                                     "; do if [ -e /proc/$$/fd/$f ]; then echo \"$f open\"; fi; done"});
  ::close(fd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "0 open\n1 open\n2 open\n");
}

TEST(ProcessTest, CancelKillsChild) {
  auto dir = TempDir::Make().value();
  auto started = dir.Path() / "started";
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels once the child runs, so the kill is of a running child.
  std::thread t([&, c = cancel] {
    EXPECT_TRUE(testing::Eventually([&] { return std::filesystem::exists(started); }, "the child has started"));
    c();
  });
  Command cmd;
  cmd.Args = {"sh", "-c", ": > " + started.string() + "; exec sleep 300"};
  auto r = RunCommand(ctx, cmd);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST(ProcessTest, OutputCap) {
  Command cmd;
  cmd.Args = {"sh", "-c", "head -c 100000 /dev/zero"};
  cmd.MaxOutput = 1000;
  auto r = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output.size(), 1000u);
  EXPECT_TRUE(r->OutputTruncated);
}

}  // namespace
}  // namespace quorvane::base
