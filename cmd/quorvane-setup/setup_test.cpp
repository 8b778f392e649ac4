#include "setup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "cli/captured_testing.h"
#include "logging/logging.h"
#include "winsetup/desktop_testing.h"
#include "winsetup/machine_testing.h"
#include "winsetup/sequence.h"
#include "winsetup/system_testing.h"
#include "winsetup/tree_testing.h"

namespace quorvane::setupcmd {
namespace {

namespace fs = std::filesystem;
using winsetup::testing::FakeSystem;
using winsetup::testing::Op;
using winsetup::testing::ReadFileForTest;
using winsetup::testing::WriteTestFile;

constexpr std::string_view kVersion = "v1.0.16.1+abcdef0";

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// What the window was asked to show, in order.
struct Shown {
  base::Mutex Mu;
  std::vector<std::string> Calls QV_GUARDED_BY(Mu);
  std::vector<std::string> Langs QV_GUARDED_BY(Mu);
  std::vector<std::function<void()>> OpenLog QV_GUARDED_BY(Mu);
  // The programs started by the time of each Finish, when StartsNow is set.
  std::function<std::size_t()> StartsNow;
  std::vector<std::size_t> StartsAtFinish QV_GUARDED_BY(Mu);
};

class fakeWindow final : public Window {
 public:
  explicit fakeWindow(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
  void Begin(std::string_view key, double fraction) override { add(fmt::format("Begin {} {}", key, fraction)); }
  void Finish(std::string_view key, std::string_view address) override {
    add("Finish " + std::string(key) + (address.empty() ? "" : " " + std::string(address)));
    base::MutexLock lock(shown_->Mu);
    if (shown_->StartsNow) shown_->StartsAtFinish.push_back(shown_->StartsNow());
  }
  void Fail(std::string_view key) override { add("Fail " + std::string(key)); }
  void Wait() override { add("Wait"); }

 private:
  void add(std::string call) {
    base::MutexLock lock(shown_->Mu);
    shown_->Calls.push_back(std::move(call));
  }
  std::shared_ptr<Shown> shown_;
};

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : clock_(base::Time{} + std::chrono::hours(1000)), desktop_(mutexes_) {
    clock_.AutoAdvance(1);
    fs::create_directories(temp_);
    desktop_.Self = (tmp_.Path() / "Downloads" / "quorvane-setup.exe").string();
    desktop_.Temp = temp_.string();
    WriteTestFile(desktop_.Self, "the installer's own program");
    folders_.Vars["SystemRoot"] = "C:\\Windows";
    sys_->Inv.Dir = dir_.string();
    WriteTestFile(tmp_.Path() / "payload-tree" / "payload" / "version.txt", std::string(kVersion) + "\n");
    WriteTestFile(tmp_.Path() / "payload-tree" / "payload" / "quorvane-server.exe", kServer);
    WriteTestFile(tmp_.Path() / "payload-tree" / "payload" / "manifest.txt",
                  sha256(kServer) + "  quorvane-server.exe\n");

    env_.Session = &desktop_;
    env_.Known = &folders_;
    env_.Clock = &clock_;
    env_.Version = std::string(kVersion);
    env_.OpenWindow = [this](std::string lang, std::function<void()> open_log) -> Result<std::unique_ptr<Window>> {
      base::MutexLock lock(shown_->Mu);
      shown_->Langs.push_back(lang);
      if (!window_opens_) return Error("no window system");
      shown_->OpenLog.push_back(std::move(open_log));
      return std::unique_ptr<Window>(std::make_unique<fakeWindow>(shown_));
    };
    env_.PayloadTree = [this]() -> Result<std::shared_ptr<const winsetup::Tree>> {
      if (payload_err_) return *payload_err_;
      return std::shared_ptr<const winsetup::Tree>(
          std::make_shared<winsetup::testing::DirTree>(tmp_.Path() / "payload-tree"));
    };
    env_.NewMachine = [this](const logging::Logger&, std::string setup_exe) {
      machine_exe_ = setup_exe;
      return sys_;
    };
    env_.Remove = [this](const logging::Logger&, const winsetup::Inventory& inv) -> Result<void> {
      removed_dir_ = inv.Dir;
      if (remove_err_) return *remove_err_;
      return Ok();
    };
    env_.HeldBy = [](const logging::Logger&, std::string_view) { return std::string("System (PID 4): HTTP.sys"); };
    env_.WaitWeb = [](std::string_view, std::chrono::milliseconds) { return false; };
    env_.Bindable = [this](std::string_view addr) -> Result<void> {
      if (taken_.contains(std::string(addr))) return Error("listen tcp " + std::string(addr) + ": address in use");
      return Ok();
    };
  }

  int Run(std::vector<std::string> args) { return run(args, out_.File(), err_.File(), env_); }
  std::vector<std::string> Calls() {
    base::MutexLock lock(shown_->Mu);
    return shown_->Calls;
  }
  std::vector<std::string> Langs() {
    base::MutexLock lock(shown_->Mu);
    return shown_->Langs;
  }
  std::string SetupLog() const { return ReadFileForTest(dir_ / "quorvane-setup.log"); }
  std::vector<fs::path> TempFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp_)) out.push_back(e.path());
    return out;
  }

  static constexpr std::string_view kServer = "the server program";
  base::TempDir tmp_ = base::TempDir::Make("setup-cmd").value();
  fs::path dir_ = tmp_.Path() / "Quorvane";
  fs::path temp_ = tmp_.Path() / "Temp";
  base::FakeClock clock_;
  std::shared_ptr<winsetup::testing::SimMutexes> mutexes_ = std::make_shared<winsetup::testing::SimMutexes>();
  winsetup::testing::SimDesktop desktop_;
  winsetup::testing::SimFolders folders_;
  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  std::shared_ptr<Shown> shown_ = std::make_shared<Shown>();
  bool window_opens_ = true;
  std::optional<Error> payload_err_, remove_err_;
  std::set<std::string> taken_;
  std::string machine_exe_ = "<none>", removed_dir_ = "<none>";
  cli::testing::Captured out_, err_;
  Env env_;
};

TEST_F(SetupTest, FlagsAndExitCodes) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, err_starts;
  } kCases[] = {
      {{"-version", "extra"}, 2, "", "quorvane-setup: unexpected argument \"extra\"\n"},
      {{"--version"}, 0, "quorvane-setup v1.0.16.1+abcdef0\n", ""},
      {{"-version", "-version"}, 0, "quorvane-setup v1.0.16.1+abcdef0\n", ""},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\n"},
      {{"-h"}, 2, "", "Usage of quorvane-setup:\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front());
    cli::testing::Captured out, err;
    EXPECT_EQ(run(c.args, out.File(), err.File(), env_), c.code);
    EXPECT_EQ(out.Text(), c.out);
    EXPECT_TRUE(err.Text().starts_with(c.err_starts)) << err.Text();
    if (c.code == 2 && c.args.front() != "-version") {
      EXPECT_NE(err.Text().find("  -allow-downgrade\n    \treplace a newer installation with this version"),
                std::string::npos)
          << err.Text();
      EXPECT_NE(err.Text().find("  -lang de\n    \twith --demo: de or en instead of the user's language\n"),
                std::string::npos)
          << err.Text();
    }
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(sys_->Calls().empty());
}

TEST_F(SetupTest, Demonstrations) {
  const struct {
    std::vector<std::string> args;
    std::string lang;
    std::vector<std::string> calls;
  } kCases[] = {
      {{"-demo", "-uninstall"}, "", {"Begin winsetup.removing 0.9", "Finish winsetup.removed", "Wait"}},
      {{"-demo-fail", "-uninstall"}, "", {"Begin winsetup.removing 0.9", "Fail winsetup.failed_remove", "Wait"}},
      {{"-demo-fail", "-lang=de"},
       "de",
       {"Begin winsetup.checking 0.05", "Begin winsetup.copying 0.4", "Begin winsetup.stopping 0.55",
        "Begin winsetup.closing 0.55", "Begin winsetup.replacing 0.65", "Begin winsetup.configuring 0.75",
        "Begin winsetup.starting 0.95", "Fail winsetup.failed_back", "Wait"}},
      {{"--demo", "-lang", std::string(10240, 'x')},
       std::string(10240, 'x'),
       {"Begin winsetup.checking 0.05", "Begin winsetup.copying 0.4", "Begin winsetup.stopping 0.55",
        "Begin winsetup.closing 0.55", "Begin winsetup.replacing 0.65", "Begin winsetup.configuring 0.75",
        "Begin winsetup.starting 0.95", "Begin winsetup.finishing 1", "Finish winsetup.updated", "Wait"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back().substr(0, 10));
    shown_ = std::make_shared<Shown>();
    const base::Time before = clock_.Now();
    EXPECT_EQ(Run(c.args), 0);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(Langs(), std::vector<std::string>{c.lang});
    EXPECT_GT(clock_.Now(), before) << "the steps are held for their pauses";
  }
  EXPECT_TRUE(sys_->Calls().empty()) << "a demonstration changes nothing";
  EXPECT_TRUE(TempFiles().empty()) << "and writes no log";

  window_opens_ = false;
  EXPECT_EQ(Run({"-demo"}), 1);
  EXPECT_NE(err_.Text().find("level=ERROR msg=\"box failed\" component=quorvane-setup error=\"no window system\""),
            std::string::npos)
      << err_.Text();
}

TEST_F(SetupTest, APayloadFailureChangesNothing) {
  payload_err_ = Error("this quorvane-setup.exe carries no payload (build it with quorvane-setup-build)");
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(err_.Text(), "quorvane-setup: this quorvane-setup.exe carries no payload (build it with quorvane-setup-build)\n");
  EXPECT_TRUE(Langs().empty()) << "no window";
  EXPECT_TRUE(sys_->Calls().empty());
  EXPECT_TRUE(TempFiles().empty()) << "no log";
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SetupTest, SilentFreshInstall) {
  int waited = 0;
  env_.WaitWeb = [&](std::string_view, std::chrono::milliseconds) {
    ++waited;
    return true;
  };
  EXPECT_EQ(Run({"-silent"}), 0) << err_.Text();
  EXPECT_EQ(waited, 0) << "a silent run does not wait for the web interface";
  EXPECT_TRUE(Langs().empty()) << "silent: no window";
  EXPECT_EQ(ReadFileForTest(dir_ / "quorvane-server.exe"), kServer);
  EXPECT_EQ(ReadFileForTest(dir_ / "quorvane-setup.exe"), "the installer's own program");
  EXPECT_EQ(ReadFileForTest(dir_ / "config.yaml"), defaultConfig("127.0.0.1:443"));
  EXPECT_EQ(fs::status(dir_ / "config.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string log = SetupLog();
  EXPECT_NE(log.find("msg=setup version=v1.0.16.1+abcdef0 silent=true allow_downgrade=false"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"setup finished\" result=installed"), std::string::npos) << log;
  EXPECT_TRUE(desktop_.Starts().empty()) << "no browser";
  EXPECT_EQ(machine_exe_, desktop_.Self);
  EXPECT_TRUE(TempFiles().empty()) << "the log lies in the program folder";
}

TEST_F(SetupTest, AServerChangedAfterTheBuildFailsCopyingAndChangesNothing) {
  WriteTestFile(tmp_.Path() / "payload-tree" / "payload" / "quorvane-server.exe", "the server programX");
  EXPECT_EQ(Run({"-silent"}), 1);
  EXPECT_NE(err_.Text().find("checksum"), std::string::npos) << err_.Text();
  EXPECT_EQ(sys_->Count(Op::ApplyService), 0);
  EXPECT_FALSE(fs::exists(dir_ / "quorvane-server.exe"));
  EXPECT_NE(SetupLog().find("msg=\"setup failed\""), std::string::npos) << SetupLog();
}

TEST_F(SetupTest, RunFromTheProgramFolderRepairsWithoutCopyingItself) {
  ASSERT_EQ(Run({"-silent"}), 0) << err_.Text();
  desktop_.Self = (dir_ / "quorvane-setup.exe").string();
  sys_ = std::make_shared<FakeSystem>();
  sys_->Inv = {.ServicePresent = true, .Dir = dir_.string(), .ExePresent = true,
               .Installed = winsetup::ParseVer(kVersion).first};
  ASSERT_EQ(Run({"-silent"}), 0) << err_.Text();
  EXPECT_NE(SetupLog().find("result=repaired"), std::string::npos) << SetupLog();
  for (const auto& call : sys_->Calls()) EXPECT_EQ(call.find("quorvane-setup.exe"), std::string::npos) << call;
  EXPECT_EQ(ReadFileForTest(dir_ / "quorvane-setup.log.1").find("result=installed") != std::string::npos, true)
      << "the first run's log is kept once";
}

TEST_F(SetupTest, TheStartOfEveryRun) {
  desktop_.IsElevated = false;
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(err_.Text(), "quorvane-setup: needs administrator rights\n");
  EXPECT_TRUE(Langs().empty());
  desktop_.IsElevated = true;

  winsetup::testing::SimDesktop first(mutexes_);
  auto held = winsetup::Single(first);
  ASSERT_TRUE(held);
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    shown_ = std::make_shared<Shown>();
    cli::testing::Captured err;
    std::vector<std::string> args = {"-uninstall"};
    if (silent) args.push_back("-silent");
    EXPECT_EQ(run(args, out_.File(), err.File(), env_), 1);
    EXPECT_EQ(err.Text(), "quorvane-setup: another Quorvane setup is running\n");
    const std::vector<std::string> want =
        silent ? std::vector<std::string>{} : std::vector<std::string>{"Fail winsetup.failed_busy", "Wait"};
    EXPECT_EQ(Calls(), want);
  }
  EXPECT_EQ(removed_dir_, "<none>");
  (*held)();
}

TEST_F(SetupTest, WithAWindowTheBrowserOpensTheAnsweringAddress) {
  WriteTestFile(dir_ / "config.yaml", "server:\n  http_addr: \"quorvane.example:8443\"\n");
  const struct {
    std::string name;
    std::set<std::string> answering;
    std::vector<std::string> tried;
    std::string opened;
    bool warned;
  } kCases[] = {
      {"configured",
       {"http://quorvane.example:8443/"},
       {"http://quorvane.example:8443/ 20000ms"},
       "http://quorvane.example:8443/",
       false},
      {"loopback",
       {"http://127.0.0.1:8443/"},
       {"http://quorvane.example:8443/ 20000ms", "http://127.0.0.1:8443/ 1000ms"},
       "http://127.0.0.1:8443/",
       false},
      {"neither",
       {},
       {"http://quorvane.example:8443/ 20000ms", "http://127.0.0.1:8443/ 1000ms"},
       "http://quorvane.example:8443/",
       true},
  };
  bool first = true;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tried;
    env_.WaitWeb = [&](std::string_view url, std::chrono::milliseconds limit) {
      tried.push_back(fmt::format("{} {}ms", url, limit.count()));
      return c.answering.contains(std::string(url));
    };
    const std::size_t started = desktop_.Starts().size();
    shown_ = std::make_shared<Shown>();
    shown_->StartsNow = [this] { return desktop_.Starts().size(); };
    EXPECT_EQ(Run({}), 0) << err_.Text();
    EXPECT_EQ(tried, c.tried);
    {
      base::MutexLock lock(shown_->Mu);
      EXPECT_EQ(shown_->StartsAtFinish, std::vector<std::size_t>{started + 1}) << "the text follows the browser's start";
    }
    auto starts = desktop_.Starts();
    ASSERT_EQ(starts.size(), started + 1);
    EXPECT_EQ(starts.back().Program, base::UTF8Of(base::PathFromUTF8("C:\\Windows") / "explorer.exe"));
    EXPECT_EQ(starts.back().Args, " \"" + c.opened + "\"");
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), "Begin winsetup.checking 0.05");
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{first ? "Finish winsetup.done" : "Finish winsetup.repaired", "Wait"}));
    first = false;
    const std::string log = SetupLog();
    EXPECT_EQ(log.find("msg=\"the web UI does not answer yet\" url=http://quorvane.example:8443/") != std::string::npos,
              c.warned)
        << log;
    EXPECT_NE(log.find("msg=\"web UI opened\" url=" + c.opened), std::string::npos) << log;
    sys_->Inv = {.ServicePresent = true, .Dir = dir_.string(), .ExePresent = true,
                 .Installed = winsetup::ParseVer(kVersion).first};
  }
  EXPECT_EQ(ReadFileForTest(dir_ / "config.yaml"), "server:\n  http_addr: \"quorvane.example:8443\"\n")
      << "an existing configuration is never rewritten";
}

TEST_F(SetupTest, ABrowserThatCannotOpenStillEndsWell) {
  desktop_.ShellFails = Error("no shell on this desktop");
  EXPECT_EQ(Run({}), 0) << err_.Text();
  const auto calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"Finish winsetup.done_no_browser http://127.0.0.1:443/", "Wait"}))
      << "the box names the address to open instead";
  EXPECT_NE(SetupLog().find("level=WARN msg=\"browser not opened\" url=http://127.0.0.1:443/ error=\"no shell on this "
                            "desktop\""),
            std::string::npos)
      << SetupLog();
}

TEST_F(SetupTest, FailuresShowTheirTexts) {
  const struct {
    std::string name;
    std::function<void(FakeSystem&)> arrange;
    std::string shown;
  } kCases[] = {
      {"port", [](FakeSystem& s) { s.Fail(Op::CheckPorts, Wrap("server.http_addr", Error(winsetup::ErrAddressInUse))); },
       "Fail winsetup.failed_port"},
      {"fresh", [](FakeSystem& s) { s.Fail(Op::ApplyService, Error("Access is denied.")); }, "Fail winsetup.failed_fresh"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sys_ = std::make_shared<FakeSystem>();
    sys_->Inv.Dir = (tmp_.Path() / c.name).string();
    c.arrange(*sys_);
    shown_ = std::make_shared<Shown>();
    cli::testing::Captured err;
    EXPECT_EQ(run({}, out_.File(), err.File(), env_), 1);
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{c.shown, "Wait"}));
    EXPECT_TRUE(err.Text().starts_with("quorvane-setup: ")) << err.Text();
    EXPECT_NE(ReadFileForTest(fs::path(sys_->Inv.Dir) / "quorvane-setup.log").find("msg=\"setup failed\""),
              std::string::npos);
  }
}

TEST_F(SetupTest, Uninstall) {
  EXPECT_EQ(Run({"-uninstall"}), 0) << err_.Text();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Begin winsetup.removing 0.9", "Finish winsetup.removed", "Wait"}));
  EXPECT_EQ(removed_dir_, dir_.string());
  EXPECT_EQ(machine_exe_, "") << "a removal has no installer path";

  remove_err_ = Error("delete service: Access is denied.");
  shown_ = std::make_shared<Shown>();
  cli::testing::Captured err;
  EXPECT_EQ(run(std::vector<std::string>{"-uninstall", "-allow-downgrade"}, out_.File(), err.File(), env_), 1);
  EXPECT_EQ(err.Text(), "quorvane-setup: delete service: Access is denied.\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Begin winsetup.removing 0.9", "Fail winsetup.failed_remove", "Wait"}));
  const auto logs = TempFiles();
  ASSERT_FALSE(logs.empty());
  bool failed_logged = false;
  for (const auto& p : logs) {
    EXPECT_TRUE(p.filename().string().starts_with("quorvane-uninstall-")) << p;
    failed_logged |= ReadFileForTest(p).find("msg=\"uninstall failed\"") != std::string::npos;
  }
  EXPECT_TRUE(failed_logged);
}

TEST_F(SetupTest, EnsureConfigChoosesAFreeAddressAndLeavesWhatExists) {
  auto buffer = std::make_shared<logging::LineBuffer>();
  const logging::Logger log(logging::Level::Info, logging::Format::Text, buffer, clock_);
  const struct {
    std::string name;
    std::set<std::string> taken;
    std::string addr;
    bool warned;
  } kCases[] = {
      {"free", {}, "127.0.0.1:443", false},
      {"443 taken", {"127.0.0.1:443"}, "127.0.0.1:8443", true},
      {"both taken", {"127.0.0.1:443", "127.0.0.1:8443"}, "127.0.0.1:443", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    taken_ = c.taken;
    const std::string path = (tmp_.Path() / (c.name + ".yaml")).string();
    auto made = ensureConfig(path, log, env_);
    EXPECT_TRUE(made.Created);
    EXPECT_FALSE(made.Err);
    EXPECT_EQ(ReadFileForTest(path), defaultConfig(c.addr));
  }
  std::string lines;
  for (const auto& l : buffer->Lines()) lines += l + "\n";
  EXPECT_NE(lines.find("msg=\"the default address of the web UI is taken, a new configuration takes another one\" "
                       "default=127.0.0.1:443 error=\"listen tcp 127.0.0.1:443: address in use\" held_by=\"System "
                       "(PID 4): HTTP.sys\" instead=127.0.0.1:8443"),
            std::string::npos)
      << lines;
  EXPECT_EQ(buffer->Lines().size(), 1u);

  WriteTestFile(tmp_.Path() / "empty.yaml", "");
  fs::create_directories(tmp_.Path() / "folder.yaml");
  WriteTestFile(tmp_.Path() / "unreadable.yaml", "server: [");
  fs::permissions(tmp_.Path() / "unreadable.yaml", fs::perms::none);
  for (std::string_view name : {"empty.yaml", "folder.yaml", "unreadable.yaml"}) {
    auto left = ensureConfig((tmp_.Path() / name).string(), log, env_);
    EXPECT_FALSE(left.Created) << name;
    EXPECT_FALSE(left.Err) << name;
  }
  EXPECT_EQ(ReadFileForTest(tmp_.Path() / "empty.yaml"), "");
  EXPECT_TRUE(fs::is_directory(tmp_.Path() / "folder.yaml"));

  WriteTestFile(tmp_.Path() / "a-file", "x");
  auto under_file = ensureConfig((tmp_.Path() / "a-file" / "config.yaml").string(), log, env_);
  EXPECT_FALSE(under_file.Created);
  EXPECT_TRUE(under_file.Err);
}

TEST(DefaultConfigTest, Golden) {
  EXPECT_EQ(defaultConfig("127.0.0.1:8443"),
            "# Quorvane server configuration, written by the setup.\r\n"
            "# Every setting with its default: config.example.yaml in this folder.\r\n"
            "# Relative paths resolve against this folder. On its first start the server adds\r\n"
            "# server.master_key, which encrypts the secrets in the database: back up this file\r\n"
            "# together with quorvane.db and the data folder.\r\n"
            "\r\n"
            "server:\r\n"
            "  http_addr: \"127.0.0.1:8443\"\r\n");
}

}  // namespace
}  // namespace quorvane::setupcmd
