#include <algorithm>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/files_testing.h"
#include "config/keys_internal.h"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class EnvTest : public ConfigFilesTest {
 protected:
  std::string Missing() const { return (Dir() / "missing").string(); }
  Config LoadOK(const Environment& env, std::string_view yaml = "") {
    auto cfg = Load(yaml.empty() ? "" : Write("config.yaml", yaml), env);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : Config{};
  }
};

TEST_F(EnvTest, OverridesTheFile) {
  auto cfg = LoadOK({{"QUORVANE_SERVER_HTTP_ADDR", ":8443"}, {"QUORVANE_SERVER_DNS_RESOLVERS", "quad9 , 9.9.9.9:53"},
                     {"QUORVANE_AGENT_MAX_PARALLEL", "+8"}, {"QUORVANE_AUTH_LDAP_INSECURE_SKIP_VERIFY", "T"},
                     {"QUORVANE_AUTH_LDAP_BIND_PASSWORD", " spaced "}, {"QUORVANE_LOGGING_LEVEL", ""}},
                    "server:\n  data_dir: d\nlogging:\n  level: warn\n");
  EXPECT_EQ(cfg.Server.HTTPAddr, ":8443");
  EXPECT_TRUE(cfg.Server.HTTPAddrSet);  // also without http_addr in the file
  EXPECT_EQ(cfg.Server.DataDir, "d");
  EXPECT_EQ(cfg.Server.DNSResolvers, (Strings{"quad9", "9.9.9.9:53"}));
  EXPECT_EQ(cfg.Agent.MaxParallel, 8);
  EXPECT_TRUE(cfg.Auth.LDAP.InsecureSkipVerify);
  EXPECT_EQ(cfg.Auth.LDAP.BindPassword, " spaced ");  // texts are taken untrimmed
  EXPECT_EQ(cfg.Logging.Level, "warn");               // an empty variable is unset
  EXPECT_TRUE(cfg.Warnings.empty());

  auto comma = LoadOK({{"QUORVANE_SERVER_DNS_RESOLVERS", ","}});
  EXPECT_TRUE(comma.Server.DNSResolvers.empty());
}

TEST_F(EnvTest, BadValuesLeaveWarnings) {
  auto four = Write("four", "four\n");
  auto cfg = LoadOK({{"QUORVANE_AUTH_LDAP_START_TLS", "yes"}, {"QUORVANE_AGENT_MAX_PARALLEL_FILE", four},
                     {"QUORVANE_SERVER_DEPLOY_RETRIES", "+-1"}},
                    "auth:\n  ldap:\n    start_tls: true\n");
  EXPECT_TRUE(cfg.Auth.LDAP.StartTLS);
  EXPECT_EQ(cfg.Agent.MaxParallel, 4);
  EXPECT_EQ(cfg.Warnings,
            (Strings{"ignoring environment variable QUORVANE_SERVER_DEPLOY_RETRIES: QUORVANE_SERVER_DEPLOY_RETRIES: "
                     "want a whole number",
                     "ignoring environment variable QUORVANE_AUTH_LDAP_START_TLS: QUORVANE_AUTH_LDAP_START_TLS: want "
                     "true or false",
                     "ignoring environment variable QUORVANE_AGENT_MAX_PARALLEL_FILE: QUORVANE_AGENT_MAX_PARALLEL: "
                     "want a whole number"}));

  // A value that parses but breaks a rule fails the load.
  auto negative = Load("", {{"QUORVANE_AGENT_MAX_PARALLEL", "-1"}});
  ASSERT_FALSE(negative);
  EXPECT_EQ(i18n::AsLocalized(negative.error())->Key, "err.cfg.max_parallel");
}

TEST_F(EnvTest, FileVariants) {
  auto key_file = Write("master", "  s3cret-key\n");
  auto cfg = LoadOK({{"QUORVANE_SERVER_MASTER_KEY_FILE", key_file}});
  EXPECT_EQ(cfg.Server.MasterKey, "s3cret-key");
  EXPECT_EQ(EnvSource("server.master_key", {{"QUORVANE_SERVER_MASTER_KEY_FILE", key_file}}),
            "QUORVANE_SERVER_MASTER_KEY_FILE");

  // The variable itself wins; its file is not even read.
  auto direct = LoadOK({{"QUORVANE_SERVER_MASTER_KEY", "direct"}, {"QUORVANE_SERVER_MASTER_KEY_FILE", Missing()}});
  EXPECT_EQ(direct.Server.MasterKey, "direct");
  EXPECT_TRUE(direct.Warnings.empty());

  // An unreadable file stops the key there: the former name is not used.
  auto unreadable = LoadOK({{"QUORVANE_SERVER_DATA_DIR_FILE", Missing()}, {"QUORVANE_DATA_DIR", "/old"}},
                           "server:\n  data_dir: from-file\n");
  EXPECT_EQ(unreadable.Server.DataDir, "from-file");
  ASSERT_EQ(unreadable.Warnings.size(), 1u);
  EXPECT_TRUE(unreadable.Warnings[0].starts_with("ignoring environment variable QUORVANE_SERVER_DATA_DIR_FILE: "))
      << unreadable.Warnings[0];
  EXPECT_NE(unreadable.Warnings[0].find(Missing()), std::string::npos);
}

TEST_F(EnvTest, FormerNames) {
  Environment env{{"QUORVANE_HTTP_ADDR", "0.0.0.0:443"}};
  auto cfg = LoadOK(env);
  EXPECT_EQ(cfg.Server.HTTPAddr, "0.0.0.0:443");
  EXPECT_TRUE(cfg.Server.HTTPAddrSet);
  EXPECT_EQ(cfg.Warnings,
            (Strings{"environment variable QUORVANE_HTTP_ADDR is deprecated; use QUORVANE_SERVER_HTTP_ADDR"}));
  EXPECT_EQ(EnvSource("server.http_addr", env), "QUORVANE_HTTP_ADDR");

  // Seventeen former names, each for one key.
  int former = 0;
  for (const auto& d : Keys()) former += d.FormerEnv.empty() ? 0 : 1;
  EXPECT_EQ(former, 17);
  auto ldap = LoadOK({{"QUORVANE_LDAP_BIND_DN", "cn=r"}, {"QUORVANE_ENROLL_TOKEN", "t"}});
  EXPECT_EQ(ldap.Auth.LDAP.BindDN, "cn=r");
  EXPECT_EQ(ldap.Agent.EnrollToken, "t");
}

TEST_F(EnvTest, KeysTheEnvironmentCannotSet) {
  Environment env{{"QUORVANE_AUTH_LOCAL_ADMIN_MUST_CHANGE", "true"},
                  {"QUORVANE_UPDATE_FEED_URL", "https://x"},
                  {"QUORVANE_SERVER_UPDATE_FEED_URL", "https://x"},
                  {"QUORVANE_AUTH_LDAP_OPERATOR_GROUP", "cn=ops"},
                  {"QUORVANE_SERVER_HTTP_ADDR_SET", "true"}};
  auto cfg = LoadOK(env);
  EXPECT_FALSE(cfg.Auth.LocalAdminMustChange);
  EXPECT_TRUE(cfg.Update.FeedURL.empty());
  EXPECT_TRUE(cfg.Server.UpdateFeedURL.empty());
  EXPECT_FALSE(cfg.Server.HTTPAddrSet);
  EXPECT_TRUE(cfg.Warnings.empty());
  for (std::string_view key : {"auth.local_admin_must_change", "update.feed_url", "server.update_feed_url",
                               "auth.ldap.operator_group", "no.such_key"}) {
    EXPECT_EQ(EnvSource(key, env), "") << key;
  }
}

TEST_F(EnvTest, EnvSourceOrder) {
  EXPECT_EQ(EnvSource("server.master_key", {{"QUORVANE_SERVER_MASTER_KEY", "a"}, {"QUORVANE_SERVER_MASTER_KEY_FILE", "f"},
                                            {"QUORVANE_MASTER_KEY", "b"}}),
            "QUORVANE_SERVER_MASTER_KEY");
  EXPECT_EQ(EnvSource("server.master_key", {{"QUORVANE_SERVER_MASTER_KEY_FILE", Missing()}, {"QUORVANE_MASTER_KEY", "b"}}),
            "QUORVANE_SERVER_MASTER_KEY_FILE");
  EXPECT_EQ(EnvSource("server.master_key", {{"QUORVANE_SERVER_MASTER_KEY", ""}, {"QUORVANE_MASTER_KEY", "b"}}),
            "QUORVANE_MASTER_KEY");
  EXPECT_EQ(EnvSource("server.master_key", {}), "");
}

TEST_F(EnvTest, AdminPasswordFromEnv) {
  EXPECT_FALSE(AdminPasswordFromEnv({}));
  EXPECT_FALSE(AdminPasswordFromEnv({{"QUORVANE_AUTH_LOCAL_ADMIN_PASSWORD_FILE", "/f"}, {"QUORVANE_ADMIN_PASSWORD", ""}}));
  for (const char* name : {"QUORVANE_AUTH_LOCAL_ADMIN_PASSWORD", "QUORVANE_ADMIN_PASSWORD",
                           "QUORVANE_AUTH_LOCAL_ADMIN_PASSWORD_HASH", "QUORVANE_ADMIN_PASSWORD_HASH"}) {
    EXPECT_TRUE(AdminPasswordFromEnv({{name, "x"}})) << name;
  }
}

TEST_F(EnvTest, FileProxyURLIgnoresTheEnvironment) {
  EXPECT_EQ(*FileProxyURL(""), "");
  EXPECT_EQ(*FileProxyURL(Missing()), "");
  EXPECT_EQ(*FileProxyURL(Write("a.yaml", "proxy:\n  url: \"  http://u:p@proxy:3128 \"\nagent:\n  max_parallel: x\n")),
            "http://u:p@proxy:3128");
  EXPECT_EQ(*FileProxyURL(Write("b.yaml", "server:\n  http_addr: x\n")), "");
  EXPECT_FALSE(FileProxyURL(Write("c.yaml", "proxy: [\n")));
  EXPECT_FALSE(FileProxyURL(Write("d.yaml", "proxy:\n  url: [a]\n")));
  EXPECT_FALSE(FileProxyURL(Dir().string()));  // a folder cannot be read
}

TEST(ReferenceTest, ListsEveryOverridableKey) {
  auto ref = Reference();
  EXPECT_EQ(ref.size(), Keys().size() - 4);
  ASSERT_FALSE(ref.empty());
  EXPECT_EQ(ref.front(), (KeyInfo{.Key = "logging.level", .Type = "string", .Default = "info", .Env = "QUORVANE_LOGGING_LEVEL"}));
  EXPECT_EQ(ref.back().Key, "proxy.no_proxy");
  auto find = [&ref](std::string_view key) {
    auto it = std::find_if(ref.begin(), ref.end(), [&](const KeyInfo& k) { return k.Key == key; });
    return it == ref.end() ? KeyInfo{} : *it;
  };
  EXPECT_EQ(find("server.dns_resolvers"),
            (KeyInfo{.Key = "server.dns_resolvers", .Type = "list", .Default = "cloudflare,google,quad9",
                     .Env = "QUORVANE_SERVER_DNS_RESOLVERS"}));
  EXPECT_EQ(find("agent.max_parallel"),
            (KeyInfo{.Key = "agent.max_parallel", .Type = "int", .Default = "4", .Env = "QUORVANE_AGENT_MAX_PARALLEL"}));
  EXPECT_EQ(find("auth.ldap.start_tls"), (KeyInfo{.Key = "auth.ldap.start_tls", .Type = "bool", .Default = "false",
                                                  .Env = "QUORVANE_AUTH_LDAP_START_TLS"}));
  EXPECT_EQ(find("auth.local_admin_must_change").Key, "");
  EXPECT_EQ(find("update.feed_url").Key, "");
}

TEST(SplitListTest, Separators) {
  EXPECT_EQ(splitList("a, b,,c\td\r\ne"), (Strings{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(splitList("").empty());
  EXPECT_TRUE(splitList(" , ").empty());
}

}  // namespace
}  // namespace quorvane::config
