#include "deploy/shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

const base::Context kBackground = base::Context::Background();

TEST(RunShellTest, ShellsAndTheirRefusals) {
  const struct {
    std::string_view name, shell;
    bool ok;
  } kCases[] = {
      {.name = "default", .shell = "", .ok = true},
      {.name = "sh", .shell = "sh", .ok = true},
      {.name = "bash", .shell = "bash", .ok = true},
      {.name = "zsh", .shell = "zsh", .ok = false},
      {.name = "Bash", .shell = "Bash", .ok = false},
      {.name = "quote in name", .shell = "b\"ash", .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ShellResult r = runShell(kBackground, c.shell, "echo out; echo err >&2", {});
    if (c.ok) {
      EXPECT_FALSE(r.Failure) << r.Failure->Message();
      EXPECT_EQ(r.Output, "out\nerr\n");
    } else {
      ASSERT_TRUE(r.Failure);
      EXPECT_EQ(KeyOf(*r.Failure), "err.deploy.unsupported_shell");
      EXPECT_EQ(ArgsOf(*r.Failure), std::vector<std::string>{base::Quote(c.shell)});
    }
  }
}

TEST(RunShellTest, FailureKeepsTheOutput) {
  ShellResult r = runShell(kBackground, "", "echo broken; exit 3", {});
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Message(), "exit status 3");
  EXPECT_EQ(r.Output, "broken\n");
  ShellResult missing = runShell(kBackground, "ps", "Get-Date", {});
  EXPECT_TRUE(missing.Failure);  // no PowerShell on this system
}

TEST(RunShellTest, EnvironmentHidesOurSecrets) {
  ::setenv("QUORVANE_MASTER_KEY", "master-secret", 1);
  ::setenv("HTTPS_PROXY", "http://user:proxy-secret@127.0.0.1:3128", 1);
  ::setenv("DEPLOY_TEST_KEEP", "kept", 1);
  ShellResult r = runShell(kBackground, "", "env", {"QUORVANE_DOMAIN=example.com", "DEPLOY_TEST_KEEP=replaced"});
  ::unsetenv("QUORVANE_MASTER_KEY");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("DEPLOY_TEST_KEEP");
  ASSERT_FALSE(r.Failure) << r.Failure->Message();
  EXPECT_EQ(r.Output.find("master-secret"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("proxy-secret"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("QUORVANE_DOMAIN=example.com\n"), std::string::npos);
  EXPECT_NE(r.Output.find("DEPLOY_TEST_KEEP=replaced\n"), std::string::npos);
  EXPECT_NE(r.Output.find("PATH="), std::string::npos);
}

TEST(NameGuardTest, Names) {
  const struct {
    std::string_view name;
    std::string value;
    bool ok;
  } kCases[] = {
      {.name = "host name", .value = "www.example-1.com", .ok = true},
      {.name = "wildcard", .value = "*.example.com", .ok = true},
      {.name = "unicode form", .value = "bücher.straße.de", .ok = true},
      {.name = "combining mark", .value = "cafe\xcc\x81.fr", .ok = true},
      {.name = "usual common name", .value = "Mail Server, Inc.: ops@example.com_1", .ok = true},
      {.name = "empty", .value = "", .ok = true},
      {.name = "leading dash", .value = "-rf", .ok = false},
      {.name = "semicolon", .value = "a.com;reboot", .ok = false},
      {.name = "slash", .value = "a/b", .ok = false},
      {.name = "single quote", .value = "a'b", .ok = false},
      {.name = "double quote", .value = "a\"b", .ok = false},
      {.name = "newline", .value = "a\nb", .ok = false},
      {.name = "dollar", .value = "$(id)", .ok = false},
      {.name = "invalid utf-8", .value = "a\xff", .ok = false},
      {.name = "253 characters", .value = std::string(253, 'a'), .ok = true},
      {.name = "254 characters", .value = std::string(254, 'a'), .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = checkCommandName(c.value);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(KeyOf(r.error()), "err.deploy.name_chars");
    }
  }
  auto long_name = checkCommandName(std::string(300, 'b'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(ArgsOf(long_name.error()), std::vector<std::string>{"\"" + std::string(80, 'b') + "...\""});
  EXPECT_TRUE(checkCommandEnv({"OTHER=a;b", "QUORVANE_DOMAIN=ok.example"}));
  EXPECT_FALSE(checkCommandEnv({"QUORVANE_DOMAIN=ok.example", "QUORVANE_DOMAIN=-bad"}));
}

TEST(PowerShellTest, EscapeAndReloadForms) {
  EXPECT_EQ(psEscape("it's Bob's"), "it''s Bob''s");
  EXPECT_EQ(psEscape("\u2018a\u2019b\u201Ac\u201Bd"), "\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd");
  EXPECT_EQ(psEscape("plain \"double\" text"), "plain \"double\" text");
  const struct {
    std::string_view name, command, want;
  } kCases[] = {
      {.name = "quoted folder with trailing backslash",
       .command = R"(Set-Location 'C:\nginx\'; .\nginx.exe -s reload)",
       .want = R"(& 'C:\nginx\nginx.exe' -p 'C:\nginx' -s reload)"},
      {.name = "bare folder, other case", .command = R"(  set-location C:\web\nginx ;.\NGINX.EXE -S RELOAD )",
       .want = R"(& 'C:\web\nginx\nginx.exe' -p 'C:\web\nginx' -s reload)"},
      {.name = "apostrophe in folder", .command = R"(Set-Location 'C:\Bob's\nginx'; .\nginx.exe -s reload)",
       .want = R"(Set-Location 'C:\Bob's\nginx'; .\nginx.exe -s reload)"},
      {.name = "other command", .command = "nginx -s reload", .want = "nginx -s reload"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeReload(c.command), c.want);
  }
  EXPECT_EQ(NginxWindowsReload(R"(C:\it's)"), R"(& 'C:\it''s\nginx.exe' -p 'C:\it''s' -s reload)");
}

TEST(BatchableTest, Commands) {
  const struct {
    std::string_view name, command;
    bool want;
  } kCases[] = {
      {.name = "systemctl after sudo", .command = "sudo systemctl reload nginx", .want = true},
      {.name = "Restart-Service", .command = "Restart-Service W3SVC", .want = true},
      {.name = "nginx", .command = "  nginx -s reload", .want = true},
      {.name = "docker", .command = "docker exec web nginx -s reload", .want = true},
      {.name = "windows nginx form", .command = R"(& 'C:\nginx\nginx.exe' -p 'C:\nginx' -s reload)", .want = true},
      {.name = "set-location form", .command = R"(Set-Location 'C:\nginx'; .\nginx.exe -s reload)", .want = true},
      {.name = "script path", .command = "/opt/deploy.sh", .want = false},
      {.name = "prefix of a word", .command = "nginxctl reload", .want = false},
      {.name = "domain variable", .command = "systemctl reload $QUORVANE_DOMAIN", .want = false},
      {.name = "domain variable in other case", .command = "service x reload $quorvane_domain", .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batchable(c.command), c.want);
  }
}

TEST(ReloadBatchTest, SameCommandRecordsOneReload) {
  ReloadBatch batch;
  std::vector<std::thread> workers;
  batch.add("t1", "nginx", "", "nginx -s reload");
  for (std::string task : {"t2", "t3"}) {
    workers.emplace_back([&batch, task] { batch.add(task, "apache", "", "nginx -s reload"); });
  }
  for (auto& w : workers) w.join();
  batch.add("t4", "service", "bash", "nginx -s reload");
  auto order = batchOrder(batch);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].name, "nginx");
  EXPECT_EQ(order[0].shell, "");
  EXPECT_EQ(order[0].command, "nginx -s reload");
  std::vector<std::string> tasks = order[0].tasks;
  std::sort(tasks.begin() + 1, tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(order[1].name, "service");
  EXPECT_EQ(order[1].shell, "bash");
  EXPECT_EQ(order[1].tasks, std::vector<std::string>{"t4"});
}

// A folder on PATH with a fake "caddy" that records its calls.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make("deploy-reload");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    std::ofstream(Bin()) << "#!/bin/sh\necho \"caddy $*\" >> '" << Log().string() << "'\n";
    fs::permissions(Bin(), fs::perms::owner_all);
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (tmp_->Path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  fs::path Bin() const { return tmp_->Path() / "caddy"; }
  fs::path Log() const { return tmp_->Path() / "calls.log"; }
  std::string Calls() const {
    auto r = base::ReadFile(Log());
    return r ? *r : "";
  }
  std::optional<base::TempDir> tmp_;
  std::string old_path_;
};

TEST_F(ReloadTest, WithoutBatchRunsAtOnce) {
  auto r = reloadOrDefer(kBackground, "service", Options::object(), "caddy reload", "example.com");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(Calls(), "caddy reload\n");
}

TEST_F(ReloadTest, WithBatchDefersOnlyBatchable) {
  ReloadBatch batch;
  base::Context ctx = withBatchTask(kBackground, batch, "task-1");
  auto deferred = reloadOrDefer(ctx, "service", Options{{"shell", "bash"}}, "caddy reload", "example.com");
  ASSERT_TRUE(deferred);
  EXPECT_TRUE(*deferred);
  EXPECT_EQ(Calls(), "");
  auto order = batchOrder(batch);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].shell, "bash");
  EXPECT_EQ(order[0].tasks, std::vector<std::string>{"task-1"});
  auto now = reloadOrDefer(ctx, "service", Options::object(), "caddy reload $QUORVANE_DOMAIN", "example.com");
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);
  EXPECT_EQ(Calls(), "caddy reload example.com\n");
}

TEST_F(ReloadTest, BatchRunsEachReloadOnceInOrder) {
  ReloadBatch batch;
  EXPECT_EQ(batch.ForTask(kBackground, "t1").Value<batchTask>(&batchKey)->task, "t1");
  batch.add("t1", "nginx", "", "caddy reload");
  batch.add("t2", "haproxy", "", "echo broken; exit 4");
  batch.add("t3", "nginx", "", "caddy reload");
  batch.add("t4", "nginx", "bash", "caddy again");
  EXPECT_EQ(batch.Reloads(), 3u);
  EXPECT_TRUE(batch.Waits("t3"));
  EXPECT_FALSE(batch.Waits("t5"));

  auto failed = batch.Run(kBackground);
  EXPECT_EQ(Calls(), "caddy reload\ncaddy again\n") << "one call per distinct reload, in order";
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed.contains("t2"));
  EXPECT_EQ(KeyOf(failed.at("t2")), "err.deploy.reload_failed");
  EXPECT_EQ(failed.at("t2").Message(), "haproxy reload failed: exit status 4: broken\n");

  // A runner replaces the shell; its failure marks every task of that reload.
  std::vector<std::string> ran;
  batch.Runner = [&](const base::Context&, std::string_view shell, std::string_view command) -> quorvane::Result<void> {
    ran.push_back(std::string(shell) + "|" + std::string(command));
    if (command == "caddy reload") return Error("no");
    return Ok();
  };
  failed = batch.Run(kBackground);
  EXPECT_EQ(ran, (std::vector<std::string>{"|caddy reload", "|echo broken; exit 4", "bash|caddy again"}));
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed.at("t1").Message(), "no");
  EXPECT_EQ(failed.at("t3").Message(), "no");
  EXPECT_EQ(Calls(), "caddy reload\ncaddy again\n");
  EXPECT_TRUE(ReloadBatch().Run(kBackground).empty());
}

TEST_F(ReloadTest, RefusedDomainRunsNothing) {
  for (std::string domain : {"-x.example.com", "a.com;id", "a/b", "a'b", "a\"b", "a\nb"}) {
    SCOPED_TRACE(domain);
    auto r = runReload(kBackground, "nginx", Options::object(), "caddy reload", domain);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.name_chars");
  }
  EXPECT_EQ(Calls(), "");
}

TEST_F(ReloadTest, FailureCarriesNameOutputAndCause) {
  auto r = runReload(kBackground, "haproxy", Options::object(), "echo no config; exit 2", "example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.reload_failed");
  EXPECT_EQ(r.error().Message(), "haproxy reload failed: exit status 2: no config\n");
  auto shell = runReload(kBackground, "haproxy", Options{{"shell", "zsh"}}, "true", "");
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().Message(), "haproxy reload failed: unsupported shell \"zsh\": ");
}

// Waits up to limit for pid to end (a zombie has ended); true when it did.
bool WaitForExit(int pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return n == 1;
}

TEST_F(ReloadTest, HangingReloadIsKilledWithItsGroup) {
  // The reload reports its background child through a FIFO, so the test
  // learns the pid without racing the deadline.
  const fs::path fifo = tmp_->Path() / "child.pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto [ctx, cancel] = base::WithTimeout(kBackground, std::chrono::seconds(2));
  std::optional<quorvane::Result<void>> result;
  std::thread reload([&, c = ctx] {
    result = runReload(c, "nginx", Options::object(), "sleep 60 & echo $! > '" + fifo.string() + "'; wait",
                       "example.com");
  });
  pollfd p{reader, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the reload never reported its child";
  char buf[32] = {};
  ssize_t n = ::read(reader, buf, sizeof buf - 1);
  ::close(reader);
  reload.join();
  cancel();
  ASSERT_GT(n, 0);
  const int pid = std::atoi(buf);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(KeyOf(result->error()), "err.deploy.reload_failed");
  EXPECT_TRUE(result->error().Is(base::ErrDeadlineExceeded)) << result->error().Message();
  // The background sleep belonged to the group, so the kill reached it too.
  bool gone = WaitForExit(pid, std::chrono::seconds(5));
  EXPECT_TRUE(gone) << "the reload's background child " << pid << " still runs";
  if (!gone) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace quorvane::deploy
