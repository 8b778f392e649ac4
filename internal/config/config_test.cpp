#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/config.h"
#include "config/files_testing.h"
#include "config/keys_internal.h"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class LoadTest : public ConfigFilesTest {
 protected:
  std::string File(std::string_view yaml) { return Write("config.yaml", yaml); }
  Result<Config> LoadYAML(std::string_view yaml, const Environment& env = {}) { return Load(File(yaml), env); }
};

TEST_F(LoadTest, EmptyPathGivesTheDefaults) {
  auto cfg = Load("", {});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Logging.Level, "info");
  EXPECT_EQ(cfg->Logging.Format, "text");
  EXPECT_EQ(cfg->Database.Driver, "sqlite");
  EXPECT_EQ(cfg->Database.DSN, "quorvane.db");
  EXPECT_EQ(cfg->Server.HTTPAddr, "127.0.0.1:443");
  EXPECT_FALSE(cfg->Server.HTTPAddrSet);
  EXPECT_EQ(cfg->Server.DataDir, "data");
  EXPECT_EQ(cfg->Server.RenewInterval, "1h");
  EXPECT_EQ(cfg->Server.DNSResolvers, (Strings{"cloudflare", "google", "quad9"}));
  EXPECT_EQ(cfg->Auth.LocalAdminUser, "admin");
  EXPECT_EQ(cfg->Auth.SessionTTL, "12h");
  EXPECT_FALSE(cfg->Auth.LDAP.Enabled());
  EXPECT_EQ(cfg->Agent.DataDir, "agent-data");
  EXPECT_EQ(cfg->Agent.MaxParallel, 4);
  EXPECT_EQ(cfg->Agent.PollInterval, "30s");
  EXPECT_EQ(cfg->Agent.ListenAddr, ":8444");
  EXPECT_EQ(cfg->Agent.ScanInterval, "24h");
  EXPECT_EQ(cfg->Agent.AutoUpdateAfter, "24h");
  EXPECT_EQ(cfg->Update.Mode, "auto");
  EXPECT_EQ(cfg->Update.Interval, "6h");
  EXPECT_TRUE(cfg->Proxy.NoProxy.empty());
  EXPECT_TRUE(cfg->Warnings.empty());
  // Each call gets its own list.
  auto a = Default();
  a.Server.DNSResolvers.push_back("x");
  EXPECT_EQ(Default().Server.DNSResolvers.size(), 3u);
}

TEST_F(LoadTest, MissingFileFails) {
  auto path = (Dir() / "absent.yaml").string();
  auto cfg = Load(path, {});
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Message().starts_with("read config \"" + path + "\": ")) << cfg.error().Message();
}

TEST_F(LoadTest, YAMLValues) {
  const struct {
    std::string_view name, yaml;
    void (*check)(const Config&);
  } kCases[] = {
      {.name = "empty file", .yaml = "", .check = [](const Config& c) { EXPECT_EQ(c.Server.DNSResolvers.size(), 3u); }},
      {.name = "comments only", .yaml = "# nothing\n", .check = [](const Config& c) { EXPECT_EQ(c.Agent.MaxParallel, 4); }},
      {.name = "text without value keeps the default",
       .yaml = "server:\n  http_addr:\n  data_dir: ~\n",
       .check = [](const Config& c) {
         EXPECT_EQ(c.Server.HTTPAddr, "127.0.0.1:443");
         EXPECT_FALSE(c.Server.HTTPAddrSet);
         EXPECT_EQ(c.Server.DataDir, "data");
       }},
      {.name = "section without value keeps the defaults", .yaml = "server:\nagent:\n",
       .check = [](const Config& c) { EXPECT_EQ(c.Server.RenewInterval, "1h"); }},
      {.name = "empty flow list", .yaml = "server:\n  dns_resolvers: []\n",
       .check = [](const Config& c) { EXPECT_TRUE(c.Server.DNSResolvers.empty()); }},
      {.name = "list without value", .yaml = "server:\n  dns_resolvers:\n",
       .check = [](const Config& c) { EXPECT_TRUE(c.Server.DNSResolvers.empty()); }},
      {.name = "block list", .yaml = "server:\n  dns_resolvers:\n  - quad9\n  - \"9.9.9.9:53\"\n",
       .check = [](const Config& c) { EXPECT_EQ(c.Server.DNSResolvers, (Strings{"quad9", "9.9.9.9:53"})); }},
      {.name = "unknown keys are ignored", .yaml = "extra: [1, 2]\nserver:\n  colour: blue\n  data_dir: d\n",
       .check = [](const Config& c) { EXPECT_EQ(c.Server.DataDir, "d"); }},
      {.name = "numbers read as text", .yaml = "server:\n  challenge_http_port: 8080\n",
       .check = [](const Config& c) { EXPECT_EQ(c.Server.ChallengeHTTPPort, "8080"); }},
      {.name = "http_addr in the file", .yaml = "server:\n  http_addr: \":8443\"\n",
       .check = [](const Config& c) {
         EXPECT_EQ(c.Server.HTTPAddr, ":8443");
         EXPECT_TRUE(c.Server.HTTPAddrSet);
       }},
      {.name = "booleans and integers",
       .yaml = "auth:\n  local_admin_must_change: yes\n  ldap:\n    start_tls: True\n    url: ldap://d:389\nagent:\n"
               "  max_parallel: 0x10\n  insecure_skip_verify: off\n",
       .check = [](const Config& c) {
         EXPECT_TRUE(c.Auth.LocalAdminMustChange);
         EXPECT_TRUE(c.Auth.LDAP.StartTLS);
         EXPECT_TRUE(c.Auth.LDAP.Enabled());
         EXPECT_EQ(c.Agent.MaxParallel, 16);
         EXPECT_FALSE(c.Agent.InsecureSkipVerify);
       }},
      {.name = "double-quoted escapes as the writer writes them",
       .yaml = "server:\n  tls_cert: \"C:\\\\certs\\\\a.pem\"\n",
       .check = [](const Config& c) { EXPECT_EQ(c.Server.TLSCert, "C:\\certs\\a.pem"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadYAML(c.yaml);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    c.check(*cfg);
  }
}

TEST_F(LoadTest, BadYAMLNamesTheKey) {
  const struct {
    std::string_view name, yaml, mentions;
  } kCases[] = {
      {.name = "malformed", .yaml = "server: [\n", .mentions = "yaml-cpp"},
      {.name = "tab indentation", .yaml = "server:\n\thttp_addr: x\n", .mentions = "yaml-cpp"},
      {.name = "a list for text", .yaml = "server:\n  http_addr: [a, b]\n", .mentions = "line 2: server.http_addr: want a text"},
      {.name = "a word for a number", .yaml = "agent:\n  max_parallel: four\n", .mentions = "agent.max_parallel: want a whole number"},
      {.name = "quoted number", .yaml = "agent:\n  max_parallel: \"4\"\n", .mentions = "agent.max_parallel"},
      {.name = "number out of range", .yaml = "server:\n  deploy_retries: 99999999999999999999\n", .mentions = "server.deploy_retries"},
      {.name = "fraction for a number", .yaml = "agent:\n  max_parallel: 1.5\n", .mentions = "agent.max_parallel"},
      {.name = "a word for a boolean", .yaml = "auth:\n  ldap:\n    start_tls: maybe\n", .mentions = "auth.ldap.start_tls: want true or false"},
      {.name = "text for a list", .yaml = "server:\n  dns_resolvers: cloudflare\n", .mentions = "server.dns_resolvers: want a list"},
      {.name = "nested list in a list", .yaml = "proxy:\n  no_proxy: [[a]]\n", .mentions = "proxy.no_proxy"},
      {.name = "a section that is text", .yaml = "server: 5\n", .mentions = "server: want a mapping"},
      {.name = "a sub-section that is text", .yaml = "auth:\n  ldap: on\n", .mentions = "auth.ldap: want a mapping"},
      {.name = "a document that is a list", .yaml = "- a\n", .mentions = "the file: want a mapping"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto path = File(c.yaml);
    auto cfg = Load(path, {});
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().Message().starts_with("parse config \"" + path + "\": ")) << cfg.error().Message();
    EXPECT_NE(cfg.error().Message().find(c.mentions), std::string::npos) << cfg.error().Message();
  }
}

struct ValidationCase {
  std::string_view name, yaml;
  std::string_view key;  // "" for a file that loads
  Strings args = {};
  std::string_view cause_key = {};
  bool caused = false;  // the error wraps its cause
};

TEST_F(LoadTest, ValidationErrors) {
  const ValidationCase kCases[] = {
      {.name = "driver in capitals", .yaml = "database:\n  driver: SQLite\n", .key = ""},
      {.name = "empty driver", .yaml = "database:\n  driver: \"\"\n", .key = ""},
      {.name = "other driver", .yaml = "database:\n  driver: postgres\n", .key = "err.cfg.db_driver", .args = {"postgres"}},
      {.name = "empty dsn", .yaml = "database:\n  dsn: \"\"\n", .key = "err.cfg.db_dsn"},
      {.name = "negative max_parallel", .yaml = "agent:\n  max_parallel: -1\n", .key = "err.cfg.max_parallel"},
      {.name = "renew interval", .yaml = "server:\n  renew_interval: soon\n", .key = "err.cfg.renew_interval", .args = {"soon"},
       .caused = true},
      {.name = "negative renew interval passes", .yaml = "server:\n  renew_interval: -1h\n", .key = ""},
      {.name = "retry interval below a minute", .yaml = "server:\n  deploy_retry_interval: 30s\n",
       .key = "err.cfg.deploy_retry_interval", .args = {"30s"}},
      {.name = "negative retry interval", .yaml = "server:\n  deploy_retry_interval: -5m\n",
       .key = "err.cfg.deploy_retry_interval", .args = {"-5m"}},
      {.name = "retry interval no duration", .yaml = "server:\n  deploy_retry_interval: often\n",
       .key = "err.cfg.deploy_retry_interval", .args = {"often"}},
      {.name = "retry maximum below a minute", .yaml = "server:\n  deploy_retry_max_interval: 30s\n",
       .key = "err.cfg.deploy_retry_max_interval", .args = {"30s"}},
      {.name = "negative retries", .yaml = "server:\n  deploy_retries: -2\n", .key = "err.cfg.deploy_retries", .args = {"-2"}},
      {.name = "resolver entry", .yaml = "server:\n  dns_resolvers: [quad9, \":53\"]\n", .key = "err.cfg.dns_resolver",
       .args = {":53"}},
      {.name = "session ttl", .yaml = "auth:\n  session_ttl: a while\n", .key = "err.cfg.session_ttl_parse",
       .args = {"a while"}, .caused = true},
      {.name = "session ttl of zero", .yaml = "auth:\n  session_ttl: \"0\"\n", .key = "err.cfg.session_ttl", .args = {"0"}},
      {.name = "negative session ttl", .yaml = "auth:\n  session_ttl: -5m\n", .key = "err.cfg.session_ttl",
       .args = {"-5m"}},
      {.name = "empty session ttl", .yaml = "auth:\n  session_ttl: \"\"\n", .key = ""},
      {.name = "challenge port 0", .yaml = "server:\n  challenge_http_port: \"0\"\n", .key = "err.cfg.challenge_port",
       .args = {"0"}},
      {.name = "challenge port with sign", .yaml = "server:\n  challenge_http_port: \"+80\"\n",
       .key = "err.cfg.challenge_port", .args = {"+80"}},
      {.name = "challenge port 65536", .yaml = "server:\n  challenge_http_port: \"65536\"\n",
       .key = "err.cfg.challenge_port", .args = {"65536"}},
      {.name = "update mode", .yaml = "update:\n  mode: sometimes\n", .key = "err.update.mode", .args = {"sometimes"}},
      {.name = "update interval of 9m", .yaml = "update:\n  interval: 9m\n", .key = "err.cfg.update_interval", .args = {"9m"}},
      {.name = "update interval of 10m", .yaml = "update:\n  interval: 10m\n", .key = ""},
      {.name = "empty update interval", .yaml = "update:\n  interval: \"\"\n", .key = ""},
      {.name = "update window", .yaml = "update:\n  window: 25:00-01:00\n", .key = "err.update.window", .args = {"25:00-01:00"}},
      {.name = "proxy url", .yaml = "proxy:\n  url: socks5://p:1080\n", .key = "err.cfg.proxy_url",
       .cause_key = "err.proxy.scheme"},
      {.name = "proxy exceptions", .yaml = "proxy:\n  no_proxy: [files.corp, \"a@b\"]\n", .key = "err.cfg.no_proxy",
       .cause_key = "err.proxy.exception_chars"},
      {.name = "first failed check wins", .yaml = "update:\n  mode: x\ndatabase:\n  driver: mysql\n",
       .key = "err.cfg.db_driver", .args = {"mysql"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadYAML(c.yaml);
    if (c.key.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().Message();
      continue;
    }
    ASSERT_FALSE(cfg);
    const auto* loc = i18n::AsLocalized(cfg.error());
    ASSERT_NE(loc, nullptr) << cfg.error().Message();
    EXPECT_EQ(loc->Key, c.key);
    EXPECT_EQ(LocalizedArgs(*loc), c.args);
    EXPECT_EQ(loc->HasCause, c.caused || !c.cause_key.empty());
    if (!c.cause_key.empty()) {
      ASSERT_NE(cfg.error().Cause(), nullptr);
      const auto* cause = i18n::FirstLocalized(*cfg.error().Cause());
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(i18n::AsLocalized(*cause)->Key, c.cause_key);
    }
  }
}

TEST(DeployRetryTest, Policy) {
  using std::chrono::minutes;
  const struct {
    std::string_view name, interval, max;
    std::int64_t retries;
    std::chrono::nanoseconds want_interval, want_max;
  } kCases[] = {
      {.name = "defaults", .interval = "", .max = "", .retries = 3, .want_interval = minutes(5), .want_max = minutes(360)},
      {.name = "0 switches retries off", .interval = "0", .max = "", .retries = 0, .want_interval = minutes(0),
       .want_max = minutes(360)},
      {.name = "0s too", .interval = "0s", .max = "1h", .retries = 0, .want_interval = minutes(0), .want_max = minutes(60)},
      {.name = "maximum raised to the interval", .interval = "2m", .max = "1m", .retries = 0, .want_interval = minutes(2),
       .want_max = minutes(2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.DeployRetryInterval = c.interval;
    s.DeployRetryMaxInterval = c.max;
    s.DeployRetries = c.retries;
    auto r = s.DeployRetry();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Interval, c.want_interval);
    EXPECT_EQ(r->MaxInterval, c.want_max);
    EXPECT_EQ(r->Retries, c.retries);
  }
}

// What the start-up is handed: the value itself, or the default only for an empty key.
TEST(AccessorTest, SessionLifetimeAndChallengePort) {
  const struct {
    std::string_view name, ttl;
    std::optional<std::chrono::nanoseconds> want;
  } kTTL[] = {
      {.name = "empty is the default", .ttl = "", .want = std::chrono::hours(12)},
      {.name = "30m", .ttl = "30m", .want = std::chrono::minutes(30)},
      {.name = "zero", .ttl = "0", .want = std::nullopt},
      {.name = "negative", .ttl = "-5m", .want = std::nullopt},
      {.name = "no duration", .ttl = "abc", .want = std::nullopt},
  };
  for (const auto& c : kTTL) {
    SCOPED_TRACE(c.name);
    Auth a;
    a.SessionTTL = c.ttl;
    auto got = a.SessionLifetime();
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want);
  }
  const struct {
    std::string_view name, port;
    bool ok;
    std::optional<int> want;
  } kPorts[] = {
      {.name = "empty leaves it to the listener", .port = "", .ok = true, .want = std::nullopt},
      {.name = "80", .port = "80", .ok = true, .want = 80},
      {.name = "leading zero", .port = "080", .ok = true, .want = 80},
      {.name = "blanks around", .port = " 80 ", .ok = true, .want = 80},
      {.name = "zero", .port = "0", .ok = false, .want = std::nullopt},
      {.name = "sign", .port = "+80", .ok = false, .want = std::nullopt},
  };
  for (const auto& c : kPorts) {
    SCOPED_TRACE(c.name);
    Server s;
    s.ChallengeHTTPPort = c.port;
    auto got = s.ChallengePort();
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AutoUpdateDelayTest, Values) {
  for (std::string_view off : {"", "0", "-1h", "soon"}) {
    Agent a;
    a.AutoUpdateAfter = off;
    EXPECT_EQ(a.AutoUpdateDelay(), std::chrono::nanoseconds(0)) << off;
  }
  Agent a;
  a.AutoUpdateAfter = "36h";
  EXPECT_EQ(a.AutoUpdateDelay(), std::chrono::hours(36));
}

TEST_F(LoadTest, ObsoleteKeys) {
  auto cfg = LoadYAML(
      "server:\n  update_feed_url: https://old\nupdate:\n  feed_url: https://old\nauth:\n  ldap:\n"
      "    operator_group: cn=ops\n    default_role: operator\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Warnings,
            (Strings{"server.update_feed_url is no longer used: updates always come from the dorvik feed",
                     "update.feed_url is no longer used: updates always come from the dorvik feed",
                     "auth.ldap.operator_group is no longer used: directory accounts are admins (admin_group) or "
                     "viewers (viewer_group, default_role); its members now get the role of the other accounts",
                     "auth.ldap.default_role \"operator\" is no longer supported; viewer applies (or none for no "
                     "access)"}));
  EXPECT_EQ(cfg->Server.UpdateFeedURL, "https://old");
  EXPECT_TRUE(cfg->Auth.LDAP.OperatorGroup.empty());
  EXPECT_EQ(cfg->Auth.LDAP.DefaultRole, "viewer");

  auto capital = LoadYAML("auth:\n  ldap:\n    default_role: Viewer\n");
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->Auth.LDAP.DefaultRole, "viewer");
  EXPECT_EQ(capital->Warnings.size(), 1u);
  for (std::string_view kept : {"none", "viewer", ""}) {
    auto r = LoadYAML("auth:\n  ldap:\n    default_role: \"" + std::string(kept) + "\"\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Auth.LDAP.DefaultRole, kept);
    EXPECT_TRUE(r->Warnings.empty());
  }
}

class ResolvePathsTest : public LoadTest {
 protected:
  void SetUp() override {
    LoadTest::SetUp();
    old_wd_ = fs::current_path();
    fs::create_directories(Dir() / "work");
    fs::create_directories(Dir() / "etc");
    fs::current_path(Dir() / "work");
  }
  void TearDown() override { fs::current_path(old_wd_); }
  fs::path old_wd_;
};

TEST_F(ResolvePathsTest, RelativePathsFollowTheConfigFile) {
  auto etc = fs::weakly_canonical(Dir() / "etc");
  auto work = fs::weakly_canonical(Dir() / "work");
  fs::create_directories(work / "data");  // only the working folder has a data folder
  Config cfg = Default();
  cfg.Server.TLSCert = "tls/cert.pem";
  cfg.Server.TLSKey = "/abs/key.pem";
  ResolveServerPaths((etc / "config.yaml").string(), cfg);
  EXPECT_EQ(cfg.Database.DSN, (etc / "quorvane.db").string());
  EXPECT_EQ(cfg.Server.TLSCert, (etc / "tls/cert.pem").string());
  EXPECT_EQ(cfg.Server.TLSKey, "/abs/key.pem");
  EXPECT_EQ(cfg.Server.DataDir, (work / "data").string());
  ASSERT_EQ(cfg.Warnings.size(), 1u);
  EXPECT_EQ(cfg.Warnings[0], "server.data_dir \"data\" is resolved relative to the working directory (" +
                                 (work / "data").string() +
                                 ") because it exists there; relative paths now resolve against the config file "
                                 "directory (" + etc.string() + "), so move it there or set an absolute path");

  fs::create_directories(etc / "data");  // both have one: the config folder's wins
  Config both = Default();
  ResolveServerPaths((etc / "config.yaml").string(), both);
  EXPECT_EQ(both.Server.DataDir, (etc / "data").string());
  EXPECT_TRUE(both.Warnings.empty());
}

TEST_F(ResolvePathsTest, NothingToResolve) {
  Config cfg = Default();
  cfg.Database.DSN = "file:q.db?mode=rwc";
  ResolveServerPaths("", cfg);
  EXPECT_EQ(cfg.Server.DataDir, "data");
  ResolveServerPaths("config.yaml", cfg);  // the config file is in the working folder
  EXPECT_EQ(cfg.Server.DataDir, "data");
  EXPECT_EQ(cfg.Database.DSN, "file:q.db?mode=rwc");
  EXPECT_TRUE(cfg.Warnings.empty());
}

TEST(DatabaseFileTest, OnlyPlainFiles) {
  EXPECT_EQ(DatabaseFile("quorvane.db"), "quorvane.db");
  EXPECT_EQ(DatabaseFile("/var/lib/q.db"), "/var/lib/q.db");
  EXPECT_EQ(DatabaseFile("file:q.db"), "");
  EXPECT_EQ(DatabaseFile("q.db?cache=shared"), "");
  EXPECT_EQ(DatabaseFile(":memory:"), "");
  EXPECT_EQ(DatabaseFile(""), "");
}

}  // namespace
}  // namespace quorvane::config
