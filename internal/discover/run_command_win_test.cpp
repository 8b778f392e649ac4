// Program runs of the scan on Windows itself (under wine): the program found
// over the search path with the host's program extensions, standard output
// only, a non-zero exit with its output, and the whole tree ended at the
// limit or when the context ends.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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

// A test root whose C:\Tools holds the base package's child program as
// probe.exe.
class RunCommandWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Folder("/C/Tools");
    std::filesystem::copy_file(QV_DISCOVER_CHILD, root_.Host("/C/Tools/probe.exe"));
  }
  env Env(std::string pathext = "") const {
    HostAccess host;
    host.root = root_.Root();
    host.goos = "windows";
    host.path = "C:\\Tools";
    host.pathext = std::move(pathext);
    return newEnv(host);
  }

  TestRoot root_;
};

bool ProcessGone(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

TEST_F(RunCommandWinTest, Outcomes) {
  const struct {
    std::string_view name, program, pathext;
    std::vector<std::string> args;
    std::string out, err;
  } kCases[] = {
      {.name = "standard output only", .program = "probe", .args = {"streams"}, .out = "[out]\n"},
      {.name = "a non-zero exit keeps its output", .program = "probe", .args = {"streams", "3"}, .out = "[out]\n",
       .err = "exit status 3"},
      {.name = "a name with its extension", .program = "probe.exe", .args = {"streams"}, .out = "[out]\n"},
      {.name = "the host's own extensions", .program = "probe", .pathext = ".COM;.EXE", .args = {"streams"},
       .out = "[out]\n"},
      {.name = "an extension the host does not run", .program = "probe", .pathext = ".BAT;.CMD",
       .args = {"streams"}, .err = "command not available"},
      {.name = "missing", .program = "nope", .args = {}, .err = "command not available"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env e = Env(std::string(c.pathext));
    RunOutput got = runCommand(base::Context::Background(), e, std::string(c.program), c.args);
    EXPECT_EQ(got.Output, c.out);
    EXPECT_EQ(got.Err ? got.Err->Message() : "", c.err);
  }
}

// The grandchild a run of "probe tree FILE" started, once FILE names it.
std::optional<DWORD> GrandchildOf(const std::string& pidfile) {
  auto text = base::ReadFile(pidfile);
  if (!text || text->empty()) return std::nullopt;
  return static_cast<DWORD>(std::stoul(*text));
}

TEST_F(RunCommandWinTest, TheLimitEndsTheWholeTree) {
  const std::string pidfile = root_.Host("/limit.pid");
  // A loaded machine may not reach the grandchild's start within the limit:
  // then the run is repeated with a longer one.
  for (auto limit : {500ms, 5000ms, 20000ms}) {
    env e = Env();
    e.commandLimit = limit;
    RunOutput got = runCommand(base::Context::Background(), e, "probe", {"tree", pidfile});
    ASSERT_TRUE(got.Err);
    EXPECT_TRUE(got.Err->Is(base::ErrCommandTimeout)) << got.Err->Message();
    if (GrandchildOf(pidfile)) break;
  }
  auto grandchild = GrandchildOf(pidfile);
  ASSERT_TRUE(grandchild) << "the grandchild never started";
  EXPECT_TRUE(base::testing::Eventually([&] { return ProcessGone(*grandchild); }, "the grandchild is gone"));
}

TEST_F(RunCommandWinTest, TheEndOfTheScanEndsTheWholeTree) {
  const std::string pidfile = root_.Host("/cancel.pid");
  env e = Env();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled once the grandchild has written its pid, so the tree is whole.
  std::thread canceller([&pidfile, cancel = cancel] {
    (void)base::testing::Eventually([&] { return GrandchildOf(pidfile).has_value(); }, "the grandchild started");
    cancel();
  });
  RunOutput got = runCommand(ctx, e, "probe", {"tree", pidfile});
  canceller.join();
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->Is(base::ErrCanceled)) << got.Err->Message();
  auto grandchild = GrandchildOf(pidfile);
  ASSERT_TRUE(grandchild) << "the grandchild never started";
  EXPECT_TRUE(base::testing::Eventually([&] { return ProcessGone(*grandchild); }, "the grandchild is gone"));
}

}  // namespace
}  // namespace quorvane::discover
