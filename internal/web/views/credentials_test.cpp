#include "web/views/credentials.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "dns/dns.h"
#include "i18n/message.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using testing::Lang;

TEST(CredentialRowTest, KeysAndCompleteness) {
  auto de = Lang("de");
  const struct {
    std::string_view name;
    CredentialRow row;
    std::string keys_en;
    std::string missing;
    bool incomplete;
  } kCases[] = {
      {.name = "unreadable values list no keys", .row = {}, .keys_en = "empty \u2013 no KEY=value entry was stored",
       .missing = "", .incomplete = true},
      {.name = "complete", .row = {.Keys = {"A_KEY", "B_KEY"}}, .keys_en = "A_KEY, B_KEY", .missing = "",
       .incomplete = false},
      {.name = "missing value", .row = {.Keys = {"A_KEY"}, .Missing = {"B_KEY", "C_KEY"}}, .keys_en = "A_KEY",
       .missing = "B_KEY, C_KEY", .incomplete = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.row.KeyListIn(Lang("en")), c.keys_en);
    EXPECT_EQ(c.row.MissingList(), c.missing);
    EXPECT_EQ(c.row.Incomplete(), c.incomplete);
  }
  EXPECT_EQ(CredentialRow{}.KeyListIn(de), std::string(*i18n::Lookup("de", "creds.keys_empty")));
}

TEST(CredentialEditTest, KeyLinesShowNamesOnly) {
  EXPECT_EQ((CredentialEdit{.Keys = {"A", "B"}}).KeyLines(), "A=\nB=\n");
  EXPECT_EQ(CredentialEdit{}.KeyLines(), "");
  std::optional<CredentialEdit> none;
  std::optional<CredentialEdit> edit = CredentialEdit{.ID = "c1", .Name = "Prod", .Provider = "hetzner"};
  std::optional<CredentialEdit> bare = CredentialEdit{.ID = "c2"};
  EXPECT_EQ(credentialAction(none), "/credentials");
  EXPECT_EQ(credentialAction(edit), "/credentials/c1");
  EXPECT_EQ(editName(none), "");
  EXPECT_EQ(editName(edit), "Prod");
  EXPECT_EQ(editProvider(none, "cloudflare"), "cloudflare");
  EXPECT_EQ(editProvider(edit, "cloudflare"), "hetzner");
  EXPECT_EQ(editProvider(bare, "cloudflare"), "cloudflare");
  EXPECT_EQ(providerCountLabel(113), "113");
}

std::vector<dns::Provider> SmallCatalogue() {
  return {
      {.Code = "acme-dns", .Name = "ACME-DNS",
       .Fields = {{.EnvVar = "ACME_DNS_API_BASE", .Required = true}, {.EnvVar = "ACME_DNS_TTL"}}},
      {.Code = "hetzner", .Name = "Hetzner", .Fields = {{.EnvVar = "HETZNER_API_TOKEN", .Required = true, .Secret = true}}},
      {.Code = "exec", .Name = "External program"},
  };
}

TEST(DNSProviderOptionsTest, CatalogueOrderThenManual) {
  auto catalogue = SmallCatalogue();
  auto opts = DNSProviderOptionsOf(Lang("de"), catalogue);
  ASSERT_EQ(opts.size(), 4u);
  EXPECT_EQ(opts[0].Code, "acme-dns");
  EXPECT_EQ(opts[0].Keys, std::vector<std::string>{"ACME_DNS_API_BASE"});
  EXPECT_FALSE(opts[0].Popular);
  EXPECT_EQ(opts[1].Code, "hetzner");
  EXPECT_TRUE(opts[1].Popular);
  EXPECT_TRUE(opts[2].Keys.empty());
  EXPECT_EQ(opts[3].Code, "manual");
  EXPECT_EQ(opts[3].Name, std::string(*i18n::Lookup("de", "dns.provider.manual")));
  EXPECT_TRUE(opts[3].Keys.empty());
  EXPECT_FALSE(opts[3].Popular);

  auto only_manual = DNSProviderOptionsOf(Lang("en"), {});
  ASSERT_EQ(only_manual.size(), 1u);
  EXPECT_EQ(only_manual[0].Code, "manual");
  EXPECT_EQ(only_manual[0].Name, "Manual (no automation)");

  // Even when the catalogue has a provider of that code.
  catalogue.push_back({.Code = "manual", .Name = "Manual provider"});
  EXPECT_EQ(DNSProviderOptionsOf(Lang("en"), catalogue).back().Name, "Manual (no automation)");
}

TEST(DNSProviderOptionsTest, BuiltInCatalogueHasEveryPopularProvider) {
  auto all = dns::All();
  auto opts = DNSProviderOptionsOf(Lang("en"), all);
  ASSERT_EQ(opts.size(), all.size() + 1);
  EXPECT_EQ(opts.back().Code, "manual");
  EXPECT_EQ(std::ranges::count_if(opts, [](const DNSProviderOption& o) { return o.Popular; }), 16);
}

TEST(DNSProviderOptionsTest, JSONIslands) {
  std::vector<DNSProviderOption> opts = {
      {.Code = "hetzner", .Name = "Hetzner", .Keys = {"HETZNER_API_TOKEN"}, .Popular = true},
      {.Code = "acme-dns", .Name = "ACME</script>", .Keys = {"A", "B"}},
      {.Code = "manual", .Name = "Manuell " + testing::kBadUTF8},
  };
  auto items = nlohmann::json::parse(DNSProviderItemsJSON(opts));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].dump(), R"({"c":"hetzner","n":"Hetzner","p":true})");
  EXPECT_EQ(items[1].dump(), R"({"c":"acme-dns","n":"ACME</script>"})");
  EXPECT_FALSE(items[2].contains("p"));
  EXPECT_NE(items[2]["n"].get<std::string>().find("\ufffd"), std::string::npos);
  EXPECT_EQ(DNSProviderItemsJSON({}), "[]");

  EXPECT_EQ(DNSKeysJSON(opts), R"({"acme-dns":["A","B"],"hetzner":["HETZNER_API_TOKEN"],"manual":[]})");
  EXPECT_EQ(DNSKeys(opts).at("hetzner"), std::vector<std::string>{"HETZNER_API_TOKEN"});
}

TEST(AccountRowTest, CAName) {
  EXPECT_EQ((AccountRow{.CADir = "https://x", .CA = "production"}).CAName(), "Let's Encrypt Production");
  EXPECT_EQ((AccountRow{.CADir = "https://ca.internal/dir"}).CAName(), "https://ca.internal/dir");
  EXPECT_EQ((AccountRow{.CADir = "https://x", .CA = "buypass"}).CAName(), "https://x");
  ASSERT_EQ(kCAChoices.size(), 4u);
  EXPECT_EQ(kCAChoices[0].Key, "staging");
  EXPECT_EQ(kCAChoices[1].Key, "production");
  EXPECT_EQ(kCAChoices[2].Label, "ZeroSSL (EAB)");
  EXPECT_EQ(kCAChoices[3].Label, "Google Trust Services (EAB)");
}

TEST(DNSSettingsTest, NoneAndCustomText) {
  DNSSettings empty{.Available = true, .Presets = {{.Code = "google"}, {.Code = "quad9"}}};
  EXPECT_TRUE(empty.None());
  DNSSettings preset = empty;
  preset.Presets[1].Selected = true;
  EXPECT_FALSE(preset.None());
  DNSSettings custom = empty;
  custom.Custom = {{.Entry = "10.0.0.53"}, {.Entry = "ns.lan:5353"}};
  EXPECT_FALSE(custom.None());
  EXPECT_EQ(custom.CustomText(), "10.0.0.53, ns.lan:5353");
}

TEST(DNSProbeTest, DetailIn) {
  auto de = Lang("de");
  EXPECT_EQ((DNSProbe{.OK = true, .Detail = "12ms"}).DetailIn(de), "12ms");
  EXPECT_EQ((DNSProbe{.Detail = "ignored", .Err = Error("i/o timeout")}).DetailIn(de), "i/o timeout");
  EXPECT_EQ((DNSProbe{.Err = Error::Wrap("probe", i18n::E("expiry.today"))}).DetailIn(de), "probe: läuft heute ab");
}

TEST(ProjectOptionTest, HasDNSAndJSON) {
  EXPECT_FALSE((ProjectOption{.DNSCredentialID = "c1"}).HasDNS());
  EXPECT_FALSE((ProjectOption{.DNSProvider = "hetzner"}).HasDNS());
  EXPECT_TRUE((ProjectOption{.DNSProvider = "hetzner", .DNSCredentialID = "c1"}).HasDNS());

  std::vector<ProjectOption> projects = {
      {.ID = "p1", .Name = "Shop", .DNSProvider = "hetzner", .DNSCredentialID = "c1", .DNSCredential = "Prod",
       .CA = "production", .AccountEmail = "ops@example.test"},
      {.ID = "p2", .Name = testing::kBadUTF8},
  };
  std::string text = ProjectOptionsJSON(projects);
  EXPECT_EQ(text.substr(0, text.find('}') + 1),
            R"([{"id":"p1","name":"Shop","dns_provider":"hetzner","dns_credential_id":"c1",)"
            R"("dns_credential":"Prod","ca":"production","account_email":"ops@example.test"})");
  auto parsed = nlohmann::json::parse(text);
  EXPECT_NE(parsed[1]["name"].get<std::string>().find("\ufffd"), std::string::npos);
  EXPECT_EQ(ProjectOptionsJSON({}), "[]");
}

}  // namespace
}  // namespace quorvane::web::views
