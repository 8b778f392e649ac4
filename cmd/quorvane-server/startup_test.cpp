#include "startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/secret.h"
#include "cmd_test_support.h"
#include "config/config.h"
#include "crypto/password.h"

namespace quorvane::servercmd {
namespace {

namespace fs = std::filesystem;
using testing::Captured;
using testing::CommandTest;

unsigned ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Argon2 with 64 MiB is slow under the sanitizers: each hash is made once.
const std::string& HashOf(std::string_view password) {
  static std::map<std::string, std::string, std::less<>> hashes;
  auto it = hashes.find(password);
  if (it == hashes.end()) {
    auto h = crypto::HashPassword(base::Secret(password));
    EXPECT_TRUE(h);
    it = hashes.emplace(std::string(password), h ? *h : "").first;
  }
  return it->second;
}

class LoadServerTest : public CommandTest {
 protected:
  Result<serverConfig> Load(std::string_view cfg_path = "", RunMode mode = RunMode::Headless) {
    return loadServer(proc_, cfg_path, mode);
  }
};

TEST_F(LoadServerTest, EmptyFolderGetsAConfigWithKeyAndAddress) {
  auto sc = Load();
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(sc->cfgPath, "config.yaml") << "the run saves to the file it wrote";
  EXPECT_EQ(sc->paths.config, (Dir() / "config.yaml").string());
  EXPECT_EQ(sc->paths.database, (Dir() / "quorvane.db").string());
  EXPECT_EQ(sc->paths.dataDir, (Dir() / "data").string());
  EXPECT_TRUE(fs::is_directory(Dir() / "data"));
  EXPECT_EQ(ModeOf(Dir() / "data"), 0700u);
  EXPECT_EQ(ModeOf(Dir() / "config.yaml"), 0600u);
  auto reread = config::Load("config.yaml", {});
  ASSERT_TRUE(reread) << reread.error().Message();
  EXPECT_EQ(reread->Server.MasterKey, sc->cfg.Server.MasterKey);
  EXPECT_FALSE(sc->cfg.Server.MasterKey.empty());
  EXPECT_EQ(reread->Server.HTTPAddr, "127.0.0.1:443");
  EXPECT_TRUE(reread->Server.HTTPAddrSet);
  EXPECT_EQ(sc->cfg.Server.HTTPAddr, "127.0.0.1:443");
  EXPECT_TRUE(sc->adminSetup);
  EXPECT_EQ(sc->cfg.Auth.LocalAdminUser, "admin");
  EXPECT_FALSE(sc->interactive);
  EXPECT_FALSE(sc->service);
  std::string log = err_.Text();
  EXPECT_NE(log.find("msg=\"starting quorvane-server\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"generated a new master key"), std::string::npos) << log;
  EXPECT_EQ(out_.Text(), "");
  // The next start finds both and writes nothing.
  std::string before = Read("config.yaml");
  auto again = Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cfgPath, "config.yaml");
  EXPECT_EQ(Read("config.yaml"), before);
}

TEST_F(LoadServerTest, UnfinishedSavesOfTheConfigAreRemoved) {
  Write("config.yaml", "server:\n  http_addr: \"127.0.0.1:8443\"\n");
  const struct {
    std::string_view name;
    std::string file;
    bool removed;
  } kCases[] = {
      {.name = "a save of config.yaml", .file = ".config.yaml.tmp-a1B2c3", .removed = true},
      {.name = "another file's save", .file = ".other.yaml.tmp-a1B2c3", .removed = false},
      {.name = "not the temporary name", .file = ".config.yaml.tmp-toolong", .removed = false},
      {.name = "an operator's copy", .file = "config.yaml.bak", .removed = false},
  };
  for (const auto& c : kCases) Write(c.file, "half");
  auto sc = Load();
  ASSERT_TRUE(sc) << sc.error().Message();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(Dir() / c.file), !c.removed);
  }
  EXPECT_NE(err_.Text().find("count=1"), std::string::npos) << err_.Text();
}

TEST_F(LoadServerTest, CommentsOfAnExistingFileSurvive) {
  Write("config.yaml",
        "# Quorvane\n"
        "server:\n"
        "  # where the data lives\n"
        "  data_dir: \"state\"   # keep\n"
        "logging:\n"
        "  level: debug\n");
  auto sc = Load();
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(sc->cfgPath, "config.yaml");
  EXPECT_EQ(sc->paths.dataDir, (Dir() / "state").string());
  std::string text = Read("config.yaml");
  for (std::string_view kept : {"# Quorvane\n", "  # where the data lives\n", "  data_dir: \"state\"   # keep\n",
                                "logging:\n  level: debug\n", "master_key: ", "http_addr: \"127.0.0.1:443\""}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
  }
}

TEST_F(LoadServerTest, ListenAddress) {
  const struct {
    std::string_view name;
    std::string yaml;
    std::vector<std::string> files;
    config::Environment env;
    std::string want_addr;
    bool written;  // http_addr lands in the file
    bool warned;
  } kCases[] = {
      {.name = "new installation", .yaml = "", .want_addr = "127.0.0.1:443", .written = true},
      {.name = "existing database", .yaml = "", .files = {"quorvane.db"}, .want_addr = ":8080", .warned = true},
      {.name = "existing database as file URI",
       .yaml = "database:\n  dsn: \"file:my.db?cache=shared\"\n",
       .files = {"my.db"},
       .want_addr = ":8080",
       .warned = true},
      {.name = "file URI of a new database",
       .yaml = "database:\n  dsn: \"file:my.db?cache=shared\"\n",
       .want_addr = "127.0.0.1:443",
       .written = true},
      {.name = "database in memory",
       .yaml = "database:\n  dsn: \":memory:\"\n",
       .files = {":memory:"},
       .want_addr = "127.0.0.1:443",
       .written = true},
      {.name = "set in the file",
       .yaml = "server:\n  http_addr: \"0.0.0.0:8443\"\n",
       .files = {"quorvane.db"},
       .want_addr = "0.0.0.0:8443"},
      {.name = "set by the environment",
       .yaml = "",
       .env = {{"QUORVANE_SERVER_HTTP_ADDR", "127.0.0.1:9443"}},
       .want_addr = "127.0.0.1:9443"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(Dir())) fs::remove_all(e.path());
    const std::string key_line = "  master_key: \"" + std::string(43, 'A') + "=\"\n";
    Write("config.yaml", c.yaml.find("server:") != std::string::npos ? c.yaml + key_line
                                                                      : c.yaml + "server:\n" + key_line);
    for (const auto& f : c.files) Write(f, "");
    Captured err;
    proc_.Err = err.File();
    proc_.Env = c.env;
    auto sc = Load();
    ASSERT_TRUE(sc) << sc.error().Message();
    EXPECT_EQ(sc->cfg.Server.HTTPAddr, c.want_addr);
    std::string text = Read("config.yaml");
    EXPECT_EQ(text.find("http_addr: \"127.0.0.1:443\"") != std::string::npos, c.written) << text;
    std::string log = err.Text();
    EXPECT_EQ(log.find("server.http_addr is not set; keeping the former default") != std::string::npos, c.warned)
        << log;
    if (c.warned) {
      EXPECT_NE(log.find("addr=:8080"), std::string::npos) << log;
    }
  }
}

TEST(DatabaseExistsTest, NamesOfTheDatabaseFile) {
  auto dir = base::TempDir::Make("dsn");
  ASSERT_TRUE(dir);
  const std::string db = (dir->Path() / "q db.sqlite").string();
  ASSERT_TRUE(base::WriteFileAtomic(db, "", base::FileMode::OwnerOnly));
  const struct {
    std::string_view name;
    std::string dsn;
    bool want;
  } kCases[] = {
      {.name = "plain path", .dsn = db, .want = true},
      {.name = "missing plain path", .dsn = db + ".gone", .want = false},
      {.name = "empty", .dsn = "", .want = false},
      {.name = "memory", .dsn = ":memory:", .want = false},
      {.name = "file URI", .dsn = "file:" + db, .want = true},
      {.name = "file URI with query", .dsn = "file:" + db + "?mode=rwc&_busy_timeout=5000", .want = true},
      {.name = "file URI with empty authority", .dsn = "file://" + db, .want = true},
      {.name = "file URI with percent escapes", .dsn = "file:" + dir->Path().string() + "/q%20db.sqlite", .want = true},
      {.name = "missing file URI", .dsn = "file:" + db + ".gone?mode=rwc", .want = false},
      {.name = "memory URI", .dsn = "file::memory:?cache=shared", .want = false},
      {.name = "memory mode URI", .dsn = "file:" + db + "?mode=memory", .want = false},
      {.name = "beneath a file", .dsn = db + "/x.db", .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(databaseExists(c.dsn), c.want) << c.dsn;
  }
}

TEST_F(LoadServerTest, LocalAdministratorStates) {
  const std::string former = HashOf(kFormerDefaultPassword);
  const std::string other = HashOf("correct horse");
  const struct {
    std::string_view name;
    std::string auth;
    config::Environment env;
    bool setup, first_run, legacy, must_change, saver;
  } kCases[] = {
      {.name = "nothing set", .auth = "", .setup = true, .saver = true},
      {.name = "former default password",
       .auth = "  local_admin_password_hash: \"" + former + "\"\n",
       .legacy = true,
       .must_change = true,
       .saver = true},
      {.name = "former default password owned by the environment",
       .auth = "  local_admin_password_hash: \"" + former + "\"\n",
       .env = {{"QUORVANE_ADMIN_PASSWORD_HASH", former}}},
      {.name = "change already required",
       .auth = "  local_admin_password_hash: \"" + other + "\"\n  local_admin_must_change: true\n",
       .first_run = true,
       .must_change = true,
       .saver = true},
      {.name = "change required, password from the environment",
       .auth = "  local_admin_password_hash: \"" + other + "\"\n  local_admin_must_change: true\n",
       .env = {{"QUORVANE_AUTH_LOCAL_ADMIN_PASSWORD", "from env"}},
       .must_change = true},
      {.name = "another password", .auth = "  local_admin_password_hash: \"" + other + "\"\n", .saver = true},
      {.name = "malformed hash", .auth = "  local_admin_password_hash: \"$argon2id$nonsense\"\n", .saver = true},
      {.name = "plain password", .auth = "  local_admin_password: \"kelmotra\"\n", .saver = true},
      {.name = "directory sign-in only", .auth = "  ldap:\n    url: \"ldap://127.0.0.1:1\"\n", .saver = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string yaml = "server:\n  http_addr: \":1\"\n  master_key: \"" + std::string(43, 'A') +
                             "=\"\nauth:\n  local_admin_user: \"root\"\n" + c.auth;
    Write("config.yaml", yaml);
    proc_.Env = c.env;
    Captured err;
    proc_.Err = err.File();
    auto sc = Load();
    ASSERT_TRUE(sc) << sc.error().Message();
    EXPECT_EQ(sc->adminSetup, c.setup);
    EXPECT_EQ(sc->firstRunPassword, c.first_run);
    EXPECT_EQ(sc->legacyDefaultPassword, c.legacy);
    EXPECT_EQ(sc->cfg.Auth.LocalAdminMustChange, c.must_change);
    EXPECT_EQ(static_cast<bool>(adminHashSaver(sc->cfgPath, proc_.Env)), c.saver);
    EXPECT_EQ(Read("config.yaml"), yaml) << "nothing is written";
    EXPECT_EQ(err.Text().find("former default password") != std::string::npos, c.legacy) << err.Text();
    if (c.legacy) {
      EXPECT_NE(err.Text().find("user=root"), std::string::npos) << err.Text();
    }
  }
}

TEST_F(LoadServerTest, LogsGoWhereTheRunModeSays) {
  const struct {
    std::string_view name;
    RunMode mode;
    bool out, err, buffer, service_log;
  } kCases[] = {
      {.name = "headless", .mode = RunMode::Headless, .err = true},
      {.name = "interactive", .mode = RunMode::Interactive, .out = true, .buffer = true},
      {.name = "service", .mode = RunMode::Service, .service_log = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(Dir())) fs::remove_all(e.path());
    Captured out, err;
    proc_.Out = out.File();
    proc_.Err = err.File();
    auto sc = Load("", c.mode);
    ASSERT_TRUE(sc) << sc.error().Message();
    auto has_start = [](const std::string& text) { return text.find("starting quorvane-server") != std::string::npos; };
    EXPECT_EQ(has_start(out.Text()), c.out) << out.Text();
    EXPECT_EQ(has_start(err.Text()), c.err) << err.Text();
    EXPECT_EQ(has_start(Read("data/service.log")), c.service_log);
    EXPECT_EQ(static_cast<bool>(sc->logBuffer), c.buffer);
    EXPECT_EQ(static_cast<bool>(sc->logSwitch), c.buffer);
    EXPECT_EQ(sc->interactive, c.mode == RunMode::Interactive);
    EXPECT_EQ(sc->service, c.mode == RunMode::Service);
    if (sc->logBuffer) {
      auto lines = sc->logBuffer->Lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(has_start(lines.front())) << "from the first line on";
      // The console moves the log elsewhere; the buffer keeps every line.
      auto moved = std::make_shared<logging::LineBuffer>();
      sc->logSwitch->Set(moved);
      sc->logger->Info("after the switch");
      EXPECT_EQ(out.Text().find("after the switch"), std::string::npos);
      EXPECT_EQ(moved->Lines().size(), 1u);
      EXPECT_NE(sc->logBuffer->Lines().back().find("after the switch"), std::string::npos);
    }
    if (c.service_log) {
      EXPECT_EQ(ModeOf(Dir() / "data" / "service.log"), 0600u);
    }
  }
}

TEST_F(LoadServerTest, BadConfigurationFailsWithoutWriting) {
  const struct {
    std::string_view name;
    std::string config_path;
    std::string error_start;
  } kCases[] = {
      {.name = "invalid YAML", .config_path = "", .error_start = "parse config \"config.yaml\": "},
      {.name = "missing file given", .config_path = "other.yaml", .error_start = "read config \"other.yaml\": "},
      {.name = "folder given", .config_path = "folder", .error_start = "read config \"folder\": "},
  };
  fs::create_directory(Dir() / "folder");
  Write("config.yaml", "server: [broken\n");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sc = Load(c.config_path);
    ASSERT_FALSE(sc);
    EXPECT_TRUE(sc.error().Message().starts_with(c.error_start)) << sc.error().Message();
  }
  EXPECT_EQ(Read("config.yaml"), "server: [broken\n");
  EXPECT_FALSE(fs::exists(Dir() / "other.yaml"));
  EXPECT_FALSE(fs::exists(Dir() / "data"));
}

TEST_F(LoadServerTest, ServiceLogThatCannotBeOpened) {
  Write("data", "a file, not a folder");
  auto sc = Load("", RunMode::Service);
  ASSERT_FALSE(sc);
  EXPECT_TRUE(sc.error().Message().starts_with("create data dir for the service log: ")) << sc.error().Message();
  fs::remove(Dir() / "data");
  fs::create_directories(Dir() / "data" / "service.log");
  auto log = openServiceLog((Dir() / "data").string());
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error().Message().starts_with("open service log \"" + (Dir() / "data" / "service.log").string() +
                                                "\": "))
      << log.error().Message();
}

TEST_F(CommandTest, ServiceLogInTheWorkingFolderLeavesItsMode) {
  fs::permissions(Dir(), fs::perms(0755));
  auto log = openServiceLog("");
  ASSERT_TRUE(log) << log.error().Message();
  (*log)->Write("line\n");
  EXPECT_EQ(Read("service.log"), "line\n");
  EXPECT_EQ(ModeOf(Dir()), 0755u);
  auto nested = openServiceLog((Dir() / "a" / "b").string());
  ASSERT_TRUE(nested);
  EXPECT_EQ(ModeOf(Dir() / "a"), 0700u);
  EXPECT_EQ(ModeOf(Dir() / "a" / "b"), 0700u);
}

TEST_F(CommandTest, DatabaseFilesAreCreatedOwnerOnly) {
  Write("q.db-wal", "kept");
  fs::permissions(Dir() / "q.db-wal", fs::perms(0640));
  prepareDatabaseFiles({.database = (Dir() / "q.db").string()});
  EXPECT_EQ(ModeOf(Dir() / "q.db"), 0600u);
  EXPECT_EQ(ModeOf(Dir() / "q.db-shm"), 0600u);
  EXPECT_EQ(ModeOf(Dir() / "q.db-wal"), 0640u);
  EXPECT_EQ(Read("q.db-wal"), "kept");
  prepareDatabaseFiles({.database = (Dir() / "missing" / "q.db").string()});  // ignored
  prepareDatabaseFiles({});
}

TEST_F(CommandTest, PathsOfTheInstallation) {
  config::Config cfg = config::Default();
  cfg.Database.DSN = "file:x.db";
  cfg.Server.DataDir = "";
  auto p = pathsOf("", cfg);
  EXPECT_EQ(p.config, (Dir() / "config.yaml").string());
  EXPECT_EQ(p.database, "");
  EXPECT_EQ(p.dataDir, "");
  EXPECT_FALSE(p.exe.empty());
  cfg.Database.DSN = "sub/../q.db";
  cfg.Server.DataDir = "/var/lib/quorvane/";
  p = pathsOf("etc/q.yaml", cfg);
  EXPECT_EQ(p.config, (Dir() / "etc" / "q.yaml").string());
  EXPECT_EQ(p.database, (Dir() / "q.db").string());
  EXPECT_EQ(p.dataDir, "/var/lib/quorvane/");
}

TEST_F(CommandTest, AdminHashForTheWebLayer) {
  config::Auth auth;
  EXPECT_EQ(*resolveAdminHash(auth), "");
  auth.LocalAdminPassword = "plain";
  auto hashed = resolveAdminHash(auth);
  ASSERT_TRUE(hashed);
  EXPECT_TRUE(*crypto::VerifyPassword(*hashed, base::Secret(std::string_view("plain"))));
  auth.LocalAdminPasswordHash = "$argon2id$stored";
  EXPECT_EQ(*resolveAdminHash(auth), "$argon2id$stored");

  Write("config.yaml", "# mine\nauth:\n  local_admin_must_change: true\n");
  auto save = adminHashSaver("", {});
  ASSERT_TRUE(save);
  ASSERT_TRUE(save("$argon2id$new"));
  auto cfg = config::Load("config.yaml", {});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Auth.LocalAdminPasswordHash, "$argon2id$new");
  EXPECT_FALSE(cfg->Auth.LocalAdminMustChange);
  EXPECT_TRUE(Read("config.yaml").starts_with("# mine\n"));
  EXPECT_FALSE(adminHashSaver("", {{"QUORVANE_ADMIN_PASSWORD", "x"}}));
}

TEST_F(CommandTest, UnprivilegedRunsOnlyCheck) {
  // As root every console run counts as privileged; the unprivileged path
  // only runs for other users.
  if (::geteuid() == 0) GTEST_SKIP() << "runs as root";
  Write("config.yaml", "");
  fs::permissions(Dir() / "config.yaml", fs::perms(0644));
  installPaths paths{.config = (Dir() / "config.yaml").string(), .dataDir = (Dir() / "data").string()};
  EXPECT_TRUE(protectInstallation(paths, false, false).empty());
  auto reports = protectInstallation(paths, false, true);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(fs::is_directory(Dir() / "data"));
  EXPECT_EQ(ModeOf(Dir() / "config.yaml"), 0644u);
}

}  // namespace
}  // namespace quorvane::servercmd
