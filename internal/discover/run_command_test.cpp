// Program runs of the scan: the search path under the root, the trust check
// before the start, the limit, the output cap, standard error left out, and
// no process left behind.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/wait_testing.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"

namespace quorvane::discover {
namespace {

using namespace std::chrono_literals;
using testing::TestRoot;

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Folder("/opt/bin");
    root_.Folder("/opt/open", 0777);
    root_.Folder("/var/run");
    e_ = root_.Env();
    e_.searchPath = "/opt/bin:/opt/open";
  }
  void Script(std::string_view path, std::string_view body, uid_t uid = 0) {
    root_.File(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755, uid, 0);
  }
  std::string Marker() const { return root_.Host("/var/run/ran"); }

  TestRoot root_;
  env e_;
};

TEST_F(RunCommandTest, Outcomes) {
  Script("/opt/bin/hello", "echo out; echo err >&2; echo \"[$QV_SECRET]\"");
  Script("/opt/bin/fails", "echo partial; exit 3");
  Script("/opt/bin/theirs", "touch " + Marker(), 1000);
  Script("/opt/open/anyones", "touch " + Marker());
  Script("/opt/bin/big", "head -c 5000000 /dev/zero");
  Script("/opt/bin/huge", "head -c 104857600 /dev/zero");
  ::setenv("QV_SECRET", "s3cret", 1);
  const struct {
    std::string_view name, program;
    std::string out;
    std::string err;  // empty: none
    std::size_t size = 0;  // checked instead of out when set
  } kCases[] = {
      {.name = "standard output only, minimal environment", .program = "hello", .out = "out\n[]\n"},
      {.name = "a non-zero exit keeps its output", .program = "fails", .out = "partial\n", .err = "exit status 3"},
      {.name = "missing", .program = "nope", .out = "", .err = "command not available"},
      {.name = "owned by an ordinary user", .program = "theirs", .out = "", .err = "command not available"},
      {.name = "in a folder every user can write", .program = "anyones", .out = "", .err = "command not available"},
      {.name = "by path", .program = "/opt/bin/hello", .out = "out\n[]\n"},
      {.name = "cut at 4 MiB", .program = "big", .size = kMaxReadBytes},
      {.name = "100 MiB of output is read and dropped", .program = "huge", .size = kMaxReadBytes},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunOutput got = runCommand(base::Context::Background(), e_, std::string(c.program), {});
    if (c.size != 0) {
      EXPECT_EQ(got.Output.size(), c.size);
    } else {
      EXPECT_EQ(got.Output, c.out);
    }
    EXPECT_EQ(got.Err ? got.Err->Message() : "", c.err);
  }
  ::unsetenv("QV_SECRET");
  EXPECT_FALSE(std::filesystem::exists(Marker())) << "an untrusted program ran";
}

// A bare name on a Windows host: tried with the host's program extensions
// in their order, folder by folder; a data file is never run.
TEST(RunCommandWindowsTest, BareNamesTakeTheProgramExtensions) {
  TestRoot root;
  auto program = [&](std::string_view path, std::string_view says) {
    root.File(path, "#!/bin/sh\necho " + std::string(says) + "\n", 0755);
  };
  program("/C/Tools/both.BAT", "bat");
  program("/C/Tools/both.EXE", "exe");
  program("/C/Tools/first.CMD", "tools");
  program("/C/Other/first.EXE", "other");
  program("/C/Tools/notes.txt", "data");
  program("/C/Tools/bare", "bare");
  program("/C/Tools/tool.exe", "tool");
  program("/C/Tools/only.PS1", "ps1");
  const struct {
    std::string_view name, program, pathext, out;
  } kCases[] = {
      {.name = "the extensions' order within a folder", .program = "both", .out = "exe\n"},
      {.name = "an earlier folder before a better extension", .program = "first", .out = "tools\n"},
      {.name = "a name with its extension as it is, any letter case", .program = "tool.exe", .out = "tool\n"},
      {.name = "an extension that is none of them", .program = "notes.txt", .out = ""},
      {.name = "a file without extension", .program = "bare", .out = ""},
      {.name = "the host's own list", .program = "only", .pathext = ".PS1", .out = "ps1\n"},
      {.name = "the host's own list, blanks and empty entries aside", .program = "both", .pathext = " ; .BAT;",
       .out = "bat\n"},
      {.name = "not in the default list", .program = "only", .out = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HostAccess host;
    host.root = root.Root();
    host.goos = "windows";
    host.path = "C:\\Tools;relative;C:\\Other";
    host.pathext = c.pathext;
    env e = newEnv(host);
    RunOutput got = runCommand(base::Context::Background(), e, std::string(c.program), {});
    EXPECT_EQ(got.Output, c.out);
    EXPECT_EQ(got.Err ? got.Err->Message() : "", c.out.empty() ? "command not available" : "");
  }
}

TEST_F(RunCommandTest, TheLimitEndsAProgramThatNeverExits) {
  Script("/opt/bin/forever", "exec sleep 1000");
  e_.commandLimit = 200ms;
  RunOutput got = runCommand(base::Context::Background(), e_, "forever", {});
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->Is(base::ErrCommandTimeout)) << got.Err->Message();
}

TEST_F(RunCommandTest, NoProcessIsLeftWhenTheContextEnds) {
  const std::string pid_file = root_.Host("/var/run/pid");
  Script("/opt/bin/waits", "sleep 1000 & echo $! > " + pid_file + "; wait");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  RunOutput got;
  std::thread run([&, ctx] { got = runCommand(ctx, e_, "waits", {}); });
  std::string pid_text;
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        pid_text = base::ReadFile(pid_file).value_or("");
        return pid_text.ends_with("\n");
      },
      "the program wrote its child's pid"));
  cancel();
  run.join();
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->Is(base::ErrCanceled)) << got.Err->Message();
  const pid_t child = static_cast<pid_t>(std::stol(pid_text));
  // The child was reparented when its shell died; it is gone once it is
  // reaped by init, so wait for that rather than for a time.
  EXPECT_TRUE(base::testing::Eventually([&] { return ::kill(child, 0) != 0 && errno == ESRCH; },
                                        "the program's child is gone"));
}

TEST_F(RunCommandTest, TheEnvironmentRunsThroughItsRunner) {
  Script("/opt/bin/hello", "echo hi");
  EXPECT_EQ(e_.run(base::Context::Background(), "hello", {}).Output, "hi\n");
  e_.runner = [](const base::Context&, const std::string& program, const std::vector<std::string>& args) {
    return RunOutput{program + " " + args.at(0), std::nullopt};
  };
  EXPECT_EQ(e_.run(base::Context::Background(), "hello", {"x"}).Output, "hello x");
}

}  // namespace
}  // namespace quorvane::discover
