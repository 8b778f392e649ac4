#include "web/views/dns_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/credentials_test_internal.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::Lang;
using testing::Render;

std::vector<CredOption> Creds() {
  return {
      {.ID = "c1", .Name = "Prod", .Provider = "hetzner"},
      {.ID = "c2", .Name = "AWS main", .Provider = "route53"},
  };
}

User FieldsAdmin() { return User{.Username = "ann", .Role = "admin", .CSRF = "tok"}; }
User FieldsOperator() { return User{.Username = "olaf", .Role = "operator", .CSRF = "tok"}; }

std::string RenderFields(std::vector<DNSProviderOption> providers, std::vector<CredOption> creds, User user) {
  auto ctx = Lang("en");
  return Render(ctx, dnsFields(ctx, std::move(providers), std::move(creds), std::move(user)));
}

nlohmann::json Island(const pugi::xml_node& root, const char* id) {
  std::string text = XPathString(root, "//script[@type='application/json'][@id=$id]", {{"id", id}});
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

TEST(DNSFieldsTest, ProviderFieldAndIslands) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderFields(testing::SmallProviders(), Creds(), FieldsAdmin()), doc));
  const XPathCheck checks[] = {
      {.name = "one block", .xpath = "/div[@data-dns-fields]", .count = 1},
      {.name = "label", .xpath = "//label[@for='dns_provider']", .text = "DNS provider (for DNS-01)"},
      {.name = "logo starts at manual", .xpath = "//img[@data-dns-logo]", .attribute = "src", .value = "/logo/manual"},
      {.name = "input name", .xpath = "//input[@id='dns_provider']", .attribute = "name", .value = "dns_provider"},
      {.name = "input placeholder", .xpath = "//input[@id='dns_provider']", .attribute = "placeholder",
       .value = "hetzner, cloudflare, \u2026"},
      {.name = "no completion", .xpath = "//input[@id='dns_provider']", .attribute = "autocomplete", .value = "off"},
      {.name = "no spell checking", .xpath = "//input[@id='dns_provider']", .attribute = "spellcheck", .value = "false"},
      {.name = "combobox", .xpath = "//input[@id='dns_provider']", .attribute = "role", .value = "combobox"},
      {.name = "list completion", .xpath = "//input[@id='dns_provider']", .attribute = "aria-autocomplete", .value = "list"},
      {.name = "closed", .xpath = "//input[@id='dns_provider']", .attribute = "aria-expanded", .value = "false"},
      {.name = "marked", .xpath = "//input[@id='dns_provider'][@data-dns-provider]", .count = 1},
      {.name = "list empty and hidden",
       .xpath = "//*[@data-dns-list][@role='listbox'][contains(concat(' ', @class, ' '), ' hidden ')][not(node())]",
       .count = 1},
      {.name = "islands then the script, last in the block",
       .xpath = "/div/script[last()][not(@type)]/preceding-sibling::*[1][self::script][@id='quorvane-dns-providers']"
                "/preceding-sibling::*[1][self::script][@id='quorvane-dns-fields-keys']",
       .count = 1},
  };
  ExpectXPath(doc, checks);

  EXPECT_EQ(Island(doc, "quorvane-dns-fields-keys"), nlohmann::json::parse(testing::kSmallProvidersKeys));
  // Members in this order, "p" only for the popular ones.
  const char* want_items =
      R"j([{"c":"route53","n":"Amazon Route 53","p":true},{"c":"exec","n":"External program"},)j"
      R"j({"c":"hetzner","n":"Hetzner","p":true},{"c":"manual","n":"Manual (no automation)"}])j";
  EXPECT_EQ(XPathString(doc, "//script[@id='quorvane-dns-providers']"), want_items);
}

TEST(DNSFieldsTest, CredentialFieldByRoleAndStoredCredentials) {
  const struct {
    std::string_view name;
    std::vector<CredOption> creds;
    User user;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "administrator with credentials",
       .creds = Creds(),
       .user = FieldsAdmin(),
       .checks = {
           {.name = "label", .xpath = "//label[@for='dns_credential_id']", .text = "DNS credential"},
           {.name = "select", .xpath = "//select[@id='dns_credential_id'][@name='dns_credential_id'][@data-dns-cred]", .count = 1},
           {.name = "options in order",
            .xpath = "//select/option[1][@value='c1'][@data-provider='hetzner']"
                     "/following-sibling::option[1][@value='c2'][@data-provider='route53']"
                     "/following-sibling::option[1][@value='project']"
                     "/following-sibling::option[1][@value='new']"
                     "/following-sibling::option[1][@value='']",
            .count = 1},
           {.name = "credential text", .xpath = "//option[@value='c2']", .text = "AWS main (route53)"},
           {.name = "project option hidden, disabled, empty",
            .xpath = "//option[@value='project'][@data-project-option][@hidden][@disabled][not(node())][not(@data-provider)]",
            .count = 1},
           {.name = "new option", .xpath = "//option[@value='new']", .text = "+ Enter new credentials here"},
           {.name = "none option", .xpath = "//option[@value='']",
            .text = "\u2014 none: the server's own environment provides the API token \u2014"},
           {.name = "nothing preselected", .xpath = "//option[@selected]", .count = 0},
           {.name = "help", .xpath = "//select/following-sibling::p[1]",
            .text = "Stored credentials of the domain's DNS provider. Without one, the variables must be set in the "
                    "server's environment."},
           {.name = "box hidden", .xpath = "//div[@data-new-cred][contains(concat(' ', @class, ' '), ' hidden ')]", .count = 1},
           {.name = "box spans both columns", .xpath = "//div[@data-new-cred][contains(@class, 'sm:col-span-2')]", .count = 1},
           {.name = "secrets label", .xpath = "//div[@data-new-cred]/label[@for='new_cred_secrets']", .text = "Secrets"},
           {.name = "secrets area",
            .xpath = "//div[@data-new-cred]/textarea[@id='new_cred_secrets'][@name='new_cred_secrets'][@rows='4']"
                     "[@data-new-cred-secrets][contains(@class, 'font-mono')][not(node())]",
            .count = 1},
           {.name = "secrets placeholder", .xpath = "//textarea", .attribute = "placeholder",
            .value = "Select a provider, then paste the API token here\u2026"},
           {.name = "secrets help", .xpath = "//textarea/following-sibling::p[1]",
            .text = "Paste the provider's API token as it is; the entry is named for you. Providers needing several values "
                    "take one KEY=value per line, with the keys prefilled."},
           {.name = "name label", .xpath = "//div[@data-new-cred]/label[@for='new_cred_name']", .text = "Name of the credential"},
           {.name = "name input",
            .xpath = "//div[@data-new-cred]/input[@type='text'][@id='new_cred_name'][@name='new_cred_name'][@placeholder='hetzner']"
                     "[@data-new-cred-name]",
            .count = 1},
           {.name = "name help", .xpath = "//input[@id='new_cred_name']/following-sibling::p[1]",
            .text = "Empty: the provider code. The credential is stored encrypted and can be used for other domains too."},
           {.name = "no warning", .xpath = "//a[@href='/credentials']", .count = 0},
       }},
      {.name = "administrator without credentials",
       .creds = {},
       .user = FieldsAdmin(),
       .checks = {
           {.name = "select with the fixed options only",
            .xpath = "//select[@name='dns_credential_id']/option[1][@value='project']"
                     "/following-sibling::option[1][@value='new']/following-sibling::option[1][@value=''][not(following-sibling::*)]",
            .count = 1},
           {.name = "box", .xpath = "//div[@data-new-cred]", .count = 1},
           {.name = "no warning", .xpath = "//a[@href='/credentials']", .count = 0},
       }},
      {.name = "operator with credentials",
       .creds = Creds(),
       .user = FieldsOperator(),
       .checks = {
           {.name = "credentials, project and none",
            .xpath = "//select[@name='dns_credential_id']/option[1][@value='c1']/following-sibling::option[1][@value='c2']"
                     "/following-sibling::option[1][@value='project']/following-sibling::option[1][@value=''][not(following-sibling::*)]",
            .count = 1},
           {.name = "no new option", .xpath = "//option[@value='new']", .count = 0},
           {.name = "no box", .xpath = "//*[@data-new-cred]", .count = 0},
           {.name = "no secrets", .xpath = "//*[@name='new_cred_secrets' or @name='new_cred_name']", .count = 0},
           {.name = "no warning", .xpath = "//a[@href='/credentials']", .count = 0},
       }},
      {.name = "operator without credentials",
       .creds = {},
       .user = FieldsOperator(),
       .checks = {
           {.name = "no credential field at all", .xpath = "//*[@name='dns_credential_id' or @id='dns_credential_id']", .count = 0},
           {.name = "no box", .xpath = "//*[@data-new-cred]", .count = 0},
           {.name = "warning spans both columns",
            .xpath = "/div/p[contains(@class, 'text-warn')][contains(@class, 'sm:col-span-2')]", .count = 1},
           {.name = "warning text",
            .xpath = "/div/p[contains(@class, 'text-warn')]",
            .text = "No DNS credential is stored yet. An administrator can add one under DNS credentials; until then the "
                    "server's environment has to provide the API token."},
           {.name = "link", .xpath = "/div/p/a[@href='/credentials']", .text = "DNS credentials"},
           {.name = "provider field stays", .xpath = "//input[@name='dns_provider']", .count = 1},
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(RenderFields(testing::SmallProviders(), c.creds, c.user), doc));
    ExpectXPath(doc, c.checks);
  }
}

TEST(DNSFieldsTest, HostileNamesStayText) {
  const std::string hostile = "a\"b'c <i>x</i> </script><script>alert(1)</script> \u2028\u2029 & " + testing::kBadUTF8;
  std::vector<DNSProviderOption> providers = {
      {.Code = hostile, .Name = hostile, .Keys = {hostile}, .Popular = true},
  };
  std::vector<CredOption> creds = {{.ID = hostile, .Name = hostile, .Provider = hostile}};
  std::string page = RenderFields(providers, creds, FieldsAdmin());
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(page, doc));

  // The three script elements of the block end where they should.
  EXPECT_EQ(testing::ScriptEnds(page), 3u);
  EXPECT_EQ(XPathCount(doc, "//script"), 3u);
  for (const char* id : {"quorvane-dns-fields-keys", "quorvane-dns-providers"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(XPathString(doc, "//script[@id=$id]", {{"id", id}}).find("\u2028"), std::string::npos);
  }

  // The invalid bytes become U+FFFD alike in markup and islands.
  std::string shown = XPathString(doc, "//option[@data-provider]/@data-provider");
  EXPECT_NE(shown.find("</script><script>alert(1)</script>"), std::string::npos);
  EXPECT_EQ(XPathString(doc, "//option[@data-provider]"), shown + " (" + shown + ")");
  nlohmann::json keys = Island(doc, "quorvane-dns-fields-keys");
  ASSERT_TRUE(keys.is_object()) << keys;
  EXPECT_EQ(keys, (nlohmann::json{{shown, {shown}}}));
  nlohmann::json items = Island(doc, "quorvane-dns-providers");
  EXPECT_EQ(items, (nlohmann::json::array({{{"c", shown}, {"n", shown}, {"p", true}}})));
}

TEST(DNSProviderListTest, OneItemPerProviderInOrder) {
  auto items = dnsProviderList(testing::SmallProviders());
  ASSERT_EQ(items.size(), 4u);
  const struct {
    std::string_view code, name;
    bool popular;
  } kWant[] = {
      {"route53", "Amazon Route 53", true}, {"exec", "External program", false}, {"hetzner", "Hetzner", true},
      {"manual", "Manual (no automation)", false}};
  for (std::size_t i = 0; i < items.size(); i++) {
    SCOPED_TRACE(kWant[i].code);
    EXPECT_EQ(items[i].Code, kWant[i].code);
    EXPECT_EQ(items[i].Name, kWant[i].name);
    EXPECT_EQ(items[i].Popular, kWant[i].popular);
  }
  EXPECT_TRUE(dnsProviderList({}).empty());
}

TEST(FormErrorTest, EmptyHiddenAlertBox) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), formError()), doc));
  const XPathCheck checks[] = {
      {.name = "one empty box", .xpath = "/*[@data-form-error][@role='alert'][not(node())]", .count = 1},
      {.name = "hidden at first", .xpath = "/*[contains(concat(' ', @class, ' '), ' hidden ')]", .count = 1},
      {.name = "keeps line breaks", .xpath = "/*[contains(@class, 'whitespace-pre-line')]", .count = 1},
      {.name = "red", .xpath = "/*[contains(@class, 'text-crit')]", .count = 1},
  };
  ExpectXPath(doc, checks);
}

}  // namespace
}  // namespace quorvane::web::views
