#include "winsetup/plan.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file.h"
#include "winsetup/tree_testing.h"

namespace quorvane::winsetup {
namespace {

namespace fs = std::filesystem;
using testing::WriteTestFile;

TEST(PlanTest, ServiceCommandLine) {
  const struct {
    std::string_view name, command, exe, config;
  } kCases[] = {
      {.name = "quoted paths with blanks",
       .command = "\"C:\\Program Files\\Quorvane\\quorvane-server.exe\" service run -config \"C:\\Program Files\\Quorvane\\config.yaml\"",
       .exe = "C:\\Program Files\\Quorvane\\quorvane-server.exe", .config = "C:\\Program Files\\Quorvane\\config.yaml"},
      {.name = "unquoted exe, two dashes and equals",
       .command = "  C:\\Quorvane\\quorvane-server.exe service run --config=C:\\Quorvane\\my config.yaml ",
       .exe = "C:\\Quorvane\\quorvane-server.exe", .config = "C:\\Quorvane\\my"},
      {.name = "upper-case EXE", .command = "C:\\Q\\Quorvane-Server.EXE -config c.yaml",
       .exe = "C:\\Q\\Quorvane-Server.EXE", .config = "c.yaml"},
      {.name = "config as the last argument", .command = "\"C:\\q.exe\" service run -config", .exe = "C:\\q.exe", .config = ""},
      {.name = "no config", .command = "\"C:\\q.exe\" service run", .exe = "C:\\q.exe", .config = ""},
      {.name = "a longer flag is no config", .command = "C:\\q.exe -configfile x", .exe = "C:\\q.exe", .config = ""},
      {.name = "a word without dash is no flag", .command = "C:\\q.exe config x -config y", .exe = "C:\\q.exe", .config = "y"},
      {.name = "unclosed quote", .command = "\"C:\\Program Files\\q.exe service", .exe = "C:\\Program Files\\q.exe service", .config = ""},
      {.name = "no exe", .command = "/usr/bin/quorvane-server -config /etc/q.yaml", .exe = "/usr/bin/quorvane-server -config /etc/q.yaml", .config = ""},
      {.name = "empty", .command = "   ", .exe = "", .config = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceExeOf(c.command), c.exe);
    EXPECT_EQ(ConfigOf(c.command), c.config);
  }
}

TEST(PlanTest, SplitArgs) {
  const struct {
    std::string_view name, input;
    std::vector<std::string> want;
  } kCases[] = {
      {.name = "three backslashes and a quote", .input = "a\\\\\\\"b", .want = {"a\\\"b"}},
      {.name = "two backslashes and a quote", .input = "a\\\\\"b c\"", .want = {"a\\b c"}},
      {.name = "empty quotes", .input = "x \"\" y", .want = {"x", "", "y"}},
      {.name = "two words quoted", .input = "\"two words\"", .want = {"two words"}},
      {.name = "lone backslashes", .input = "C:\\a\\\\b\\", .want = {"C:\\a\\\\b\\"}},
      {.name = "runs of blanks and tabs", .input = " \t a \t\t b  ", .want = {"a", "b"}},
      {.name = "quote inside a word", .input = "a\"b c\"d", .want = {"ab cd"}},
      {.name = "unbalanced quote runs to the end", .input = "a \"b c", .want = {"a", "b c"}},
      {.name = "nothing", .input = "", .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitArgs(c.input), c.want);
  }
  // The longest command line Windows allows, with unbalanced quotes.
  std::string huge = "C:\\q.exe -config ";
  while (huge.size() < 32767) huge += "\"\\\\\" a";
  huge.resize(32767);
  EXPECT_FALSE(splitArgs(huge).empty());
  EXPECT_FALSE(ConfigOf(huge).empty());
}

TEST(PlanTest, ImageNamedAndOwnership) {
  EXPECT_TRUE(imageNamed("Quorvane-Server.EXE", "quorvane-server.exe"));
  EXPECT_TRUE(imageNamed("quorvane-server.exe.old-20260301140509.1", "quorvane-server.exe"));
  EXPECT_FALSE(imageNamed("quorvane-server.exe2", "quorvane-server.exe"));
  EXPECT_FALSE(imageNamed("quorvane-server", "quorvane-server.exe"));

  const struct {
    std::string_view name;
    bool owned;
  } kOwned[] = {{"quorvane-server.exe", true}, {"Quorvane-Setup.log", true}, {".quorvane-update-x", true},
                {"CONFIG.YAML", true},         {"license", true},            {"third-party-notices.md", true},
                {"config.yaml.bak", false},    {"notes.txt", false},         {".quorvanex", false}};
  for (const auto& c : kOwned) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Owned(c.name), c.owned);
  }
  EXPECT_TRUE(WholeFolder("c:\\program files\\quorvane\\", "C:\\Program Files\\Quorvane"));
  EXPECT_TRUE(WholeFolder("D:\\Apps\\MyQuorvane", "C:\\Program Files\\Quorvane"));
  EXPECT_FALSE(WholeFolder("D:\\Apps", "C:\\Program Files\\Quorvane"));
  EXPECT_EQ(portOf("127.0.0.1:8443"), 8443);
  EXPECT_EQ(portOf(":443"), 443);
  EXPECT_EQ(portOf("[::1]:80"), 80);
  EXPECT_EQ(portOf("localhost"), 0);
  EXPECT_EQ(portOf("h:x"), 0);
  EXPECT_EQ(cleanerScript(42, "C:\\Q\\it's.exe", "C:\\Q"),
            "Wait-Process -Id 42 -ErrorAction SilentlyContinue; foreach ($i in 1..20) { if (-not (Test-Path -LiteralPath "
            "'C:\\Q\\it''s.exe')) { break }; Remove-Item -LiteralPath 'C:\\Q\\it''s.exe' -Force -ErrorAction "
            "SilentlyContinue; if (Test-Path -LiteralPath 'C:\\Q\\it''s.exe') { Start-Sleep -Milliseconds 500 } }; if "
            "(-not (Get-ChildItem -LiteralPath 'C:\\Q' -Force -ErrorAction SilentlyContinue)) { Remove-Item "
            "-LiteralPath 'C:\\Q' -Force -ErrorAction SilentlyContinue }");
}

TEST(PlanTest, Target) {
  const std::string def = "C:\\Program Files\\Quorvane";
  const std::vector<std::string> prot = {"C:\\Windows", "C:\\Windows\\System32", "C:\\Program Files"};
  const struct {
    std::string_view name;
    Inventory inv;
    std::string_view want;
  } kCases[] = {
      {.name = "service folder", .inv = {.ServiceExe = "D:\\Q\\quorvane-server.exe", .ServiceDirOK = true, .AppsDir = "E:\\A", .AppsDirOK = true}, .want = "D:\\Q"},
      {.name = "service folder missing", .inv = {.ServiceExe = "D:\\Q\\quorvane-server.exe", .ServiceDirOK = false, .AppsDir = "E:/A/", .AppsDirOK = true}, .want = "E:\\A"},
      {.name = "service in a drive root", .inv = {.ServiceExe = "D:\\quorvane-server.exe", .ServiceDirOK = true, .AppsDir = "E:\\A", .AppsDirOK = true}, .want = "E:\\A"},
      {.name = "service in the Windows folder", .inv = {.ServiceExe = "c:\\windows\\quorvane-server.exe", .ServiceDirOK = true}, .want = def},
      {.name = "apps entry without program", .inv = {.AppsDir = "E:\\A", .AppsDirOK = false}, .want = def},
      {.name = "apps entry in a protected folder", .inv = {.AppsDir = "C:\\Program Files\\", .AppsDirOK = true}, .want = def},
      {.name = "nothing", .inv = {}, .want = def},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Target(def, prot, c.inv), c.want);
  }
}

TEST(PlanTest, Decide) {
  const std::string exe = "C:\\Program Files\\Quorvane\\quorvane-server.exe";
  const Ver payload = ParseVer("v1.0.15.195+c74531c").first;
  const Ver newer = ParseVer("1.0.16.1").first;
  const Inventory same = {.ServicePresent = true, .ServiceRunning = true, .ServiceExe = "c:/program files/quorvane/QUORVANE-SERVER.EXE",
                          .ExePresent = true, .Installed = newer};
  auto with = [&](auto change) {
    Inventory inv = same;
    change(inv);
    return inv;
  };
  const struct {
    std::string_view name;
    Inventory inv;
    bool allow;
    Action want;
  } kCases[] = {
      {.name = "newer, same program", .inv = same, .allow = false, .want = Action::KeepNewer},
      {.name = "newer, downgrade allowed", .inv = same, .allow = true, .want = Action::Overwrite},
      {.name = "newer, service stopped", .inv = with([](Inventory& i) { i.ServiceRunning = false; }), .allow = false, .want = Action::KeepNewer},
      {.name = "newer, service disabled", .inv = with([](Inventory& i) { i.ServiceDisabled = true; }), .allow = false, .want = Action::Overwrite},
      {.name = "newer, no service", .inv = with([](Inventory& i) { i.ServicePresent = false; i.ServiceExe.clear(); }), .allow = false, .want = Action::Overwrite},
      {.name = "newer, service runs another program", .inv = with([](Inventory& i) { i.ServiceExe = "D:\\other\\quorvane-server.exe"; }), .allow = false, .want = Action::Overwrite},
      {.name = "same version", .inv = with([&](Inventory& i) { i.Installed = payload; }), .allow = false, .want = Action::Overwrite},
      {.name = "version not found", .inv = with([](Inventory& i) { i.Installed = Ver{}; }), .allow = false, .want = Action::Overwrite},
      {.name = "program gone, service left", .inv = with([](Inventory& i) { i.ExePresent = false; }), .allow = false, .want = Action::Overwrite},
      {.name = "nothing", .inv = {}, .allow = false, .want = Action::Fresh},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decide(exe, payload, c.allow, c.inv), c.want);
  }
  EXPECT_EQ(ActionName(Action::KeepNewer), "keep-newer");
}

class PlanFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("winsetup-plan");
    ASSERT_TRUE(dir);
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
  }
  fs::path At(std::string_view name) const { return tmp_->Path() / std::string(name); }
  std::unique_ptr<base::TempDir> tmp_;
};

TEST_F(PlanFilesTest, ConfigPath) {
  fs::create_directories(At("etc"));
  const std::string dir = At("prog").string();
  const struct {
    std::string_view name;
    std::string config, want;
  } kCases[] = {
      {.name = "absolute in an existing folder", .config = At("etc/../etc/q.yaml").string(), .want = At("etc/q.yaml").string()},
      {.name = "relative falls back", .config = "conf/q.yaml", .want = dir + "/config.yaml"},
      {.name = "folder missing falls back", .config = At("none/q.yaml").string(), .want = dir + "/config.yaml"},
      {.name = "none", .config = "", .want = dir + "/config.yaml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigPath({.ServiceConfig = c.config, .Dir = dir}), c.want);
  }
}

TEST_F(PlanFilesTest, ServerOf) {
  const struct {
    std::string_view name;
    std::string yaml;  // "-": no file
    bool database = false;
    config::Environment env = {};
    std::string listen;
    bool https = false;
    std::string agent = ":8444", data = "data", db = "quorvane.db";
    bool failed = false;
  } kCases[] = {
      {.name = "no file", .yaml = "-", .listen = "127.0.0.1:443"},
      {.name = "old installation beside its database", .yaml = "logging:\n  level: info\n", .database = true, .listen = ":8080"},
      {.name = "file sets the address", .yaml = "server:\n  http_addr: \"0.0.0.0:9443\"\n", .database = true, .listen = "0.0.0.0:9443"},
      {.name = "environment sets the address", .yaml = "-", .database = true, .env = {{"QUORVANE_HTTP_ADDR", ":7443"}}, .listen = ":7443"},
      {.name = "TLS, data and database elsewhere",
       .yaml = "server:\n  tls_cert: c.pem\n  tls_key: k.pem\n  data_dir: /srv/qdata\ndatabase:\n  dsn: db/q.db\nagent:\n  listen_addr: \":9444\"\n",
       .listen = "127.0.0.1:443", .https = true, .agent = ":9444", .data = "/srv/qdata", .db = "db/q.db"},
      {.name = "database no file", .yaml = "database:\n  dsn: \"file:q.db?mode=rwc\"\n", .listen = "127.0.0.1:443", .db = ""},
      {.name = "file does not parse", .yaml = "server: [\n", .database = true, .listen = ":8080", .failed = true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = At("case" + std::to_string(++n));
    fs::create_directories(dir);
    const fs::path cfg = dir / "config.yaml";
    if (c.yaml != "-") WriteTestFile(cfg, c.yaml);
    if (c.database) WriteTestFile(dir / "quorvane.db", "SQLite");
    auto facts = ServerOf(cfg.string(), c.env);
    EXPECT_EQ(facts.Listen, c.listen);
    EXPECT_EQ(facts.HTTPS, c.https);
    EXPECT_EQ(facts.AgentAddr, c.agent);
    EXPECT_EQ(facts.DataDir, c.data.starts_with("/") ? c.data : (dir / c.data).string());
    EXPECT_EQ(facts.Database, c.db.empty() ? "" : (dir / c.db).string());
    EXPECT_EQ(facts.LoadErr.has_value(), c.failed);
    if (facts.LoadErr) {
      EXPECT_NE(facts.LoadErr->Message().find("config"), std::string::npos) << facts.LoadErr->Message();
    }
  }
}

TEST(PlanURLTest, WebAndLoopbackURL) {
  const struct {
    std::string_view name, listen;
    bool https;
    std::string_view want;
  } kCases[] = {
      {.name = "port only, https", .listen = ":443", .https = true, .want = "https://localhost:443/"},
      {.name = "any address, http", .listen = "0.0.0.0:8080", .https = false, .want = "http://127.0.0.1:8080/"},
      {.name = "old default", .listen = ":8080", .https = false, .want = "http://127.0.0.1:8080/"},
      {.name = "loopback v6", .listen = "[::1]:8443", .https = true, .want = "https://localhost:8443/"},
      {.name = "any v6", .listen = "[::]:80", .https = false, .want = "http://127.0.0.1:80/"},
      {.name = "LOCALHOST", .listen = "LOCALHOST:1", .https = false, .want = "http://127.0.0.1:1/"},
      {.name = "loopback 127.1.2.3", .listen = "127.1.2.3:9", .https = true, .want = "https://localhost:9/"},
      {.name = "named host", .listen = "cm.example.com:443", .https = true, .want = "https://cm.example.com:443/"},
      {.name = "other v6", .listen = "[fd00::1]:443", .https = true, .want = "https://[fd00::1]:443/"},
      {.name = "no port", .listen = "cm.example.com", .https = true, .want = "https://localhost:443/"},
      {.name = "empty port", .listen = "cm.example.com:", .https = false, .want = "http://127.0.0.1:443/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WebURL(c.listen, c.https), c.want);
  }
  const struct {
    std::string_view name, url, want;
  } kLoop[] = {
      {.name = "https", .url = "https://cm.example.com:8443/x", .want = "https://localhost:8443/"},
      {.name = "http", .url = "http://[fd00::1]:80", .want = "http://127.0.0.1:80/"},
      {.name = "no port", .url = "https://cm.example.com/", .want = "http://127.0.0.1:443/"},
      {.name = "other scheme", .url = "ftp://h:21/", .want = "http://127.0.0.1:443/"},
      {.name = "no URL", .url = "::", .want = "http://127.0.0.1:443/"},
  };
  for (const auto& c : kLoop) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoopbackURL(c.url), c.want);
  }
}

TEST(PlanNetTest, BindableMeetsARealListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto busy = Bindable(taken);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "listen tcp " + taken + ": bind: address already in use");
  ::close(fd);
  EXPECT_TRUE(Bindable(taken)) << "free again once the listener closed";
  EXPECT_TRUE(Bindable("127.0.0.1:0"));
  EXPECT_FALSE(Bindable("no-port"));
  EXPECT_TRUE(isFile("/proc/self/exe") || isFile("/bin/sh"));
  EXPECT_FALSE(isFile("/"));
  EXPECT_FALSE(isFile(""));
}

}  // namespace
}  // namespace quorvane::winsetup
