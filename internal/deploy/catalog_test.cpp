#include "deploy/catalog.h"

#include <gtest/gtest.h>

#include <set>

#include "i18n/catalog.h"

namespace quorvane::deploy {
namespace {

const std::vector<std::string> kCatalogOrder = {
    "file",      "pfx",     "iis",        "certstore", "truststore", "nginx",      "apache",
    "traefik",   "haproxy", "tomcat",     "service",   "nginx-ssh",  "apache-ssh", "ssh",
    "script",    "webhook", "self",       "fortigate", "exchange",   "mailstore",  "gitea",
    "scriptrunner", "httpsys", "prtg",    "glimmerant", "certified-app", "template"};

TEST(CatalogTest, TypesInPickerOrderAsFreshLists) {
  std::vector<DeployerInfo> a = Catalog();
  ASSERT_EQ(a.size(), 27u);
  for (std::size_t i = 0; i < a.size(); i++) EXPECT_EQ(a[i].Type, kCatalogOrder[i]);
  a[0].Label = "changed";
  a[0].Fields.clear();
  std::vector<DeployerInfo> b = Catalog();
  EXPECT_EQ(b[0].Label, "File (PEM)");
  EXPECT_EQ(b[0].Fields.size(), 2u);
}

TEST(CatalogTest, LookUpsOfUnknownTypesAreZero) {
  for (std::string type : {"", "nope", "File"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(IsLocal(type));
    EXPECT_FALSE(ServerCapable(type));
    EXPECT_FALSE(Withdrawn(type));
    EXPECT_EQ(StaggerGap(type), std::chrono::seconds(0));
  }
}

TEST(CatalogTest, FlagsOfEveryType) {
  const std::set<std::string> server = {"file", "pfx", "nginx-ssh", "apache-ssh", "ssh", "webhook", "self"};
  const std::set<std::string> not_local = {"file",   "pfx",  "nginx-ssh", "apache-ssh", "ssh",
                                           "script", "webhook", "self",   "fortigate",  "template"};
  for (const auto& info : Catalog()) {
    SCOPED_TRACE(info.Type);
    EXPECT_EQ(ServerCapable(info.Type), server.contains(info.Type));
    EXPECT_EQ(IsLocal(info.Type), !not_local.contains(info.Type));
    EXPECT_EQ(Withdrawn(info.Type), info.Type == "fortigate");
    EXPECT_EQ(StaggerGap(info.Type), info.Type == "exchange" ? std::chrono::hours(1) : std::chrono::seconds(0));
    EXPECT_EQ(info.ServerOnly, info.Type == "self");
    EXPECT_EQ(info.Custom, info.Type == "template");
  }
}

TEST(CatalogTest, SupportsPlatformAndOwnVersions) {
  auto cat = Catalog();
  auto find = [&](std::string_view t) {
    for (const auto& i : cat) {
      if (i.Type == t) return i;
    }
    return DeployerInfo{};
  };
  EXPECT_TRUE(find("file").SupportsPlatform(""));
  EXPECT_TRUE(find("file").SupportsPlatform("plan9"));
  EXPECT_TRUE(find("gitea").SupportsPlatform("freebsd"));
  EXPECT_FALSE(find("gitea").SupportsPlatform("windows"));
  EXPECT_TRUE(find("iis").SupportsPlatform("windows"));
  EXPECT_FALSE(find("iis").SupportsPlatform("linux"));
  EXPECT_FALSE(OwnVersions({}));
  EXPECT_TRUE(OwnVersions({"linux", "certified-app", "x"}));
  EXPECT_TRUE(OwnVersions({"glimmerant"}));
  EXPECT_FALSE(OwnVersions({"linux", "windows"}));
}

TEST(CatalogTest, SecretsAndCommandsAreMarked) {
  const std::set<std::string> secrets = {"password", "private_key", "key_passphrase", "api_token",
                                         "keystore_password"};
  const std::set<std::string> commands = {"reload_command", "command", "shell", "template", "compose_file",
                                          "restart_command"};
  for (const auto& info : Catalog()) {
    for (const auto& f : info.Fields) {
      SCOPED_TRACE(info.Type + "." + f.Key);
      if (secrets.contains(f.Key)) {
        EXPECT_TRUE(f.Secret);
      }
      if (commands.contains(f.Key)) {
        EXPECT_TRUE(f.Command);
      }
    }
  }
}

// The English texts of the table are the catalogue's, so pages in every
// language show the same words; German has every key English has.
TEST(CatalogTest, TextsMatchTheMessageCatalogue) {
  const auto& cats = i18n::Loaded().ByLang;
  const auto& en = cats.at("en");
  const auto& de = cats.at("de");
  auto check = [&](const std::vector<std::string>& keys, const std::string& want) {
    if (want.empty()) return;
    for (const auto& key : keys) {
      auto it = en.find(key);
      if (it == en.end()) continue;
      EXPECT_EQ(it->second, want) << key;
      EXPECT_TRUE(de.contains(key)) << key << " is missing in German";
      return;
    }
    ADD_FAILURE() << "no English entry for " << keys.front() << " (\"" << want << "\")";
  };
  for (const auto& info : Catalog()) {
    SCOPED_TRACE(info.Type);
    check({"deploy." + info.Type + ".label"}, info.Label);
    check({"deploy." + info.Type + ".desc"}, info.Description);
    const std::string field_type = info.Type.ends_with("ssh") ? "ssh" : info.Type;
    for (const auto& f : info.Fields) {
      for (auto [part, text] : {std::pair{"label", &f.Label}, std::pair{"help", &f.Help}}) {
        check({"deploy." + field_type + "." + f.Key + "." + part, "deploy.field." + f.Key + "." + part}, *text);
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::deploy
