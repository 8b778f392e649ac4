// The installer built with this tree (quorvane-setup.exe of the windows
// preset, its payload appended by quorvane-setup-build) runs under wine with
// wine's service manager, registry and named mutex: install, repair, update,
// downgrade refusal, rollback and removal, with the stand-in server as
// quorvane-server.exe; with its window on the session's display, the browser
// it opens and a second installer while the first one runs; the shipped
// payload with the server's Windows build (preset server-windows) and the
// texts scripts/payload-texts.py makes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "base/wait_testing.h"
#include "peers/peer.h"
#include "wine_testing.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

const fs::path kWindowsBuild = QV_WINDOWS_BUILD;
const fs::path kServerBuild = QV_SERVER_WINDOWS_BUILD;
const fs::path kServerProgram = kServerBuild / "cmd/quorvane-server/quorvane-server.exe";
const fs::path kSourceRoot = QV_SOURCE_ROOT;
constexpr std::string_view kEntryKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvane";
constexpr std::string_view kServiceKey = "HKLM\\System\\CurrentControlSet\\Services\\quorvane-server";

std::string readFile(const fs::path& p) { return base::ReadFile(p).value_or(""); }
// A program file, larger than the texts' limit.
std::string readProgram(const fs::path& p) { return base::ReadFile(p, 1u << 30).value_or(""); }

// A free loopback port for the installed server's web interface, one no
// outgoing connection of another test can take before the server binds it.
int freePort() { return peers::FreePort(); }

// A socket listening on a loopback port, or -1 when the port is taken or
// privileged.
int listenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) return fd;
  ::close(fd);
  return -1;
}

bool canListen(int port) {
  const int fd = listenOn(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The texts scripts/payload-texts.py makes into files from the server's
// reference and the link commands of the server and the installer.
base::CommandResult PayloadTexts(const fs::path& files, const fs::path& reference,
                                 const std::vector<std::string>& programs) {
  base::Command make;
  make.Args = {"python3", (kSourceRoot / "scripts/payload-texts.py").string(), files.string(), reference.string(),
               "--programs"};
  make.Args.insert(make.Args.end(), programs.begin(), programs.end());
  make.Args.push_back("--setup");
  make.Args.push_back(kWindowsBuild.string() + ":cmd/quorvane-setup/quorvane-setup.exe");
  make.Env = std::map<std::string, std::string>{{"PATH", std::getenv("PATH")}};
  auto r = base::RunCommand(base::Context::Background(), make);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::CommandResult{};
}

class SetupWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view v : {"current", "older", "newer", "stops"}) {
      const fs::path standin = kWindowsBuild / "tests/windows" / ("quorvane_standin_server_" + std::string(v) + ".exe");
      ASSERT_TRUE(fs::exists(standin)) << standin << " is not built: make test-windows builds it first";
    }
    ASSERT_TRUE(fs::exists(kWindowsBuild / "cmd/quorvane-setup/quorvane-setup.exe"));
    auto version = Wine({(kWindowsBuild / "cmd/quorvane-setup/quorvane-setup.exe").string(), "-version"});
    ASSERT_EQ(version.ExitCode, 0) << version.Output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(version.Output, m, std::regex("quorvane-setup (v\\S+)"))) << version.Output;
    version_ = m[1];
  }
  void TearDown() override {
    if (std::getenv("QV_WINEPREFIX") != nullptr && !own_prefix_) return;  // the session stops its own server
    base::Command stop;
    stop.Args = {"wineserver", "-k"};
    stop.Env = std::map<std::string, std::string>{{"PATH", std::getenv("PATH")}, {"WINEPREFIX", prefix_.string()}};
    (void)base::RunCommand(base::Context::Background(), stop);
  }

  // The installer whose payload carries the stand-in of that variant.
  std::string Installer(std::string_view variant) {
    return InstallerOf(std::string(variant), [&](const fs::path& files) {
      fs::copy_file(kWindowsBuild / "tests/windows" / ("quorvane_standin_server_" + std::string(variant) + ".exe"),
                    files / "quorvane-server.exe", fs::copy_options::overwrite_existing);
    });
  }

  // An installer of files, which build fills.
  std::string InstallerOf(const std::string& name, const std::function<void(const fs::path&)>& build) {
    const fs::path files = tmp_.Path() / ("files-" + name);
    fs::create_directories(files);
    build(files);
    const fs::path out = tmp_.Path() / ("setup-" + name + ".exe");
    base::Command make;
    make.Args = {QV_SETUP_BUILD, "-installer", (kWindowsBuild / "cmd/quorvane-setup/quorvane-setup.exe").string(),
                 "-version", version_, "-files", files.string(), "-out", out.string()};
    auto r = base::RunCommand(base::Context::Background(), make);
    EXPECT_TRUE(r && r->ExitCode == 0) << (r ? r->Output : r.error().Message());
    return out.string();
  }

  // The installers as scripts/windows-setup.sh assembles them, with the
  // server's Windows build stripped, LICENSE and the texts made in texts/:
  // this build, and the previous one, the same program carrying a lower
  // version. Empty on failure.
  struct Shipped {
    std::string Previous, Current, Version, OlderVersion, Program;
  };
  Shipped ShippedInstallers() {
    Shipped out;
    auto said = Wine({kServerProgram.string(), "version"});
    std::smatch m;
    if (!std::regex_search(said.Output, m, std::regex("quorvane-server (v\\S+)"))) {
      ADD_FAILURE() << said.Output;
      return {};
    }
    out.Version = out.OlderVersion = m[1];
    EXPECT_NE(out.Version[1], '0');
    out.OlderVersion[1] = '0';
    const fs::path reference = tmp_.Path() / "reference.json", texts = tmp_.Path() / "texts";
    auto listed = Wine({"cmd", "/c", testing::WinePath(kServerProgram) + " reference > " + testing::WinePath(reference)});
    EXPECT_EQ(listed.ExitCode, 0) << listed.Output;
    auto made = PayloadTexts(texts, reference, {kServerBuild.string() + ":cmd/quorvane-server/quorvane-server.exe"});
    if (made.ExitCode != 0) {
      ADD_FAILURE() << made.Output;
      return {};
    }
    const fs::path stripped = tmp_.Path() / "quorvane-server.exe";
    EXPECT_TRUE(peers::RunTool({"x86_64-w64-mingw32-strip", "-o", stripped.string(), kServerProgram.string()}));
    out.Program = readProgram(stripped);
    std::string older = out.Program;
    std::size_t replaced = 0;
    for (std::size_t at = older.find(out.Version); at != std::string::npos; at = older.find(out.Version, at + 1)) {
      older.replace(at, out.OlderVersion.size(), out.OlderVersion);
      ++replaced;
    }
    EXPECT_GT(replaced, 0u) << "the program names its version";
    const auto with = [&](const std::string& exe) {
      return [&](const fs::path& files) {
        base::WriteFileAtomic(files / "quorvane-server.exe", exe, base::FileMode::OwnerOnly).value();
        fs::copy_file(kSourceRoot / "LICENSE", files / "LICENSE");
        for (const auto& e : fs::directory_iterator(texts)) fs::copy_file(e.path(), files / e.path().filename());
      };
    };
    out.Previous = InstallerOf("previous", with(older));
    out.Current = InstallerOf("real", with(out.Program));
    return out;
  }

  base::CommandResult Wine(std::vector<std::string> args) {
    return testing::RunUnderWine(prefix_.string(), args, !own_prefix_, wine_env_);
  }
  // From here on in a wine prefix of this test's own, for what would change
  // the session's for the tests beside it.
  void UseOwnPrefix() {
    own_prefix_ = true;
    prefix_ = tmp_.Path() / "prefix";
  }
  // The values of a registry key as reg query prints them; empty when the
  // key is missing. The 64-bit view, which the installer writes: with wine's
  // 32-bit programs installed too, "reg" would read the 32-bit one.
  std::map<std::string, std::string> RegValues(std::string_view key) {
    auto r = Wine({"reg", "query", std::string(key), "/reg:64"});
    std::map<std::string, std::string> out;
    if (r.ExitCode != 0) return out;
    const std::regex line("\\s+(\\S+)\\s+REG_\\w+\\s*(.*?)\\r?");
    std::size_t start = 0;
    while (start < r.Output.size()) {
      std::size_t end = r.Output.find('\n', start);
      if (end == std::string::npos) end = r.Output.size();
      const std::string text = r.Output.substr(start, end - start);
      std::smatch m;
      if (std::regex_match(text, m, line)) out[m[1]] = m[2];
      start = end + 1;
    }
    return out;
  }
  std::string Health() {
    base::Command curl;
    curl.Args = {"curl", "-s", "-m", "5", "http://" + addr_ + "/health"};
    auto r = base::RunCommand(base::Context::Background(), curl);
    return r && r->ExitCode == 0 ? r->Output : "";
  }
  std::string LastResult() {
    const std::string log = readFile(Dir() / "quorvane-setup.log");
    const auto at = log.rfind("msg=\"setup finished\" result=");
    if (at == std::string::npos) return "none";
    const std::string rest = log.substr(at + 28);
    return rest.substr(0, rest.find(' '));
  }
  fs::path Dir() const { return prefix_ / "drive_c" / dir_; }
  fs::path Shortcut() const {
    return prefix_ / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvane.url";
  }
  // The web interface on a port of this test (port 443 may be taken here).
  void WriteConfig() {
    fs::create_directories(Dir());
    base::WriteFileAtomic(Dir() / "config.yaml",
                          "server:\r\n  http_addr: \"127.0.0.1:" + std::to_string(port_) + "\"\r\n",
                          base::FileMode::OwnerOnly)
        .value();
  }
  // The removal logs in the users' temporary folders, by path.
  std::map<fs::path, std::string> UninstallLogs() {
    std::map<fs::path, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(prefix_ / "drive_c/users")) {
      if (e.path().filename().string().starts_with("quorvane-uninstall-")) out[e.path()] = readFile(e.path());
    }
    return out;
  }
  // The text of the one removal log that is not among before.
  std::string NewUninstallLog(const std::map<fs::path, std::string>& before) {
    std::string log;
    int count = 0;
    for (const auto& [path, text] : UninstallLogs()) {
      if (before.contains(path)) continue;
      log = text;
      ++count;
    }
    EXPECT_EQ(count, 1) << "one removal log in the temporary folder";
    return log;
  }
  // The service, the entry, the shortcut and the server are gone.
  void ExpectRemoved() {
    EXPECT_TRUE(RegValues(kServiceKey).empty());
    EXPECT_TRUE(RegValues(kEntryKey).empty());
    EXPECT_FALSE(fs::exists(Shortcut()));
    EXPECT_EQ(Health(), "");
  }

  base::TempDir tmp_ = base::TempDir::Make("setup-wine").value();
  // The wine session's prefix (its server stays up for the whole run), else one of this test's own.
  fs::path prefix_ = std::getenv("QV_WINEPREFIX") != nullptr ? fs::path(std::getenv("QV_WINEPREFIX")) : tmp_.Path() / "prefix";
  bool own_prefix_ = false;
  std::map<std::string, std::string> wine_env_;
  std::string version_;
  int port_ = freePort();
  // The program folder below C:.
  fs::path dir_ = "Program Files/Quorvane";
  // Where the installed server's web interface answers.
  std::string addr_ = "127.0.0.1:" + std::to_string(port_);
};

TEST_F(SetupWineTest, InstallRepairUpdateDowngradeRollbackAndRemoval) {
  const std::string current = Installer("current"), older = Installer("older"), newer = Installer("newer"),
                    stops = Installer("stops");
  WriteConfig();

  auto fresh = Wine({current, "-silent"});
  ASSERT_EQ(fresh.ExitCode, 0) << fresh.Output;
  EXPECT_EQ(LastResult(), "installed");
  auto service = RegValues(kServiceKey);
  EXPECT_EQ(service["ImagePath"],
            "\"C:\\Program Files\\Quorvane\\quorvane-server.exe\" service run -config \"C:\\Program "
            "Files\\Quorvane\\config.yaml\"");
  EXPECT_EQ(Health(), "ok\n");
  auto entry = RegValues(kEntryKey);
  EXPECT_EQ(entry["InstallLocation"], "C:\\Program Files\\Quorvane");
  EXPECT_EQ(entry["QuietUninstallString"], "\"C:\\Program Files\\Quorvane\\quorvane-setup.exe\" --uninstall --silent");
  EXPECT_FALSE(entry["DisplayVersion"].empty());
  EXPECT_TRUE(fs::exists(Dir() / "quorvane-setup.exe"));
  EXPECT_EQ(readFile(Shortcut()), "[InternetShortcut]\r\nURL=http://127.0.0.1:" + std::to_string(port_) +
                                    "/\r\nIconFile=C:\\Program Files\\Quorvane\\quorvane-setup.exe\r\nIconIndex=0\r\n");

  const struct {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string result;
  } kRuns[] = {
      {"the same again", {current, "-silent"}, 0, "repaired"},
      {"an older server file in place", {older, "-silent"}, 0, "repaired"},
      {"over the older server", {current, "-silent"}, 0, "updated"},
      {"a newer server file in place", {newer, "-silent"}, 0, "repaired"},
      {"over the newer server", {current, "-silent"}, 0, "newer-kept"},
      {"over the newer server, allowed", {current, "-silent", "-allow-downgrade"}, 0, "updated"},
  };
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.name);
    auto r = Wine(run.args);
    EXPECT_EQ(r.ExitCode, run.code) << r.Output;
    EXPECT_EQ(LastResult(), run.result);
    EXPECT_EQ(Health(), "ok\n");
  }

  {
    SCOPED_TRACE("a server that stops after its start");
    auto r = Wine({stops, "-silent"});
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    EXPECT_NE(readFile(Dir() / "quorvane-setup.log").rfind("msg=\"setup failed\""), std::string::npos);
    EXPECT_EQ(Health(), "ok\n") << "the earlier server runs again";
  }

  {
    SCOPED_TRACE("removal by the copy in the program folder");
    const auto before = UninstallLogs();
    auto r = Wine({"C:\\Program Files\\Quorvane\\quorvane-setup.exe", "-uninstall", "-silent"});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    ExpectRemoved();
    // What stays is the set-aside uninstaller, scheduled for the restart:
    // wine's powershell.exe, where it is installed, runs no script.
    if (fs::exists(Dir())) {
      for (const auto& e : fs::directory_iterator(Dir())) {
        EXPECT_TRUE(e.path().filename().string().starts_with("quorvane-setup.exe.old-")) << e.path();
      }
    }
    const std::string log = NewUninstallLog(before);
    EXPECT_NE(log.find("msg=\"uninstall finished\""), std::string::npos) << log;
    const bool powershell = fs::exists(prefix_ / "drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe");
    EXPECT_EQ(log.find("level=WARN msg=\"uninstaller stays until the next reboot\" error=\"powershell: ") !=
                  std::string::npos,
              !powershell)
        << log;
  }
}

// A script waits for the installer and gets its exit code and its standard
// error, whether it shares its console with cmd.exe or was given one of its
// own by "start", which the installer leaves at once. That no console window
// shows beside the box after a double-click, wine cannot show: it draws no
// console windows.
TEST_F(SetupWineTest, ScriptsWaitForItAndGetItsExitCode) {
  const std::string setup = "Z:" + (kWindowsBuild / "cmd/quorvane-setup/quorvane-setup.exe").string();
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string output;
  } kCases[] = {
      {"in cmd.exe's console", {"cmd", "/c", setup, "-version", "extra"},
       "quorvane-setup: unexpected argument \"extra\"\r\n"},
      {"in a console of its own", {"cmd", "/c", "start", "/wait", "\"\"", setup, "-version", "extra"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Wine(c.args);
    EXPECT_EQ(r.ExitCode, 2) << r.Output;
    EXPECT_EQ(r.Output, c.output);
  }
}

// With the window: the finished box opens the web interface as the desktop's
// user, which wine's browser hook records (a script, so no browser starts); a
// failed box holds the single-instance lock until it is closed, so a second
// installer is refused meanwhile; the downloaded installer removes the whole
// folder, with nothing set aside.
TEST_F(SetupWineTest, WindowBrowserSecondInstallerAndRemovalByTheDownload) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no display: run inside scripts/wine-session.sh";
  const std::string current = Installer("current"), stops = Installer("stops");
  const fs::path opened = tmp_.Path() / "opened.txt", browser = tmp_.Path() / "browser.sh";
  base::WriteFileAtomic(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" >>'" + opened.string() + "'\n",
                        base::FileMode::OwnerOnly)
      .value();
  fs::permissions(browser, fs::perms::owner_all);
  auto hook = Wine({"reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers", "/t", "REG_SZ", "/d",
                    browser.string(), "/f"});
  ASSERT_EQ(hook.ExitCode, 0) << hook.Output;
  WriteConfig();
  auto fresh = Wine({current, "-silent"});
  ASSERT_EQ(fresh.ExitCode, 0) << fresh.Output;
  EXPECT_FALSE(fs::exists(opened)) << "a silent run opens no browser";
  // A command on the session's display (xdotool).
  auto x = [](std::vector<std::string> args) {
    base::Command c;
    c.Args = std::move(args);
    c.Env = std::map<std::string, std::string>{{"PATH", std::getenv("PATH")}, {"DISPLAY", std::getenv("DISPLAY")}};
    auto r = base::RunCommand(base::Context::Background(), c);
    return r ? *r : base::CommandResult{};
  };

  {
    SCOPED_TRACE("a repair with the window");
    base::CommandResult r;
    std::atomic<bool> ended = false;
    std::thread running([&] {
      r = Wine({current});
      ended = true;
    });
    // A box that names the address because no browser opened waits to be
    // closed; Enter does nothing to a box still at work.
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          (void)x({"xdotool", "key", "Return"});
          return ended.load();
        },
        std::chrono::minutes(3), "the box closes"));
    running.join();
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(LastResult(), "repaired");
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    const std::string log = readFile(Dir() / "quorvane-setup.log");
    if (log.find("msg=\"web UI opened\" url=" + url) != std::string::npos) {
      EXPECT_TRUE(base::testing::Eventually([&] { return readFile(opened) == url + "\n"; },
                                            "the browser hook records " + url))
          << readFile(opened);
    } else {
      // Wine 8 registers no shell window, in its root and in a virtual
      // desktop alike, so there is no desktop user to start the browser as.
      EXPECT_NE(log.find("level=WARN msg=\"browser not opened\" url=" + url + " error=\"no shell on this desktop\""),
                std::string::npos)
          << log;
      EXPECT_FALSE(fs::exists(opened));
    }
  }

  {
    SCOPED_TRACE("a failed run's box holds the lock");
    auto windows = [&] {
      auto r = x({"xdotool", "search", "--name", "^Quorvane"});
      return r.ExitCode == 0 ? std::count(r.Output.begin(), r.Output.end(), '\n') : 0;
    };
    base::CommandResult first, busy;
    std::atomic<bool> first_ended = false, busy_ended = false;
    std::thread running([&] {
      first = Wine({stops});
      first_ended = true;
    });
    EXPECT_TRUE(base::testing::Eventually([&] { return windows() == 1; }, "the first installer's box is shown"));
    auto second = Wine({current, "-silent"});
    EXPECT_EQ(second.ExitCode, 1) << second.Output;
    EXPECT_EQ(second.Output, "quorvane-setup: another Quorvane setup is running\r\n");
    EXPECT_TRUE(base::testing::Eventually(
        [&] { return readFile(Dir() / "quorvane-setup.log").find("msg=\"setup failed\"") != std::string::npos; },
        "the first installer fails"));

    // With its own box the second one shows why and waits to be closed.
    std::thread refused([&] {
      busy = Wine({current});
      busy_ended = true;
    });
    EXPECT_TRUE(base::testing::Eventually([&] { return windows() == 2; }, "the second installer's box is shown"));
    EXPECT_FALSE(busy_ended.load());
    // A failed box closes at Enter; keys that reach a box before it shows
    // its failure do nothing, so they repeat until both have gone.
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          (void)x({"xdotool", "key", "Return"});
          return first_ended.load() && busy_ended.load();
        },
        "Enter closes both boxes"));
    running.join();
    refused.join();
    EXPECT_EQ(first.ExitCode, 1) << first.Output;
    EXPECT_EQ(busy.ExitCode, 1) << busy.Output;
    EXPECT_EQ(busy.Output, "quorvane-setup: another Quorvane setup is running\r\n");
    EXPECT_EQ(Health(), "ok\n") << "the earlier server runs again";
  }

  {
    SCOPED_TRACE("damaged installers");
    const std::string built = readFile(current);
    ASSERT_GT(built.size(), 32u);
    // The trailer names the table of contents; one byte in the middle of the
    // stored server file changes.
    std::uint64_t table_offset = 0, table_length = 0;
    for (int i = 7; i >= 0; --i) {
      table_offset = table_offset << 8 | static_cast<unsigned char>(built[built.size() - 16 + i]);
      table_length = table_length << 8 | static_cast<unsigned char>(built[built.size() - 8 + i]);
    }
    const std::string table = built.substr(table_offset, table_length);
    const std::smatch server = [&] {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(table, m, std::regex("(\\d+) (\\d+) payload/quorvane-server\\.exe"))) << table;
      return m;
    }();
    ASSERT_FALSE(server.empty());
    std::string changed = built;
    changed[std::stoull(server[1]) + std::stoull(server[2]) / 2] ^= 0x01;
    const std::string installed = readFile(Dir() / "quorvane-server.exe"), log = readFile(Dir() / "quorvane-setup.log");
    const struct {
      std::string name, content, output;
      bool logged;
    } kCases[] = {
        {"cut before its trailer", built.substr(0, built.size() - 1),
         "quorvane-setup: this build has no payload; cmd/quorvane-setup-build builds the real setup, --demo shows the "
         "box",
         false},
        {"one byte changed", changed, "quorvane-setup: ", true},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      const fs::path bad = tmp_.Path() / "damaged-setup.exe";
      base::WriteFileAtomic(bad, c.content, base::FileMode::OwnerOnly).value();
      auto r = Wine({bad.string(), "-silent"});
      EXPECT_EQ(r.ExitCode, 1) << r.Output;
      EXPECT_NE(r.Output.find(c.output), std::string::npos) << r.Output;
      EXPECT_EQ(readFile(Dir() / "quorvane-server.exe"), installed) << "the installed server stays";
      EXPECT_EQ(Health(), "ok\n");
      const std::string now = readFile(Dir() / "quorvane-setup.log");
      if (c.logged) {
        EXPECT_NE(now.find("msg=\"setup failed\""), std::string::npos) << now;
      } else {
        EXPECT_EQ(now, log) << "no run, no log";
      }
    }
  }

  {
    SCOPED_TRACE("removal by the downloaded installer");
    const auto before = UninstallLogs();
    auto r = Wine({current, "-uninstall", "-silent"});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    ExpectRemoved();
    EXPECT_FALSE(fs::exists(Dir())) << "the whole folder goes";
    const std::string log = NewUninstallLog(before);
    EXPECT_NE(log.find("msg=\"uninstall finished\""), std::string::npos) << log;
    EXPECT_EQ(log.find("level=WARN"), std::string::npos) << log;
  }
}

// The notices follow the link commands: every library the server links has
// its licence there, and a library the table does not know stops the build
// of the texts instead of shipping without its notice.
TEST(PayloadTextsTest, NamesEveryLinkedLibraryAndRefusesAnUnknownOne) {
  ASSERT_TRUE(fs::exists(kServerBuild / "build.ninja")) << "make windows-server-build configures it first";
  base::TempDir tmp = base::TempDir::Make("payload-texts").value();
  const fs::path reference = tmp.Path() / "reference.json";
  base::WriteFileAtomic(reference,
                        R"({"config":[{"key":"server.http_addr","type":"string","default":"127.0.0.1:443",)"
                        R"("env":"QUORVANE_SERVER_HTTP_ADDR"}]})",
                        base::FileMode::OwnerOnly)
      .value();
  // A build folder whose one program links a library of no known component.
  const fs::path odd = tmp.Path() / "odd";
  fs::create_directories(odd);
  base::WriteFileAtomic(odd / "build.ninja",
                        "rule link\n  command = x86_64-w64-mingw32-g++ $in -o $out /opt/lib/libmystery.a\n"
                        "build prog.exe: link main.obj\n",
                        base::FileMode::OwnerOnly)
      .value();
  const struct {
    std::string name, program, error;
  } kCases[] = {
      {"the server", kServerBuild.string() + ":cmd/quorvane-server/quorvane-server.exe", ""},
      {"an unknown library", odd.string() + ":prog.exe",
       "links libmystery.a, which has no licence notice here: add it to scripts/payload-texts.py"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path files = tmp.Path() / ("files-" + c.name);
    auto r = PayloadTexts(files, reference, {c.program});
    if (!c.error.empty()) {
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_NE(r.Output.find(c.error), std::string::npos) << r.Output;
      EXPECT_FALSE(fs::exists(files / "THIRD-PARTY-NOTICES.md"));
      continue;
    }
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    const std::string notices = readFile(files / "THIRD-PARTY-NOTICES.md");
    for (std::string_view component : {"OpenSSL", "SQLite", "ICU", "Boost", "libcurl", "zlib", "ldns", "OpenLDAP",
                                       "libpng", "libqrencode", "Argon2", "RE2", "libssh", "{fmt}", "yaml-cpp",
                                       "pugixml", "mingw-w64 runtime", "GCC runtime", "htmx", "Tailwind CSS"}) {
      EXPECT_NE(notices.find("\n## " + std::string(component)), std::string::npos) << component;
    }
    // libssh's copyright names the LGPL by its Debian path: its text comes along.
    EXPECT_NE(notices.find("LGPL-2.1 (the text referred to as /usr/share/common-licenses/LGPL-2.1):\n\n"
                           "                  GNU LESSER GENERAL PUBLIC LICENSE"),
              std::string::npos);
    const std::string setup = readFile(files / "quorvane-setup-notices.txt");
    EXPECT_NE(setup.find("\nInter (the installer window's font)\n"), std::string::npos);
    EXPECT_NE(setup.find("The goals of the Open Font License (OFL)"), std::string::npos);
    EXPECT_NE(readFile(files / "config.example.yaml")
                  .find("\r\nserver:\r\n  # string, QUORVANE_SERVER_HTTP_ADDR\r\n  http_addr: \"127.0.0.1:443\"\r\n"),
              std::string::npos);
  }

  // The arm64 agent's link names no C++ runtime: the clang driver adds it,
  // asked by the flags of the compiler wrapper the command runs.
  const fs::path arm64 = tmp.Path() / "arm64";
  fs::create_directories(arm64);
  const fs::path wrapper = arm64 / "aarch64-w64-mingw32-clang++";
  base::WriteFileAtomic(wrapper, "#!/bin/sh\nexec clang++ --target=aarch64-w64-mingw32 -stdlib=libc++ \"$@\"\n",
                        base::FileMode::OwnerOnly)
      .value();
  base::WriteFileAtomic(arm64 / "build.ninja",
                        "rule link\n  command = " + wrapper.string() + " $in -o $out -static /opt/lib/libz.a\n" +
                            "build agent.exe: link main.obj\n",
                        base::FileMode::OwnerOnly)
      .value();
  auto r = PayloadTexts(tmp.Path() / "files-arm64", reference, {arm64.string() + ":agent.exe"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::string notices = readFile(tmp.Path() / "files-arm64" / "THIRD-PARTY-NOTICES.md");
  for (std::string_view component : {"LLVM runtime libraries (libc++, libc++abi, libunwind, compiler-rt builtins)",
                                     "mingw-w64 runtime", "zlib"}) {
    EXPECT_NE(notices.find("\n## " + std::string(component)), std::string::npos) << component;
  }
  EXPECT_NE(notices.find("---- LLVM Exceptions to the Apache 2.0 License ----"), std::string::npos);
  EXPECT_EQ(notices.find("\n## GCC runtime"), std::string::npos);
}

// The installer as it ships, with the server's Windows build: a fresh silent
// install writes its own configuration (with port 443 taken, on 8443) beside
// the example the configuration names, the service answers; an update from the previous build keeps a
// project made through the API, an update whose server stops at once is
// rolled back to the real server, and the removal leaves nothing.
TEST_F(SetupWineTest, TheRealServerInstalledUpdatedRolledBackAndRemoved) {
  ASSERT_TRUE(fs::exists(kServerProgram)) << kServerProgram << " is not built: make windows-server-build";
  ASSERT_TRUE(RegValues(kServiceKey).empty()) << "a service of an earlier run is still registered";
  ASSERT_FALSE(fs::exists(Dir() / "config.yaml")) << "a configuration of an earlier run is left";
  // Port 443 taken, as by IIS (a user without privileges cannot take it
  // anyway): the configuration the installer writes takes 8443.
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  } https{listenOn(443)};
  if (!canListen(8443) || !canListen(8444)) GTEST_SKIP() << "ports 8443 or 8444 are taken on this machine";
  addr_ = "127.0.0.1:8443";

  const Shipped shipped = ShippedInstallers();
  ASSERT_FALSE(shipped.Current.empty());
  const std::string &previous = shipped.Previous, &current = shipped.Current, stops = Installer("stops");
  const std::string &server_version = shipped.Version, &older_version = shipped.OlderVersion;
  const fs::path texts = tmp_.Path() / "texts";
  std::smatch m;

  const std::string token = "setup-wine-api-token-0123456789abcdef";
  const auto api = [&](std::vector<std::string> more, const std::string& path) {
    std::vector<std::string> args = {"curl", "-s", "-m", "10", "-w", "\n%{http_code}", "-H",
                                     "Authorization: Bearer " + token, "-H", "Content-Type: application/json"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("http://" + addr_ + path);
    auto out = peers::RunTool(args);
    return out ? *out : std::string("\n0");
  };
  const auto answers = [&](const std::string& version) {
    return base::testing::Eventually(
        [&] { return Health().starts_with("{\"status\":\"ok\",\"version\":\"" + version); },
        std::chrono::minutes(2), "the server " + version + " answers");
  };

  auto fresh = Wine({previous, "-silent"});
  ASSERT_EQ(fresh.ExitCode, 0) << fresh.Output;
  EXPECT_EQ(LastResult(), "installed");
  ASSERT_TRUE(answers(older_version)) << readFile(Dir() / "data/service.log");
  const std::string config = readFile(Dir() / "config.yaml");
  EXPECT_NE(config.find("\r\n  http_addr: \"" + addr_ + "\"\r\n"), std::string::npos) << config;
  EXPECT_NE(config.find("# Every setting with its default: config.example.yaml in this folder."), std::string::npos);
  EXPECT_EQ(readFile(Dir() / "config.example.yaml"), readFile(texts / "config.example.yaml"));
  for (std::string_view text : {"LICENSE", "THIRD-PARTY-NOTICES.md", "quorvane-setup-notices.txt"}) {
    EXPECT_GT(fs::file_size(Dir() / text), 0u) << text;
  }
  const std::string log = readFile(Dir() / "quorvane-setup.log");
  EXPECT_NE(log.find("msg=\"the default address of the web UI is taken, a new configuration takes another one\""),
            std::string::npos)
      << log;

  // The management API, switched on in the installed configuration.
  std::string with_token = readFile(Dir() / "config.yaml");
  const std::size_t server_at = with_token.find("\nserver:");
  ASSERT_NE(server_at, std::string::npos) << with_token;
  with_token.insert(with_token.find('\n', server_at + 1) + 1, "  api_token: \"" + token + "\"\r\n");
  base::WriteFileAtomic(Dir() / "config.yaml", with_token, base::FileMode::OwnerOnly).value();
  auto restarted = Wine({(Dir() / "quorvane-server.exe").string(), "service", "restart"});
  EXPECT_EQ(restarted.ExitCode, 0) << restarted.Output;
  ASSERT_TRUE(base::testing::Eventually([&] { return api({}, "/api/v1/projects").ends_with("\n200"); },
                                        std::chrono::minutes(2), "the API answers"))
      << readFile(Dir() / "data/service.log");
  const std::string created = api({"-d", "{\"name\":\"Kept through updates\"}"}, "/api/v1/projects");
  ASSERT_TRUE(created.ends_with("\n201")) << created;
  ASSERT_TRUE(std::regex_search(created, m, std::regex("\"id\":\"([0-9a-f]{32})\""))) << created;
  const std::string project = "/api/v1/projects/" + std::string(m[1]);

  {
    SCOPED_TRACE("the update from the previous build");
    auto r = Wine({current, "-silent"});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(LastResult(), "updated");
    EXPECT_TRUE(answers(server_version)) << readFile(Dir() / "data/service.log");
    const std::string kept = api({}, project);
    EXPECT_TRUE(kept.ends_with("\n200")) << kept;
    EXPECT_NE(kept.find("\"name\":\"Kept through updates\""), std::string::npos) << kept;
  }
  {
    SCOPED_TRACE("an update whose server stops after its start");
    auto r = Wine({stops, "-silent"});
    EXPECT_EQ(r.ExitCode, 1) << r.Output;
    EXPECT_NE(readFile(Dir() / "quorvane-setup.log").rfind("msg=\"setup failed\""), std::string::npos);
    EXPECT_TRUE(answers(server_version)) << "the real server runs again";
    EXPECT_TRUE(readProgram(Dir() / "quorvane-server.exe") == shipped.Program) << "the real server is back in place";
    EXPECT_TRUE(api({}, project).ends_with("\n200"));
  }
  {
    SCOPED_TRACE("removal");
    auto r = Wine({current, "-uninstall", "-silent"});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    ExpectRemoved();
    EXPECT_FALSE(fs::exists(Dir())) << "the database and data folder go with the program folder";
  }
}

// Program Files named in letters beyond ASCII and outside the ANSI code
// page, as on a Windows of another language: the real server is installed
// there, runs as a service on the configuration in that folder, and its
// removal leaves nothing. The folder is renamed in a prefix of the test's
// own, through a registry file in UTF-16 (no command line's code page).
TEST_F(SetupWineTest, TheRealServerInAProgramFolderBeyondASCII) {
  ASSERT_TRUE(fs::exists(kServerProgram)) << kServerProgram << " is not built: make windows-server-build";
  const Shipped shipped = ShippedInstallers();
  ASSERT_FALSE(shipped.Current.empty());
  UseOwnPrefix();
  // Wine names the folders of drive C: in the Unix locale's character set;
  // the test makes them in UTF-8.
  wine_env_["LC_ALL"] = "C.UTF-8";
  const std::u16string folder = u"C:\\\\Programme f\u00fcr \u03a9mega";
  const std::u16string reg = u"\ufeffWindows Registry Editor Version 5.00\r\n\r\n"
                             u"[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion]\r\n"
                             u"\"ProgramFilesDir\"=\"" + folder + u"\"\r\n";
  const fs::path reg_file = tmp_.Path() / "program-files.reg";
  base::WriteFileAtomic(reg_file, std::string(reinterpret_cast<const char*>(reg.data()), reg.size() * 2),
                        base::FileMode::OwnerOnly)
      .value();
  auto imported = Wine({"reg", "import", testing::WinePath(reg_file), "/reg:64"});
  ASSERT_EQ(imported.ExitCode, 0) << imported.Output;
  dir_ = fs::path(u8"Programme f\u00fcr \u03a9mega") / "Quorvane";
  fs::create_directories(Dir().parent_path());
  WriteConfig();

  auto r = Wine({shipped.Current, "-silent"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output << readFile(Dir() / "data/service.log") << readFile(Dir() / "quorvane-setup.log");
  EXPECT_EQ(LastResult(), "installed");
  EXPECT_TRUE(fs::exists(Dir() / "quorvane-server.exe"));
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return Health().starts_with("{\"status\":\"ok\",\"version\":\"" + shipped.Version); },
      std::chrono::minutes(2), "the server answers"))
      << readFile(Dir() / "data/service.log");
  EXPECT_TRUE(fs::exists(Dir() / "data")) << "the data folder beside the configuration";

  auto removed = Wine({shipped.Current, "-uninstall", "-silent"});
  EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
  ExpectRemoved();
  EXPECT_FALSE(fs::exists(Dir()));
  EXPECT_TRUE(fs::exists(Dir().parent_path())) << "Program Files stays";
}

// A service of the installer's name that another program registered: the
// installer takes its folder as the program folder (where that program's
// configuration would be) and registers its own server, and neither the
// install nor the removal touches the other program's files.
TEST_F(SetupWineTest, ASameNamedServiceOfAnotherProgramLosesNothing) {
  const std::string current = Installer("current");
  dir_ = "Other Vendor";
  fs::create_directories(Dir());
  const std::map<std::string, std::string> theirs = {{"their-service.exe", "MZ their own program\n"},
                                                     {"their-notes.txt", "kept\r\n"}};
  for (const auto& [name, content] : theirs) {
    base::WriteFileAtomic(Dir() / name, content, base::FileMode::OwnerOnly).value();
  }
  auto created = Wine({"sc", "create", "quorvane-server", "binPath=", "C:\\Other Vendor\\their-service.exe"});
  ASSERT_EQ(created.ExitCode, 0) << created.Output;
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } unregister{[&] { (void)Wine({"sc", "delete", "quorvane-server"}); }};
  const auto untouched = [&] {
    for (const auto& [name, content] : theirs) EXPECT_EQ(readFile(Dir() / name), content) << name;
  };
  WriteConfig();

  auto r = Wine({current, "-silent"});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(LastResult(), "updated");
  EXPECT_EQ(RegValues(kServiceKey)["ImagePath"],
            "\"C:\\Other Vendor\\quorvane-server.exe\" service run -config \"C:\\Other Vendor\\config.yaml\"");
  EXPECT_EQ(Health(), "ok\n");
  untouched();

  auto removed = Wine({current, "-uninstall", "-silent"});
  EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
  ExpectRemoved();
  untouched();
  EXPECT_FALSE(fs::exists(Dir() / "quorvane-server.exe"));
}

}  // namespace
}  // namespace quorvane
