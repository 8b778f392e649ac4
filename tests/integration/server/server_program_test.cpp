// The server program's command line and start-up, run as its own process
// in a working folder of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/wait_testing.h"
#include "server_program.h"
#include "version/version.h"

namespace quorvane::servertest {
namespace {

namespace fs = std::filesystem;

class ServerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("server-program");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  const fs::path& Dir() const { return dir_->Path(); }
  Outcome RunIn(std::vector<std::string> args, bool as_nobody = false) {
    auto o = RunProgram({.Args = std::move(args), .Dir = Dir(), .AsNobody = as_nobody});
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : Outcome{};
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs the program in a network namespace of its own, where it may listen
  // on its default addresses, until it listens; then stops it with SIGTERM.
  Outcome RunUntilListening(std::vector<std::string> args) {
    std::vector<std::string> wrapped = {"-n", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                        ServerProgram()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    auto running = Running::Start({.Args = wrapped, .Dir = Dir(), .Program = "/usr/bin/unshare"});
    EXPECT_TRUE(running) << running.error().Message();
    if (!running) return {};
    bool listening = base::testing::Eventually(
        [&] {
          std::string err = running->Err();
          return err.find("msg=\"http server listening\"") != std::string::npos ||
                 err.find("error: ") != std::string::npos;
        },
        "the server listens or fails");
    if (listening) ::kill(running->Pid(), SIGTERM);
    auto o = running->Wait();
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : Outcome{};
  }

  std::optional<base::TempDir> dir_;
};

bool CanMakeNetworkNamespaces() { return ::geteuid() == 0 && fs::exists("/usr/bin/unshare") && fs::exists("/usr/sbin/ip"); }

TEST_F(ServerProgramTest, WordsAndTheirExitStatus) {
  const std::string version_line = "quorvane-server " + version::Info() + "\n";
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    int exit_code;
    std::string out_start, err_start, err_end;
  } kCases[] = {
      {.name = "help", .args = {"help"}, .exit_code = 0, .out_start = "quorvane-server - certificate manager server\n"},
      {.name = "version", .args = {"version"}, .exit_code = 0, .out_start = version_line},
      {.name = "-version", .args = {"-version"}, .exit_code = 0, .out_start = version_line},
      {.name = "-h",
       .args = {"-h"},
       .exit_code = 1,
       .err_start = "Usage of quorvane-server:\n",
       .err_end = "exit\nerror: flag: help requested\n"},
      {.name = "-v",
       .args = {"-v"},
       .exit_code = 1,
       .err_start = "flag provided but not defined: -v\nUsage of quorvane-server:\n",
       .err_end = "error: flag provided but not defined: -v\n"},
      {.name = "obtain -h", .args = {"obtain", "-h"}, .exit_code = 0, .err_start = "quorvane-server obtain - "},
      {.name = "renew without domain",
       .args = {"renew"},
       .exit_code = 1,
       .err_start = "error: at least one -domain is required\n"},
      {.name = "obtain with domain of commas only",
       .args = {"obtain", "-domain", ",,", "-email", "a@example.test", "-out", "certs"},
       .exit_code = 1,
       .err_start = "error: at least one -domain is required\n"},
      {.name = "obtain timeout without unit",
       .args = {"obtain", "-timeout", "5"},
       .exit_code = 1,
       .err_start = "invalid value \"5\" for flag -timeout: missing unit in duration \"5\"\n",
       .err_end = "error: invalid value \"5\" for flag -timeout: missing unit in duration \"5\"\n"},
  };
  // A configuration that cannot be read proves that none of these reads it.
  ASSERT_TRUE(base::WriteFileAtomic(Dir() / "config.yaml", "server: [broken\n", base::FileMode::OwnerOnly));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunIn(c.args);
    EXPECT_EQ(o.ExitCode, c.exit_code) << o.Err;
    EXPECT_TRUE(o.Out.starts_with(c.out_start)) << o.Out;
    if (c.out_start.empty()) {
      EXPECT_EQ(o.Out, "");
    }
    EXPECT_TRUE(o.Err.starts_with(c.err_start)) << o.Err;
    EXPECT_TRUE(o.Err.ends_with(c.err_end)) << o.Err;
    if (c.err_start.empty()) {
      EXPECT_EQ(o.Err, "");
    }
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(*base::ReadFile(Dir() / "config.yaml"), "server: [broken\n");
}

TEST_F(ServerProgramTest, FirstRunInAnEmptyFolder) {
  if (!CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for a network namespace";
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Help"}}) {
    SCOPED_TRACE(args.empty() ? "no words" : args[0]);
    for (const auto& name : Entries()) fs::remove_all(Dir() / name);
    Outcome o = RunUntilListening(args);
    EXPECT_EQ(o.ExitCode, 0) << o.Err;
    EXPECT_EQ(Entries(), (std::vector<std::string>{"config.yaml", "data", "quorvane.db"}));
    auto text = base::ReadFile(Dir() / "config.yaml");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("server:\n")) << *text;
    EXPECT_NE(text->find("  http_addr: \"127.0.0.1:443\"\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("  master_key: \""), std::string::npos) << *text;
    EXPECT_NE(o.Err.find("msg=\"starting quorvane-server\""), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("level=WARN msg=\"generated a new master key"), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("msg=\"http server listening\" addr=127.0.0.1:443"), std::string::npos) << o.Err;
    EXPECT_NE(o.Err.find("msg=\"quorvane-server stopped\""), std::string::npos) << o.Err;
    EXPECT_EQ(o.Out, "");
  }
}

TEST_F(ServerProgramTest, TerminalRunsLogOnStandardOutput) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script (bsdutils) is missing";
  const struct {
    std::string_view name;
    std::string redirect;  // of the program inside the terminal
    std::string flags;
    bool on_terminal;
  } kCases[] = {
      {.name = "terminal", .on_terminal = true},
      {.name = "no-tui", .flags = " -no-tui", .on_terminal = false},
      {.name = "service", .flags = " --service", .on_terminal = false},
      {.name = "input redirected", .redirect = " </dev/null", .on_terminal = false},
  };
  // A main address that is taken ends each run right after its start-up lines.
  TakenPort taken;
  ASSERT_GT(taken.Port(), 0);
  const std::map<std::string, std::string> env = {
      {"QUORVANE_HTTP_ADDR", "127.0.0.1:" + std::to_string(taken.Port())},
      {"QUORVANE_AGENT_LISTEN_ADDR", "127.0.0.1:" + std::to_string(taken.Port())}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(Dir() / "err.txt");
    // script gives the program a terminal for its input and output; its
    // errors go to a file.
    std::string command = ServerProgram() + c.flags + c.redirect + " 2>" + (Dir() / "err.txt").string();
    auto o = RunProgram({.Args = {"-qec", command, "/dev/null"}, .Env = env, .Dir = Dir(), .Program = "/usr/bin/script"});
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->ExitCode, 1) << o->Out << o->Err;
    auto err = base::ReadFile(Dir() / "err.txt");
    ASSERT_TRUE(err);
    EXPECT_EQ(o->Out.find("starting quorvane-server") != std::string::npos, c.on_terminal) << o->Out;
    EXPECT_EQ(err->find("starting quorvane-server") != std::string::npos, !c.on_terminal) << *err;
  }
}

TEST_F(ServerProgramTest, ExistingInstallationKeepsItsAddress) {
  if (!CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root, unshare and ip for a network namespace";
  ASSERT_TRUE(base::WriteFileAtomic(Dir() / "quorvane.db", "", base::FileMode::OwnerOnly));
  Outcome o = RunUntilListening({"-no-tui"});
  EXPECT_EQ(o.ExitCode, 0) << o.Err;
  EXPECT_NE(o.Err.find("msg=\"http server listening\" addr=:8080"), std::string::npos) << o.Err;
  EXPECT_NE(o.Err.find("server.http_addr is not set; keeping the former default of existing installations"),
            std::string::npos)
      << o.Err;
  EXPECT_NE(o.Err.find("addr=:8080"), std::string::npos) << o.Err;
  auto text = base::ReadFile(Dir() / "config.yaml");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("http_addr"), std::string::npos) << *text;
}

TEST_F(ServerProgramTest, BadStartsLeaveNoHalfWrittenFile) {
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
  // The account that runs the program can enter the folder and write nothing in it.
  fs::permissions(Dir(), fs::perms(::geteuid() == 0 ? 0755 : 0555));
  const struct {
    std::string_view name;
    std::string config;  // empty: none
    unsigned mode;
    std::string error_start;
  } kCases[] = {
      {.name = "unwritable working folder", .error_start = "error: persist generated master key to \"config.yaml\": "},
      {.name = "unreadable config.yaml",
       .config = "server:\n  http_addr: \":1\"\n",
       .mode = 0600,
       .error_start = "error: read config \"config.yaml\": "},
      {.name = "invalid config.yaml",
       .config = "server:\n  http_addr: [\n",
       .mode = 0644,
       .error_start = "error: parse config \"config.yaml\": "},
      {.name = "invalid value in config.yaml",
       .config = "agent:\n  max_parallel: many\n",
       .mode = 0644,
       .error_start = "error: parse config \"config.yaml\": "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::permissions(Dir(), fs::perms(0755));
    for (const auto& name : Entries()) fs::remove_all(Dir() / name);
    if (!c.config.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(Dir() / "config.yaml", c.config, base::FileMode::OwnerOnly));
      fs::permissions(Dir() / "config.yaml", fs::perms(c.mode));
    }
    if (::geteuid() != 0) fs::permissions(Dir(), fs::perms(0555));
    Outcome o = RunIn({}, /*as_nobody=*/true);
    EXPECT_EQ(o.ExitCode, 1) << o.Err;
    // The error is the last line; start-up logs come only once the configuration has loaded.
    std::string_view err = o.Err;
    err.remove_suffix(err.ends_with('\n') ? 1 : 0);
    std::string_view last_line = err.substr(err.rfind('\n') == std::string_view::npos ? 0 : err.rfind('\n') + 1);
    EXPECT_TRUE(last_line.starts_with(c.error_start)) << o.Err;
    EXPECT_EQ(std::count(o.Err.begin(), o.Err.end(), '\n') == 1, !c.config.empty()) << o.Err;
    std::vector<std::string> want;
    if (!c.config.empty()) want.push_back("config.yaml");
    EXPECT_EQ(Entries(), want);
    if (!c.config.empty()) {
      EXPECT_EQ(*base::ReadFile(Dir() / "config.yaml"), c.config);
    }
  }
  fs::permissions(Dir(), fs::perms(0700));
}

TEST_F(ServerProgramTest, RollbackNeverRestoresAnUncheckedBackup) {
  // A copy of the program with a backup beside it, as a self-update would leave it.
  const fs::path program = Dir() / "quorvane-server";
  fs::copy_file(ServerProgram(), program);
  Outcome none = *RunProgram({.Args = {"rollback"}, .Dir = Dir(), .Program = program.string()});
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_EQ(none.Err, "error: rollback: no backup to roll back to\n");
  // Anyone in the group could have put this one there.
  ASSERT_TRUE(base::WriteFileAtomic(Dir() / "quorvane-server.bak", "#!/bin/sh\necho old\n", base::FileMode::Executable));
  fs::permissions(Dir() / "quorvane-server.bak", fs::perms(0775));
  Outcome refused = *RunProgram({.Args = {"rollback"}, .Dir = Dir(), .Program = program.string()});
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(refused.Err, "error: rollback: the backup is not restored: " + (Dir() / "quorvane-server.bak").string() +
                             ": not trusted: the group root (0) may write it\n");
  EXPECT_EQ(refused.Out, "");
  EXPECT_EQ(*base::ReadFile(Dir() / "quorvane-server.bak"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(fs::file_size(program), fs::file_size(ServerProgram()));
}

}  // namespace
}  // namespace quorvane::servertest
