#include "web/views/credentials_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/credentials_test_internal.h"
#include "web/views/testing_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::At;
using testing::Lang;
using testing::Render;

std::vector<CredentialRow> Rows() {
  return {
      {.ID = "c1", .Name = "AWS half", .Provider = "route53", .Keys = {"AWS_ACCESS_KEY_ID"},
       .Missing = {"AWS_SECRET_ACCESS_KEY"}, .CreatedAt = At("2026-03-01T10:00:00Z")},
      {.ID = "c2", .Name = "Hetzner prod", .Provider = "hetzner", .Keys = {"HETZNER_API_TOKEN"},
       .CreatedAt = At("2026-03-02T23:30:00Z")},
      {.ID = "c3", .Name = "Hetzner unreadable", .Provider = "hetzner", .Missing = {"HETZNER_API_TOKEN"},
       .CreatedAt = At("2026-03-03T10:00:00Z")},
      {.ID = "c4", .Name = "Script", .Provider = "exec", .CreatedAt = At("2026-03-04T10:00:00Z")},
  };
}

std::vector<AccountRow> Accounts() {
  return {
      {.Email = "ops@example.com", .CADir = "https://acme-v02.api.letsencrypt.org/directory", .CA = "production",
       .Certificates = 12, .CreatedAt = At("2026-02-01T10:00:00Z")},
      {.Email = "", .CADir = "https://ca.internal.example/acme/directory", .CA = "", .Certificates = 0,
       .CreatedAt = At("2026-02-02T10:00:00Z")},
  };
}

User UserWithRole(std::string role) { return User{.Username = "ann", .Role = std::move(role), .CSRF = "tok-1"}; }

std::string RenderPage(User user, std::vector<CredentialRow> rows, std::optional<CredentialEdit> edit,
                       std::vector<AccountRow> accounts, std::string_view lang = "en") {
  auto ctx = Lang(lang);
  return Render(ctx, CredentialsPage(ctx, std::move(user), std::move(rows), std::move(edit), testing::SmallProviders(),
                                     std::move(accounts)));
}

// The rows of the stored-credentials table, by credential name.
constexpr const char* kRow = "/div/section[1]//tbody/tr[td[1]=$name]";

TEST(CredentialsPageTest, StoredCredentialsAndAccountsForEveryone) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderPage(UserWithRole("viewer"), Rows(), std::nullopt, Accounts()), doc));
  const XPathCheck checks[] = {
      {.name = "heading", .xpath = "//h1", .text = "DNS credentials"},
      {.name = "subtitle", .xpath = "//h1/following-sibling::p", .text = "Encrypted API secrets used to solve DNS-01 challenges."},
      {.name = "stored heading", .xpath = "/div/section[1]/h2", .text = "Stored"},
      {.name = "credential headers", .xpath = "/div/section[1]//thead//th", .count = 4},
      {.name = "name header", .xpath = "/div/section[1]//thead//th[1]", .text = "Name"},
      {.name = "provider header", .xpath = "/div/section[1]//thead//th[2]", .text = "Provider"},
      {.name = "entries header", .xpath = "/div/section[1]//thead//th[3]", .text = "Stored entries"},
      {.name = "created header", .xpath = "/div/section[1]//thead//th[4]", .text = "Created"},
      {.name = "rows in the given order",
       .xpath = "/div/section[1]//tbody/tr[1][td[1]='AWS half']/following-sibling::tr[1][td[1]='Hetzner prod']"
                "/following-sibling::tr[1][td[1]='Hetzner unreadable']/following-sibling::tr[1][td[1]='Script']",
       .count = 1},
      {.name = "provider logo", .xpath = "/div/section[1]//tbody/tr[2]/td[2]//img", .attribute = "src", .value = "/logo/hetzner"},
      {.name = "provider code", .xpath = "/div/section[1]//tbody/tr[2]/td[2]", .text = "hetzner"},
      {.name = "created in local time", .xpath = "/div/section[1]//tbody/tr[2]/td[4]", .text = "2026-03-03"},
      {.name = "no actions column", .xpath = "/div/section[1]//tr/*[5]", .count = 0},
      {.name = "no edit links", .xpath = "//a[starts-with(@href, '/credentials?edit=')]", .count = 0},
      {.name = "no forms", .xpath = "//form", .count = 0},
      {.name = "no form card", .xpath = "//*[@id='cred-form']", .count = 0},
      {.name = "no provider script", .xpath = "//script", .count = 0},
      {.name = "accounts card for everyone", .xpath = "/section/h2", .text = "ACME accounts"},
      {.name = "accounts hint", .xpath = "/section/h2/following-sibling::p[1][starts-with(., 'The accounts Quorvane')]",
       .count = 1},
      {.name = "account headers", .xpath = "/section//thead//th", .count = 4},
      {.name = "known CA by name", .xpath = "/section//tbody/tr[1]/td[1][not(contains(@class, 'mono'))]",
       .text = "Let's Encrypt Production"},
      {.name = "unknown CA as its address in monospace that breaks anywhere",
       .xpath = "/section//tbody/tr[2]/td[1][contains(@class, 'mono')][contains(@class, 'break-all')]",
       .text = "https://ca.internal.example/acme/directory"},
      {.name = "e-mail address", .xpath = "/section//tbody/tr[1]/td[2]", .text = "ops@example.com"},
      {.name = "no e-mail address, in grey", .xpath = "/section//tbody/tr[2]/td[2]/span[contains(@class, 'text-slate-400')]",
       .text = "without e-mail address"},
      {.name = "domains right-aligned", .xpath = "/section//tbody/tr[1]/td[3][contains(@class, 'text-right')]", .text = "12"},
      {.name = "zero domains", .xpath = "/section//tbody/tr[2]/td[3]", .text = "0"},
      {.name = "account created", .xpath = "/section//tbody/tr[1]/td[4]", .text = "2026-02-01"},
  };
  ExpectXPath(doc, checks);
}

TEST(CredentialsPageTest, EntriesCellWarnsAboutIncompleteCredentials) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderPage(UserWithRole("operator"), Rows(), std::nullopt, Accounts()), doc));
  const struct {
    std::string name;
    std::string_view entries;
    bool warn;
    std::optional<std::string_view> hint;
  } kCases[] = {
      {.name = "AWS half", .entries = "AWS_ACCESS_KEY_ID", .warn = true,
       .hint = "Missing: AWS_SECRET_ACCESS_KEY \u2013 every issuance with this credential fails."},
      {.name = "Hetzner prod", .entries = "HETZNER_API_TOKEN", .warn = false, .hint = std::nullopt},
      {.name = "Hetzner unreadable", .entries = "empty \u2013 no KEY=value entry was stored", .warn = true,
       .hint = "Missing: HETZNER_API_TOKEN \u2013 every issuance with this credential fails."},
      {.name = "Script", .entries = "empty \u2013 no KEY=value entry was stored", .warn = true,
       .hint = "Enter it as KEY=value, one per line."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string cell = std::string(kRow) + "/td[3]";
    std::string first = cell + "/div[1][contains(@class, 'font-mono')][contains(@class, 'text-xs')]";
    std::string colour = first + (c.warn ? "[contains(@class, 'text-warn')]" : "[contains(@class, 'text-slate-400')]");
    std::string second = cell + "/div[2][contains(@class, 'text-warn')]";
    const XPathCheck checks[] = {
        {.name = "entries", .xpath = first.c_str(), .vars = {{"name", c.name}}, .text = c.entries},
        {.name = "colour", .xpath = colour.c_str(), .vars = {{"name", c.name}}, .count = 1},
        {.name = "warning line", .xpath = second.c_str(), .vars = {{"name", c.name}}, .count = c.hint ? 1u : 0u},
        {.name = "warning text", .xpath = second.c_str(), .vars = {{"name", c.name}}, .text = c.hint.value_or("")},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(CredentialsPageTest, EmptyLists) {
  for (std::string role : {"admin", "viewer"}) {
    SCOPED_TRACE(role);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(RenderPage(UserWithRole(role), {}, std::nullopt, {}), doc));
    const XPathCheck checks[] = {
        {.name = "no credentials", .xpath = "/div/section[1]/p", .text = "No DNS credentials yet."},
        {.name = "no tables", .xpath = "//table", .count = 0},
        {.name = "no accounts", .xpath = "/section/p[last()]",
         .text = "No accounts yet: they are created at the first issuance."},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(CredentialsPageTest, AdministratorsGetActionsAndTheNewForm) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderPage(UserWithRole("admin"), Rows(), std::nullopt, Accounts()), doc));
  const XPathCheck checks[] = {
      {.name = "actions header", .xpath = "/div/section[1]//thead//th[5]", .text = "Actions"},
      {.name = "edit link", .xpath = "(/div/section[1]//tbody/tr[2]/td[5]/div/a)[1]", .attribute = "href",
       .value = "/credentials?edit=c2"},
      {.name = "edit title", .xpath = "//a[@href='/credentials?edit=c2'][@title='Edit'][@aria-label='Edit']/*[local-name()='svg']",
       .count = 1},
      {.name = "delete form",
       .xpath = "/div/section[1]//tbody/tr[2]/td[5]//form[@method='post'][@action='/credentials/c2/delete']"
                "[@data-confirm='Delete this credential?']",
       .count = 1},
      {.name = "delete form token", .xpath = "//form[@action='/credentials/c2/delete']/input[@type='hidden'][@name='csrf_token']",
       .attribute = "value", .value = "tok-1"},
      {.name = "delete form holds only the token and the button", .xpath = "//form[@action='/credentials/c2/delete']/*", .count = 2},
      {.name = "red delete button",
       .xpath = "//form[@action='/credentials/c2/delete']/button[@type='submit'][contains(@class, 'btn-danger')]"
                "[@title='Delete'][@aria-label='Delete']/*[local-name()='svg']",
       .count = 1},
      {.name = "form card", .xpath = "//section[@id='cred-form']/h2", .text = "New credential"},
      {.name = "one form in the card", .xpath = "//section[@id='cred-form']/form[@method='post'][@action='/credentials']",
       .count = 1},
      {.name = "fields in order",
       .xpath = "//section[@id='cred-form']/form/input[1][@type='hidden'][@name='csrf_token'][@value='tok-1']"
                "/following::input[1][@id='cred_name']/following::select[1][@id='cred_provider']"
                "/following::textarea[1][@id='cred_secrets']",
       .count = 1},
      {.name = "name input",
       .xpath = "//input[@id='cred_name'][@type='text'][@name='name'][@required][@placeholder='hetzner-prod'][@value='']",
       .count = 1},
      {.name = "name label", .xpath = "//label[@for='cred_name']", .text = "Name"},
      {.name = "provider label", .xpath = "//label[@for='cred_provider']", .text = "Provider"},
      {.name = "provider select", .xpath = "//select[@id='cred_provider'][@name='provider'][@required]", .attribute = "onchange",
       .value = "quorvaneProviderChanged(this.value)"},
      {.name = "no logo beside the empty choice", .xpath = "//img[@id='cred_logo'][contains(concat(' ', @class, ' '), ' hidden ')]",
       .count = 1},
      {.name = "secrets closed until a provider is chosen", .xpath = "//textarea[@id='cred_secrets'][@disabled]", .count = 1},
      {.name = "first option empty", .xpath = "//select[@id='cred_provider']/*[1][self::option][@value='']", .text = "\u2014 select \u2014"},
      {.name = "popular group", .xpath = "//select[@id='cred_provider']/optgroup[1]", .attribute = "label", .value = "Popular"},
      {.name = "popular in list order by name",
       .xpath = "//optgroup[1]/option[1][@value='route53'][.='Amazon Route 53']"
                "/following-sibling::option[1][@value='hetzner'][.='Hetzner'][not(following-sibling::*)]",
       .count = 1},
      {.name = "full group", .xpath = "//select[@id='cred_provider']/optgroup[2]", .attribute = "label",
       .value = "All providers (4)"},
      {.name = "full group lists all with codes",
       .xpath = "//optgroup[2]/option[1][@value='route53'][.='Amazon Route 53 (route53)']"
                "/following-sibling::option[1][@value='exec'][.='External program (exec)']"
                "/following-sibling::option[1][@value='hetzner'][.='Hetzner (hetzner)']"
                "/following-sibling::option[1][@value='manual'][.='Manual (no automation) (manual)'][not(following-sibling::*)]",
       .count = 1},
      {.name = "nothing selected", .xpath = "//option[@selected]", .count = 0},
      {.name = "provider count", .xpath = "//select[@id='cred_provider']/../following-sibling::p[1]", .text = "4 providers on offer."},
      {.name = "secrets",
       .xpath = "//textarea[@id='cred_secrets'][@name='secrets'][@rows='5'][contains(@class, 'font-mono')][not(node())]",
       .attribute = "placeholder", .value = "Select a provider, then paste the API token here\u2026"},
      {.name = "secrets label", .xpath = "//label[@for='cred_secrets']", .text = "Secrets"},
      {.name = "new help", .xpath = "//textarea/following-sibling::p[1][starts-with(., \"Paste the provider's API token\")]",
       .count = 1},
      {.name = "one full-width save button", .xpath = "//section[@id='cred-form']//button", .count = 1},
      {.name = "save", .xpath = "//section[@id='cred-form']//button[@type='submit'][contains(@class, 'w-full')]", .text = "Save"},
      {.name = "no cancel", .xpath = "//section[@id='cred-form']//a", .count = 0},
      {.name = "keys island after the form",
       .xpath = "//section[@id='cred-form']/form/following-sibling::script[1][@type='application/json'][@id='quorvane-dns-keys']",
       .count = 1},
      {.name = "provider script after the island",
       .xpath = "//script[@id='quorvane-dns-keys']/following-sibling::script[1][not(@type)][contains(., 'quorvaneProviderChanged')]",
       .count = 1},
  };
  ExpectXPath(doc, checks);
  nlohmann::json keys = nlohmann::json::parse(XPathString(doc, "//script[@id='quorvane-dns-keys']"), nullptr, false);
  EXPECT_EQ(keys, nlohmann::json::parse(testing::kSmallProvidersKeys));
}

TEST(CredentialsPageTest, EditSelectsTheProviderOnce) {
  const struct {
    std::string_view name;
    CredentialEdit edit;
    const char* selected;  // the one selected option
    std::string_view logo;
  } kCases[] = {
      {.name = "popular provider in the popular group",
       .edit = {.ID = "c2", .Name = "Hetzner prod", .Provider = "hetzner", .Keys = {"HETZNER_API_TOKEN"}},
       .selected = "//optgroup[1]/option[@selected][@value='hetzner']", .logo = "/logo/hetzner"},
      {.name = "manual in the full group", .edit = {.ID = "c9", .Name = "By hand", .Provider = "manual"},
       .selected = "//optgroup[2]/option[@selected][@value='manual']", .logo = "/logo/manual"},
      {.name = "other provider in the full group", .edit = {.ID = "c4", .Name = "Script", .Provider = "exec"},
       .selected = "//optgroup[2]/option[@selected][@value='exec']", .logo = "/logo/exec"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(RenderPage(UserWithRole("admin"), Rows(), c.edit, Accounts()), doc));
    std::string action = "/credentials/" + c.edit.ID;
    std::string lines = c.edit.KeyLines();
    const XPathCheck checks[] = {
        {.name = "selected once", .xpath = "//option[@selected]", .count = 1},
        {.name = "in its group", .xpath = c.selected, .count = 1},
        {.name = "heading", .xpath = "//section[@id='cred-form']/h2", .text = "Edit credentials"},
        {.name = "action", .xpath = "//section[@id='cred-form']/form", .attribute = "action", .value = action},
        {.name = "name", .xpath = "//input[@id='cred_name']", .attribute = "value", .value = c.edit.Name},
        {.name = "logo", .xpath = "//img[@id='cred_logo']", .attribute = "src", .value = c.logo},
        {.name = "logo shown", .xpath = "//img[@id='cred_logo'][contains(@class, 'hidden')]", .count = 0},
        {.name = "secrets open", .xpath = "//textarea[@id='cred_secrets'][@disabled]", .count = 0},
        {.name = "entry names only", .xpath = "//textarea[@id='cred_secrets']", .text = lines},
        {.name = "edit help", .xpath = "//textarea/following-sibling::p[1][starts-with(., 'Stored values are not shown.')]",
         .count = 1},
        {.name = "cancel", .xpath = "//section[@id='cred-form']//a[@href='/credentials'][contains(@class, 'btn')]", .text = "Cancel"},
        {.name = "save", .xpath = "//section[@id='cred-form']//button[@type='submit'][not(contains(@class, 'w-full'))]",
         .text = "Save"},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(CredentialsPageTest, OperatorsSeeNoAdministration) {
  // An edit record reaches no one but administrators.
  CredentialEdit edit{.ID = "c2", .Name = "Hetzner prod", .Provider = "hetzner", .Keys = {"HETZNER_API_TOKEN"}};
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderPage(UserWithRole("operator"), Rows(), edit, Accounts()), doc));
  const XPathCheck checks[] = {
      {.name = "credentials listed", .xpath = "/div/section[1]//tbody/tr", .count = 4},
      {.name = "no actions column", .xpath = "/div/section[1]//tr/*[5]", .count = 0},
      {.name = "no form card", .xpath = "//*[@id='cred-form']", .count = 0},
      {.name = "no form", .xpath = "//form", .count = 0},
      {.name = "no provider script", .xpath = "//script", .count = 0},
      {.name = "accounts listed", .xpath = "/section//tbody/tr", .count = 2},
  };
  ExpectXPath(doc, checks);
}

TEST(CredentialsPageTest, GermanTexts) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderPage(UserWithRole("admin"), Rows(), std::nullopt, Accounts(), "de"), doc));
  EXPECT_EQ(XPathString(doc, "//h1"), T(Lang("de"), "creds.title"));
  EXPECT_EQ(XPathString(doc, "/div/section[1]//tbody/tr[1]/td[4]"), "01.03.2026");
  EXPECT_EQ(XPathString(doc, "//optgroup[2]/@label"), T(Lang("de"), "creds.all_providers", "4"));
}

TEST(CredentialsPageTest, HostileTextsStayText) {
  const std::string hostile = "a\"b'c <i>x</i> </script><script>alert(1)</script> \u2028 & " + testing::kBadUTF8;
  std::vector<CredentialRow> rows = {{.ID = "c1", .Name = hostile, .Provider = hostile, .Keys = {hostile}, .Missing = {hostile}}};
  std::vector<AccountRow> accounts = {{.Email = hostile, .CADir = hostile}};
  auto ctx = Lang("en");
  std::vector<DNSProviderOption> providers = {{.Code = hostile, .Name = hostile, .Keys = {hostile}, .Popular = true}};
  std::string page = Render(ctx, CredentialsPage(ctx, UserWithRole("admin"), rows,
                                                 CredentialEdit{.ID = "c1", .Name = hostile, .Provider = hostile, .Keys = {hostile}},
                                                 providers, accounts));
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(page, doc));
  EXPECT_EQ(testing::ScriptEnds(page), 2u);
  EXPECT_EQ(XPathCount(doc, "//i"), 0u);
  std::string shown = XPathString(doc, "/div/section[1]//tbody/tr/td[1]");
  EXPECT_NE(shown.find("<i>x</i> </script>"), std::string::npos);
  EXPECT_EQ(XPathString(doc, "//input[@id='cred_name']/@value"), shown);
  EXPECT_EQ(XPathString(doc, "//textarea[@id='cred_secrets']"), shown + "=\n");
  EXPECT_EQ(XPathString(doc, "/section//tbody/tr/td[2]"), shown);
  EXPECT_EQ(XPathCount(doc, "//option[@selected]"), 1u);
  // The logo address keeps the code inside its one path segment.
  std::string logo = XPathString(doc, "//img[@id='cred_logo']/@src");
  ASSERT_EQ(logo.rfind("/logo/", 0), 0u) << logo;
  EXPECT_EQ(logo.find_first_of("\"'<> /?#", 6), std::string::npos) << logo;
  std::string island = XPathString(doc, "//script[@id='quorvane-dns-keys']");
  EXPECT_EQ(island.find("\u2028"), std::string::npos);
  nlohmann::json keys = nlohmann::json::parse(island, nullptr, false);
  ASSERT_TRUE(keys.is_object()) << island;
  EXPECT_EQ(keys.size(), 1u);
}

}  // namespace
}  // namespace quorvane::web::views
