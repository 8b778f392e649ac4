#include "base/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <windows.h>

#include "base/file.h"
#include "base/wait_testing.h"

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

// The child program built beside this test (child_win_testing.cpp).
std::string Child() { return QV_BASE_CHILD; }

Result<CommandResult> RunChild(std::vector<std::string> args, std::chrono::nanoseconds timeout = 0s) {
  Command cmd;
  cmd.Args = {Child()};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Timeout = timeout;
  return RunCommand(Context::Background(), cmd);
}

bool ProcessGone(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

TEST(ProcessWinTest, ArgumentsArriveAsGiven) {
  // Each row is one argument that a naive join of the command line would split or change.
  const struct {
    std::string_view name;
    std::string arg;
  } kCases[] = {
      {.name = "blanks", .arg = "two words"},
      {.name = "quotes", .arg = "say \"hi\""},
      {.name = "empty", .arg = ""},
      {.name = "trailing backslash in blanks", .arg = "C:\\Program Files\\"},
      {.name = "backslashes before a quote", .arg = "a\\\\\"b"},
      {.name = "plain backslashes", .arg = "C:\\dir\\file"},
      {.name = "non-ASCII", .arg = "Zertifikat für Größe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = RunChild({"args", c.arg, "end"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ExitCode, 0);
    EXPECT_EQ(r->Output, "[" + c.arg + "]\n[end]\n");
  }
}

TEST(ProcessWinTest, ExitCodeStdinAndWorkingFolder) {
  auto r = RunChild({"exit", "7"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 7);

  // A child that never reads its input still ends the run.
  Command unread;
  unread.Args = {Child(), "exit", "3"};
  unread.Stdin = std::string(1 << 20, 'u');
  auto u = RunCommand(Context::Background(), unread);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->ExitCode, 3);

  Command cmd;
  cmd.Args = {Child(), "stdin"};
  cmd.Stdin = std::string(200000, 'i');
  auto in = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->Output, cmd.Stdin);

  auto dir = TempDir::Make().value();
  Command pwd;
  pwd.Args = {Child(), "pwd"};
  pwd.Dir = dir.Path();
  auto p = RunCommand(Context::Background(), pwd);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(std::filesystem::equivalent(std::filesystem::path(p->Output.substr(0, p->Output.size() - 1)), dir.Path()),
            true);
}

TEST(ProcessWinTest, EnvironmentIsOnlyWhatIsGiven) {
  ::SetEnvironmentVariableW(L"QV_TEST_SECRET", L"s3cret");
  auto r = RunChild({"env", "QV_TEST_SECRET"});
  ::SetEnvironmentVariableW(L"QV_TEST_SECRET", nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output, "[]\n");

  Command cmd;
  cmd.Args = {Child(), "env", "QV_VALUE"};
  cmd.Env = std::map<std::string, std::string>{{"QV_VALUE", "wert ä"}};
  auto given = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(given) << given.error().Message();
  EXPECT_EQ(given->Output, "[wert ä]\n");

  cmd.Env = std::map<std::string, std::string>{{"BAD=NAME", "x"}};
  EXPECT_FALSE(RunCommand(Context::Background(), cmd));
}

TEST(ProcessWinTest, BadCommands) {
  auto missing = RunChild({});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->ExitCode, 2);
  auto r = RunCommand(Context::Background(), Command{.Args = {"quorvane-no-such-program"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCommandNotFound));
  EXPECT_FALSE(RunCommand(Context::Background(), Command{}));
  EXPECT_FALSE(RunChild({"args", std::string("a\0b", 3)}));
  EXPECT_FALSE(RunChild({"args", "\xff\xfe"}));
}

TEST(ProcessWinTest, TimeoutEndsTheWholeTree) {
  auto dir = TempDir::Make().value();
  auto pidfile = dir.Path() / "grandchild.pid";
  // A loaded machine may not reach the grandchild's start within the limit:
  // then the run is repeated with a longer one.
  Result<std::string> pid_text;
  for (auto limit : {1000ms, 5000ms, 20000ms}) {
    auto r = RunChild({"tree", pidfile.string()}, limit);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCommandTimeout)) << r.error().Message();
    pid_text = ReadFile(pidfile);
    if (pid_text && !pid_text->empty()) break;
  }
  ASSERT_TRUE(pid_text && !pid_text->empty()) << "the grandchild never started";
  const auto grandchild = static_cast<DWORD>(std::stoul(*pid_text));
  EXPECT_TRUE(testing::Eventually([&] { return ProcessGone(grandchild); }, "the grandchild is gone"));
}

TEST(ProcessWinTest, CancelEndsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  Command cmd;
  cmd.Args = {Child(), "sleep"};
  auto r = RunCommand(ctx, cmd);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
}

TEST(ProcessWinTest, StandardErrorMergedOrLeftOut) {
  const struct {
    std::string_view name;
    bool to_null;
    std::string want;
  } kCases[] = {
      {.name = "merged", .to_null = false, .want = "[out]\n[err]\n"},
      {.name = "left out", .to_null = true, .want = "[out]\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Command cmd;
    cmd.Args = {Child(), "streams"};
    cmd.StderrToNull = c.to_null;
    auto r = RunCommand(Context::Background(), cmd);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Output, c.want);
  }
}

TEST(ProcessWinTest, OutputCap) {
  Command cmd;
  cmd.Args = {Child(), "spam", "100000"};
  cmd.MaxOutput = 1000;
  auto r = RunCommand(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Output.size(), 1000u);
  EXPECT_TRUE(r->OutputTruncated);
}

}  // namespace
}  // namespace quorvane::base
