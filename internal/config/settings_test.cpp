#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/files_testing.h"
#include "config/settings.h"
#include "config/settings_internal.h"

namespace quorvane::config {
namespace {

using Strings = std::vector<std::string>;
using Submitted = std::map<std::string, std::string>;

TEST(SettingGroupsTest, Table) {
  const auto& groups = SettingGroups();
  Strings ids;
  int fields = 0;
  for (const auto& g : groups) {
    ids.push_back(g.ID);
    fields += static_cast<int>(g.Fields.size());
  }
  EXPECT_EQ(ids, (Strings{"web", "server", "challenge", "auth", "ldap", "agents", "proxy", "update", "logging"}));
  EXPECT_EQ(fields, 35);
  auto keys = [&](std::size_t i) {
    Strings k;
    for (const auto& f : groups.at(i).Fields) k.push_back(f.Key + "/" + f.Kind);
    return k;
  };
  EXPECT_EQ(keys(0), (Strings{"server.http_addr/listen", "auth.session_ttl/text"}));
  EXPECT_EQ(keys(1), (Strings{"server.tls_cert/text", "server.tls_key/text", "server.renew_interval/text",
                              "server.deploy_retry_interval/text", "server.deploy_retry_max_interval/text",
                              "server.deploy_retries/int", "server.data_dir/text", "database.dsn/text"}));
  EXPECT_EQ(keys(2), (Strings{"server.challenge_http_iface/text", "server.challenge_http_port/text",
                              "server.dns_resolvers/list"}));
  EXPECT_EQ(keys(3), (Strings{"auth.local_admin_user/text", "server.api_token/secret"}));
  EXPECT_EQ(keys(4), (Strings{"auth.ldap.url/text", "auth.ldap.start_tls/bool", "auth.ldap.insecure_skip_verify/bool",
                              "auth.ldap.bind_dn/text", "auth.ldap.bind_password/secret", "auth.ldap.base_dn/text",
                              "auth.ldap.user_filter/text", "auth.ldap.admin_group/text", "auth.ldap.viewer_group/text",
                              "auth.ldap.default_role/select"}));
  EXPECT_EQ(keys(5), (Strings{"agent.listen_addr/text", "agent.enroll_token/secret", "agent.auto_update_after/text"}));
  EXPECT_EQ(keys(6), (Strings{"proxy.url/text", "proxy.no_proxy/list"}));
  EXPECT_EQ(keys(7), (Strings{"update.mode/select", "update.interval/text", "update.window/text"}));
  EXPECT_EQ(keys(8), (Strings{"logging.level/select", "logging.format/select"}));
  EXPECT_EQ(groups[4].Fields.back().Options, (Strings{"none", "viewer"}));
  EXPECT_EQ(groups[7].Fields.front().Options, (Strings{"auto", "notify", "off"}));
  EXPECT_EQ(groups[8].Fields.front().Options, (Strings{"debug", "info", "warn", "error"}));
}

class SettingsTest : public ConfigFilesTest {
 protected:
  void SetUp() override {
    ConfigFilesTest::SetUp();
    path_ = Write("config.yaml", kFile);
  }
  void WriteConfig(std::string_view text) { Write("config.yaml", text); }
  std::string ReadConfig() { return Read(path_); }

  static constexpr std::string_view kFile =
      "server:\n  http_addr: \":443\"  # web\n  api_token: \"tok\"\n  master_key: \"mk\"\n"
      "auth:\n  local_admin_user: admin\n"
      "proxy:\n  url: \"http://user:pw@proxy:3128\"\n";
  std::string path_;
};

TEST_F(SettingsTest, LoadShowsValuesButNoSecrets) {
  Environment env{{"QUORVANE_SERVER_HTTP_ADDR", ":8443"}, {"QUORVANE_AGENT_ENROLL_TOKEN_FILE", "/nowhere"}};
  auto view = LoadSettings(path_, env);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(view->Path, path_);
  EXPECT_TRUE(view->MasterKeySet);
  EXPECT_EQ(view->Values.at("server.http_addr"), ":8443");
  EXPECT_EQ(view->Values.at("server.dns_resolvers"), "cloudflare, google, quad9");
  EXPECT_EQ(view->Values.at("server.deploy_retries"), "0");
  EXPECT_EQ(view->Values.at("auth.ldap.start_tls"), "false");
  EXPECT_EQ(view->Values.at("proxy.url"), "http://user@proxy:3128");
  for (const char* secret : {"server.api_token", "agent.enroll_token", "auth.ldap.bind_password"}) {
    EXPECT_EQ(view->Values.count(secret), 0u) << secret;
  }
  EXPECT_TRUE(view->SecretSet.at("server.api_token"));
  EXPECT_FALSE(view->SecretSet.at("agent.enroll_token"));
  EXPECT_FALSE(view->SecretSet.at("auth.ldap.bind_password"));
  EXPECT_EQ(view->Env, (std::map<std::string, std::string>{{"server.http_addr", "QUORVANE_SERVER_HTTP_ADDR"},
                                                          {"agent.enroll_token", "QUORVANE_AGENT_ENROLL_TOKEN_FILE"}}));
  EXPECT_EQ(view->Values.size() + view->SecretSet.size(), 35u);

  EXPECT_FALSE(LoadSettings((Dir() / "none.yaml").string(), {}));
}

TEST_F(SettingsTest, SaveWritesTheSubmittedKeys) {
  auto r = SaveSettings(path_,
                        {{"server.dns_resolvers", "quad9, 1.1.1.1"},
                         {"server.deploy_retries", " 3 "},
                         {"update.mode", ""},
                         {"auth.ldap.url", "ldaps://dir.corp:636"},
                         {"auth.ldap.start_tls", "true"},
                         {"proxy.url", " http://bob:n3w@proxy.corp:8080 "},
                         {"server.http_addr", "[::]:8443"}},
                        {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->PasswordFound);
  EXPECT_EQ(r->ProxyPassword.View(), "n3w");
  EXPECT_EQ(ReadConfig(),
            "server:\n  dns_resolvers: [\"quad9\", \"1.1.1.1\"]\n  deploy_retries: 3\n  http_addr: \"[::]:8443\"  # web\n"
            "  api_token: \"tok\"\n  master_key: \"mk\"\n"
            "auth:\n  local_admin_user: admin\n  ldap:\n    start_tls: true\n    url: \"ldaps://dir.corp:636\"\n"
            "proxy:\n  url: \"http://bob@proxy.corp:8080\"\n"
            "\nupdate:\n  mode: \"\"\n");
  auto cfg = Load(path_, {});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Update.Mode, "");
  EXPECT_EQ(cfg->Server.DNSResolvers, (Strings{"quad9", "1.1.1.1"}));

  auto empty_list = SaveSettings(path_, {{"server.dns_resolvers", ""}, {"proxy.url", "http://proxy.corp:8080"}}, {});
  ASSERT_TRUE(empty_list);
  EXPECT_FALSE(empty_list->PasswordFound);
  EXPECT_NE(ReadConfig().find("  dns_resolvers: []\n"), std::string::npos);
}

struct RefusalCase {
  std::string_view name;
  Submitted submitted;
  Environment env = {};
  std::string_view key;
  Strings args = {};
};

TEST_F(SettingsTest, RefusalsWriteNothing) {
  const RefusalCase kCases[] = {
      {.name = "set by the environment", .submitted = {{"server.http_addr", ":1"}},
       .env = {{"QUORVANE_SERVER_HTTP_ADDR", ":2"}}, .key = "err.cfg.env",
       .args = {"server.http_addr", "QUORVANE_SERVER_HTTP_ADDR"}},
      {.name = "not an option", .submitted = {{"update.mode", "sometimes"}}, .key = "err.cfg.option",
       .args = {"update.mode", "sometimes", "auto, notify, off"}},
      {.name = "not a whole number", .submitted = {{"server.deploy_retries", "three"}}, .key = "err.cfg.key",
       .args = {"server.deploy_retries"}},
      {.name = "bad proxy", .submitted = {{"proxy.url", "proxy:3128"}}, .key = "err.cfg.key", .args = {"proxy.url"}},
      {.name = "master key", .submitted = {{"server.master_key", "x"}}, .key = "err.cfg.not_editable",
       .args = {"server.master_key"}},
      {.name = "hash", .submitted = {{"auth.local_admin_password_hash", "x"}}, .key = "err.cfg.not_editable",
       .args = {"auth.local_admin_password_hash"}},
      {.name = "a table field fails first", .submitted = {{"zzz.unknown", "x"}, {"update.mode", "x"}},
       .key = "err.cfg.option", .args = {"update.mode", "x", "auto, notify, off"}},
      {.name = "load rule", .submitted = {{"update.interval", "1m"}}, .key = "err.cfg.update_interval", .args = {"1m"}},
      {.name = "bare port", .submitted = {{"server.http_addr", "8443"}}, .key = "err.cfg.http_addr", .args = {"8443"}},
      {.name = "port out of range", .submitted = {{"server.http_addr", ":70000"}}, .key = "err.cfg.http_addr",
       .args = {":70000"}},
      {.name = "empty listen address", .submitted = {{"server.http_addr", ""}}, .key = "err.cfg.http_addr", .args = {""}},
      {.name = "agent port", .submitted = {{"agent.listen_addr", "8444"}}, .key = "err.cfg.listen_addr", .args = {"8444"}},
      {.name = "auto update", .submitted = {{"agent.auto_update_after", "-1h"}}, .key = "err.cfg.auto_update_after",
       .args = {"-1h"}},
      {.name = "challenge port", .submitted = {{"server.challenge_http_port", "0"}}, .key = "err.cfg.challenge_port",
       .args = {"0"}},
      {.name = "challenge port not a number", .submitted = {{"server.challenge_http_port", "http"}},
       .key = "err.cfg.challenge_port", .args = {"http"}},
      {.name = "certificate without key", .submitted = {{"server.tls_cert", "c.pem"}}, .key = "err.cfg.tls_pair"},
      {.name = "session ttl of zero", .submitted = {{"auth.session_ttl", "0s"}}, .key = "err.cfg.session_ttl",
       .args = {"0s"}},
      {.name = "no admin user", .submitted = {{"auth.local_admin_user", " "}}, .key = "err.cfg.admin_user"},
      {.name = "a byte that is no UTF-8", .submitted = {{"auth.ldap.user_filter", "(cn=\x96)"}},
       .key = "err.cfg.key", .args = {"auth.ldap.user_filter"}},
  };
  const auto before = ReadConfig();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = SaveSettings(path_, c.submitted, c.env);
    ASSERT_FALSE(r);
    const auto* loc = i18n::AsLocalized(r.error());
    ASSERT_NE(loc, nullptr) << r.error().Message();
    EXPECT_EQ(loc->Key, c.key);
    EXPECT_EQ(LocalizedArgs(*loc), c.args);
    EXPECT_EQ(ReadConfig(), before);
  }
  // The number field's error names its environment variable.
  auto r = SaveSettings(path_, {{"server.deploy_retries", "three"}}, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("QUORVANE_SERVER_DEPLOY_RETRIES: want a whole number"), std::string::npos);
}

TEST_F(SettingsTest, FilesTheEditorCannotChangeInPlaceAreRefused) {
  for (std::string_view file : {std::string_view("{\"server\": {\"http_addr\": \":443\"}}\n"),
                                std::string_view("server: {http_addr: \":443\"}\n")}) {
    SCOPED_TRACE(file);
    WriteConfig(file);
    auto r = SaveSettings(path_, {{"update.mode", "off"}, {"server.http_addr", ":8443"}}, {});
    ASSERT_FALSE(r);
    const auto* loc = i18n::AsLocalized(r.error());
    ASSERT_NE(loc, nullptr) << r.error().Message();
    EXPECT_EQ(loc->Key, "err.cfg.key");
    EXPECT_EQ(LocalizedArgs(*loc), (Strings{"server.http_addr, update.mode"}));
    EXPECT_NE(r.error().Message().find("cannot change server.http_addr, update.mode in"), std::string::npos)
        << r.error().Message();
    EXPECT_EQ(ReadConfig(), file);
  }
}

TEST_F(SettingsTest, SavedSecretAndIndentedFilterReadBack) {
  WriteConfig("auth:\n    local_admin_user: admin\n    ldap:\n        user_filter: (&(objectClass=person)\n"
              "            (uid=%s))\n        base_dn: dc=corp\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  auto r = SaveSettings(path_, {{"auth.ldap.user_filter", "(uid=%s)"}, {"auth.ldap.bind_password", "s3cret"}}, {});
  ASSERT_TRUE(r) << r.error().Message();
  auto cfg = Load(path_, {});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Auth.LDAP.UserFilter, "(uid=%s)");
  EXPECT_EQ(cfg->Auth.LDAP.BindPassword, "s3cret");
  EXPECT_EQ(cfg->Auth.LDAP.BaseDN, "dc=corp");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, FileThatDoesNotLoadCannotBeSaved) {
  WriteConfig("agent:\n  max_parallel: [1]\n");
  EXPECT_FALSE(SaveSettings(path_, {{"update.mode", "off"}}, {}));
  EXPECT_EQ(ReadConfig(), "agent:\n  max_parallel: [1]\n");
}

// The keys are chosen from the file as the save reads it, so a value
// already in the file is no change and is not written again.
TEST_F(SettingsTest, ChangedSettingsAreChosenFromTheFileAsSaved) {
  WriteConfig("server:\n  http_addr: \":8443\"  # web\n  tls_cert: \"/c.pem\"\n");
  std::map<std::string, std::string> seen;
  auto pick = [&](const SettingsView& current) {
    seen = current.Values;
    Submitted changes;
    if (current.Values.at("update.mode") != "off") changes["update.mode"] = "off";
    return changes;
  };
  // A certificate without a key breaks a rule of the page, but a save that
  // changes nothing checks nothing.
  auto none = SaveChangedSettings(path_, [](const SettingsView&) { return Submitted{}; }, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Written.empty());
  auto refused = SaveChangedSettings(path_, pick, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(i18n::AsLocalized(refused.error())->Key, "err.cfg.tls_pair");
  EXPECT_EQ(seen.at("server.http_addr"), ":8443");

  WriteConfig("server:\n  http_addr: \":8443\"  # web\n");
  auto saved = SaveChangedSettings(path_, pick, {});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Written, (Submitted{{"update.mode", "off"}}));
  auto again = SaveChangedSettings(path_, pick, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Written.empty()) << "the second save sees the first one's value";
  EXPECT_EQ(ReadConfig(), "server:\n  http_addr: \":8443\"  # web\n\nupdate:\n  mode: \"off\"\n");
}

TEST(RenderTest, FormAndYAML) {
  EXPECT_EQ(renderForm(Value(true)), "true");
  EXPECT_EQ(renderForm(Value(std::int64_t{-3})), "-3");
  EXPECT_EQ(renderForm(Value(Strings{"a", "b"})), "a, b");
  EXPECT_EQ(renderYAML(Value(false)), "false");
  EXPECT_EQ(renderYAML(Value(std::int64_t{42})), "42");
  EXPECT_EQ(renderYAML(Value(Strings{"a"})), "[\"a\"]");
  EXPECT_EQ(renderYAML(Value(std::string("a\"b"))), "\"a\\\"b\"");
}

TEST(CheckSettingsTest, DefaultsPass) { EXPECT_TRUE(checkSettings(Default())); }

}  // namespace
}  // namespace quorvane::config
