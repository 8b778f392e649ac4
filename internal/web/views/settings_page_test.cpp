#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "i18n/catalog.h"
#include "web/views/frame_internal.h"
#include "web/views/settings.h"
#include "web/views/settings_internal.h"
#include "web/views/settings_test_internal.h"
#include "web/views/testing_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::Kept;
using testing::Lang;
using testing::Render;
using testing::Strings;

User SettingsAdmin() { return User{.Username = "ann", .Role = "admin", .CSRF = "tok-1", .Version = "1.2.3"}; }

// The data a handler gives section: with everything available the
// editor's groups, editable directory data and running DNS and CRL
// services; else none of them.
SettingsData DataFor(std::string_view section, bool available) {
  SettingsData data{.Section = std::string(section), .HasConfig = available};
  if (available) {
    ConfigPageData config;
    for (const auto& row : kSettingsSections) {
      if (row.Config) config.Groups.push_back({.ID = std::string(row.ID)});
    }
    data.Config = config;
  }
  data.LDAP = LDAPPageData{.Editable = available};
  data.DNS.Available = available;
  data.CRL.Available = available;
  data.Error = "broken <b>";
  data.Flash = "saved & done";
  return data;
}

TEST(SettingsBodyTest, TabsBannersAndFooterPerSection) {
  for (bool available : {false, true}) {
    std::vector<std::string> shown;
    for (const auto& row : SettingsSections(available)) shown.push_back("/settings?s=" + std::string(row.ID));
    EXPECT_EQ(shown.size(), available ? 13u : 6u);
    std::vector<std::string> ids;
    for (const auto& row : kSettingsSections) ids.emplace_back(row.ID);
    ids.push_back("nothing");
    for (const auto& id : ids) {
      SCOPED_TRACE(std::string(available ? "editor, " : "no editor, ") + id);
      bool is_shown = std::find(shown.begin(), shown.end(), "/settings?s=" + id) != shown.end();
      const SettingsSection* row = nullptr;
      for (const auto& r : kSettingsSections) {
        if (r.ID == id) row = &r;
      }
      std::string form;
      if (available && id == "ldap") form = "ldap-form";
      if (available && id == "dns") form = "dns-form";
      if (available && id == "crl") form = "crl-form";
      if (available && row != nullptr && row->Config) form = "cfg-form";

      std::string body = Render(Lang("en"), SettingsBody(Lang("en"), SettingsAdmin(), DataFor(id, available)));
      EXPECT_EQ(body.rfind("<div class=\"set-layout\">", 0), 0u) << "a fragment that begins with the layout";
      pugi::xml_document doc;
      ASSERT_TRUE(ParsePageForTest(body, doc));
      EXPECT_EQ(Strings(doc, "/div[@class='set-layout']/nav[@class='set-nav']/a/@href"), shown);
      std::string active = "/settings?s=" + id;
      const XPathCheck checks[] = {
          {.name = "nav label", .xpath = "//nav", .attribute = "aria-label", .value = "Settings"},
          {.name = "one active tab", .xpath = "//nav/a[@aria-current='page']", .count = is_shown ? 1u : 0u},
          {.name = "active tab marked", .xpath = "//nav/a[@class='set-tab set-tab-active']", .count = is_shown ? 1u : 0u},
          {.name = "active is the section", .xpath = "//nav/a[@aria-current='page'][@href=$a]", .vars = {{"a", active}},
           .count = is_shown ? 1u : 0u},
          {.name = "others plain", .xpath = "//nav/a[@aria-current='false'][@class='set-tab']",
           .count = shown.size() - (is_shown ? 1u : 0u)},
          {.name = "error first", .xpath = "//div[@class='set-panel']/div[1][@role='alert']", .text = "broken <b>"},
          {.name = "error tone", .xpath = "//div[@class='set-panel']/div[1]", .attribute = "class",
           .value = "rounded-lg border border-crit/40 bg-crit-bg px-4 py-3 text-sm text-crit"},
          {.name = "flash second", .xpath = "//div[@class='set-panel']/div[2][not(@role)]", .text = "saved & done"},
          {.name = "flash tone", .xpath = "//div[@class='set-panel']/div[2]", .attribute = "class",
           .value = "rounded-lg border border-accent bg-accent/10 px-4 py-3 text-sm text-slate-200"},
          {.name = "footer after the layout", .xpath = "/div[2][@class='set-foot']", .count = 1},
          {.name = "one footer button", .xpath = "//div[@class='set-foot']/button", .count = 1},
          {.name = "save submits the form", .xpath = "//div[@class='set-foot']/button[@type='submit'][@class='btn btn-primary']",
           .count = form.empty() ? 0u : 1u},
          {.name = "close otherwise",
           .xpath = "//div[@class='set-foot']/button[@type='button'][@class='btn btn-ghost'][@data-settings-close]",
           .count = form.empty() ? 1u : 0u},
          {.name = "update card grid", .xpath = "//div[@class='set-panel']/div[@class='ul-grid']",
           .count = id == "update" ? 1u : 0u},
      };
      ExpectXPath(doc, checks);
      if (!form.empty()) {
        EXPECT_EQ(XPathString(doc, "//div[@class='set-foot']/button/@form"), form);
        EXPECT_EQ(XPathString(doc, "//div[@class='set-foot']/button"), "Save");
      } else {
        EXPECT_EQ(XPathString(doc, "//div[@class='set-foot']/button"), "Close");
      }
    }
  }
}

TEST(SettingsBodyTest, TabLabelsInBothLanguages) {
  const struct {
    std::string_view lang;
    std::vector<std::string> want;
  } kCases[] = {
      {"en", {"Software update", "Web interface", "Server", "HTTPS", "Validation", "Revocation lists (CRL)", "DNS servers",
              "Sign-in and API", "Admin account", "AD/LDAP", "Agents", "Proxy", "Logging"}},
      {"de", {"Software-Update", "Weboberfläche", "Server", "HTTPS", "Validierung", "Sperrlisten (CRL)", "DNS-Server",
              "Anmeldung und API", "Admin-Konto", "AD/LDAP", "Agenten", "Proxy", "Protokoll"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lang);
    auto ctx = Lang(c.lang);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(ctx, SettingsBody(ctx, SettingsAdmin(), DataFor("update", true))), doc));
    EXPECT_EQ(Strings(doc, "//nav[@class='set-nav']/a"), c.want);
  }
}

TEST(SettingsBodyTest, SectionsWithoutTheirDataStayEmpty) {
  const struct {
    std::string_view name;
    SettingsData data;
  } kCases[] = {
      {.name = "ldap without directory data", .data = {.Section = "ldap"}},
      {.name = "no banners", .data = {.Section = "nothing"}},
      {.name = "update without the editor", .data = {.Section = "update"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), SettingsBody(Lang("en"), SettingsAdmin(), c.data)), doc));
    EXPECT_EQ(XPathCount(doc, "//div[@class='set-panel']/*[not(@class='ul-grid')]"), 0u);
    EXPECT_EQ(XPathCount(doc, "//div[@class='set-panel']//form"), 0u);
    EXPECT_EQ(XPathCount(doc, "//div[@class='set-foot']/button[@data-settings-close]"), 1u);
  }
}

TEST(SettingsBodyTest, EscapesTheSectionAndBanners) {
  const std::string hostile = "<script>x</script>\"'&";
  SettingsData data{.Section = hostile, .Flash = hostile, .Error = hostile};
  std::string body = Render(Lang("en"), SettingsBody(Lang("en"), SettingsAdmin(), data));
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(body, doc));
  EXPECT_EQ(XPathString(doc, "//div[@role='alert']"), hostile);
  EXPECT_EQ(XPathCount(doc, "//nav/a[@aria-current='page']"), 0u);
}

TEST(SettingsPageTest, StandAloneDialogOverAnEmptyMain) {
  for (std::string_view lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    auto ctx = Lang(lang);
    Kept K;
    std::string page = Render(ctx, SettingsPage(ctx, SettingsAdmin(), DataFor("account", false)));
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(page, doc));
    std::string title = T(ctx, "settings.title");
    std::string close = T(ctx, "settings.close");
    const XPathCheck checks[] = {
        {.name = "main empty", .xpath = "//main/node()", .count = 0},
        {.name = "page title", .xpath = "//title", .text = K(T(ctx, "title.Settings") + " – Quorvane")},
        {.name = "standalone", .xpath = "//dialog[@id='settings-dialog']", .attribute = "data-standalone", .value = ""},
        {.name = "dialog class", .xpath = "//dialog", .attribute = "class", .value = "set-dlg"},
        {.name = "no history", .xpath = "//dialog", .attribute = "hx-push-url", .value = "false"},
        {.name = "body target", .xpath = "//dialog", .attribute = "hx-target", .value = "#set-body"},
        {.name = "head", .xpath = "//dialog/div[1]", .attribute = "class", .value = "set-head"},
        {.name = "title", .xpath = "//div[@class='set-head']/h2[@id='set-title'][@class='set-title']/span", .text = title},
        {.name = "title icon", .xpath = "//h2[@id='set-title']/*[1][local-name()='svg']", .attribute = "class",
         .value = "h-[18px] w-[18px]"},
        {.name = "close button", .xpath = "//div[@class='set-head']/button[@type='button'][@data-settings-close]",
         .attribute = "class", .value = "btn btn-ghost h-9 w-9 !p-0"},
        {.name = "close label", .xpath = "//div[@class='set-head']/button", .attribute = "aria-label", .value = close},
        {.name = "close title", .xpath = "//div[@class='set-head']/button", .attribute = "title", .value = close},
        {.name = "close icon", .xpath = "//div[@class='set-head']/button/*[local-name()='svg']", .attribute = "class",
         .value = "h-4 w-4"},
        {.name = "body holds the layout", .xpath = "//dialog/div[@id='set-body'][@class='set-body']/div[1]",
         .attribute = "class", .value = "set-layout"},
        {.name = "account tab", .xpath = "//nav/a[@aria-current='page']", .text = K(T(ctx, "settings.nav.account"))},
    };
    ExpectXPath(doc, checks);
  }
}

// The account section's states, each in both languages.
TEST(AccountSectionTest, TwoFactorStates) {
  enum class Shows { Off, Started, PendingOff, On, PendingOn };
  const struct {
    std::string_view name;
    Shows state;
  } kStates[] = {
      {"off", Shows::Off},
      {"set-up just started", Shows::Started},
      {"pending, second factor off", Shows::PendingOff},
      {"enabled", Shows::On},
      {"replacement pending while enabled", Shows::PendingOn},
  };
  for (std::string_view lang : {"en", "de"}) {
    auto ctx = Lang(lang);
    Kept K;
    for (const auto& c : kStates) {
      SCOPED_TRACE(std::string(lang) + ": " + std::string(c.name));
      SettingsData data{.Section = "account", .LocalAdminUser = "root<&>"};
      data.TwoFactorEnabled = c.state == Shows::On || c.state == Shows::PendingOn;
      data.TwoFactorPending = c.state == Shows::PendingOff || c.state == Shows::PendingOn;
      if (c.state == Shows::Started) data.TwoFactorSetup = TwoFactorSetup{.Secret = "JBSWY3DPEHPK3PXP", .QRDataURI = "data:image/png;base64,AAAA"};
      bool started = c.state == Shows::Started;
      bool on = data.TwoFactorEnabled;
      bool pending = data.TwoFactorPending;
      pugi::xml_document doc;
      ASSERT_TRUE(ParsePageForTest(Render(ctx, accountSection(ctx, SettingsAdmin(), data)), doc));
      auto count = [](bool b) { return b ? 1u : 0u; };
      std::string desc = T(ctx, "settings.2fa_desc");
      std::string enabled = T(ctx, "settings.2fa_enabled");
      std::string hint = T(ctx, on ? "twofa.confirm_hint_code" : "twofa.confirm_hint", "root<&>");
      const XPathCheck checks[] = {
          // The password block, the same in every state.
          {.name = "password heading", .xpath = "/div[1][@class='set-section']/h3[@class='set-subtitle']",
           .text = K(T(ctx, "settings.password"))},
          {.name = "password hint", .xpath = "/div[1]/p[@class='text-sm text-slate-400']",
           .text = K(T(ctx, "settings.password_desc", "root<&>"))},
          {.name = "password link leaves the dialog", .xpath = "/div[1]/div/a[@href='/account/password']",
           .attribute = "hx-boost", .value = "false"},
          {.name = "password link class", .xpath = "/div[1]/div/a", .attribute = "class", .value = "btn btn-ghost inline-flex"},
          {.name = "password link", .xpath = "/div[1]/div/a", .text = K(T(ctx, "settings.change_password"))},
          {.name = "lock icon", .xpath = "/div[1]/div/a/*[local-name()='svg']", .attribute = "class", .value = "h-4 w-4"},
          {.name = "two-factor block", .xpath = "/div[2][@class='set-section set-divider']/h3[@class='set-subtitle']",
           .text = K(T(ctx, "settings.2fa"))},
          // The state.
          {.name = "enabled line", .xpath = "/div[2]/p[@class='text-sm text-ok']", .count = count(on && !started)},
          {.name = "enabled text", .xpath = "/div[2]/p[@class='text-sm text-ok'][.=$t]", .vars = {{"t", enabled}},
           .count = count(on)},
          {.name = "off line", .xpath = "/div[2]/p[.=$t]", .vars = {{"t", desc}}, .count = count(!on && !started)},
          {.name = "set-up intro", .xpath = "/div[2]/p[.=$t]", .vars = {{"t", T(ctx, "twofa.subtitle")}},
           .count = count(started)},
          {.name = "QR image", .xpath = "//img[@src='data:image/png;base64,AAAA']", .count = count(started)},
          {.name = "QR alt", .xpath = "//img[@alt=$t]", .vars = {{"t", T(ctx, "twofa.qr_alt")}}, .count = count(started)},
          {.name = "manual key", .xpath = "//code[@class='break-all font-mono text-sm text-slate-200']",
           .count = count(started)},
          {.name = "code input of the set-up", .xpath = "//form[@action='/settings/2fa/enable']//input[@id='code'][@name='code']",
           .count = count(started)},
          {.name = "pending reminder", .xpath = "/div[2]/p[.=$t]", .vars = {{"t", T(ctx, "twofa.pending")}},
           .count = count(pending && !started)},
          {.name = "pending code input",
           .xpath = "/div[2]/form[@action='/settings/2fa/enable']//input[@id='pending_code'][@name='code']",
           .count = count(pending && !started)},
          {.name = "pending label", .xpath = "//label[@for='pending_code'][@class='label']", .count = count(pending && !started)},
          {.name = "code forms", .xpath = "//form[@action='/settings/2fa/enable'][@method='post'][@class='space-y-4']",
           .count = count(started || pending)},
          {.name = "cancel stays in the dialog", .xpath = "//form[@action='/settings/2fa/enable']//a[@href='/settings?s=account']",
           .count = count(started || pending)},
          {.name = "activate", .xpath = "//form[@action='/settings/2fa/enable']//button[@type='submit'][@class='btn btn-primary'][.=$t]",
           .vars = {{"t", T(ctx, "twofa.activate")}}, .count = count(started || pending)},
          // The change form.
          {.name = "change form", .xpath = "/div[2]/form[@action='/settings/2fa/setup'][@method='post']",
           .count = count(!started)},
          {.name = "change hint", .xpath = "//form[@action='/settings/2fa/setup']/p[.=$t]", .vars = {{"t", hint}},
           .count = count(!started)},
          {.name = "password field",
           .xpath = "//form[@action='/settings/2fa/setup']//input[@id='twofa_password'][@type='password'][@required]",
           .count = count(!started)},
          {.name = "code field", .xpath = "//form[@action='/settings/2fa/setup']//input[@id='twofa_code'][@name='code']",
           .count = count(on)},
          {.name = "no pattern on codes", .xpath = "//input[@name='code'][@pattern or @maxlength]", .count = 0},
          {.name = "set up", .xpath = "//form[@action='/settings/2fa/setup']//button[@class='btn btn-primary'][.=$t]",
           .vars = {{"t", T(ctx, "settings.2fa_setup")}}, .count = count(!on && !started)},
          {.name = "set up again", .xpath = "//form[@action='/settings/2fa/setup']//button[@class='btn btn-ghost'][.=$t]",
           .vars = {{"t", T(ctx, "twofa.replace")}}, .count = count(on)},
          {.name = "disable", .xpath = "//button[@formaction='/settings/2fa/disable'][@class='btn btn-ghost text-crit'][.=$t]",
           .vars = {{"t", T(ctx, "settings.2fa_disable")}}, .count = count(on)},
          {.name = "every form's token", .xpath = "//form[not(input[@name='csrf_token'][@value='tok-1'])]", .count = 0},
      };
      ExpectXPath(doc, checks);
    }
  }
}

// Every text of the account section comes from both catalogues.
TEST(AccountSectionTest, TextsInBothCatalogues) {
  for (std::string_view key :
       {"settings.password", "settings.password_desc", "settings.change_password", "settings.2fa", "settings.2fa_enabled",
        "settings.2fa_desc", "settings.2fa_setup", "settings.2fa_disable", "twofa.confirm_hint", "twofa.confirm_hint_code",
        "pw.current", "login.totp", "twofa.replace", "twofa.subtitle", "twofa.qr_alt", "twofa.manual_key", "twofa.pending",
        "twofa.code", "twofa.activate", "common.cancel", "settings.nav.update"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(i18n::Lookup("en", key).has_value());
    EXPECT_TRUE(i18n::Lookup("de", key).has_value());
    EXPECT_NE(i18n::Lookup("en", key), i18n::Lookup("de", key));
  }
}

TEST(RestartingPageTest, PollsForTheRestartedServer) {
  for (std::string_view lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    auto ctx = Lang(lang);
    Kept K;
    pugi::xml_document doc;
    pugi::xml_node main = testing::RenderMain(ctx, RestartingPage(ctx, "1700000000", SettingsAdmin()), doc);
    const XPathCheck checks[] = {
        {.name = "card", .xpath = "div[@class='card mx-auto max-w-xl p-6 text-center']", .count = 1},
        {.name = "spinner", .xpath = "div/div[@class='mb-3 flex justify-center text-accent']/*[local-name()='svg']",
         .attribute = "class", .value = "h-8 w-8 animate-spin"},
        {.name = "heading", .xpath = "div/h1[@class='text-2xl font-semibold text-white']", .text = K(T(ctx, "cfg.restarting"))},
        {.name = "hint", .xpath = "div/p[@class='mt-2 text-sm text-slate-400']", .text = K(T(ctx, "cfg.restarting_hint"))},
        {.name = "poll", .xpath = "div/div[@hx-get='/settings/config/back?since=1700000000']", .attribute = "hx-trigger",
         .value = "every 3s"},
        {.name = "poll swaps nothing", .xpath = "div/div[@hx-get]", .attribute = "hx-swap", .value = "none"},
        {.name = "poll empty", .xpath = "div/div[@hx-get]/node()", .count = 0},
    };
    ExpectXPath(main, checks);
    EXPECT_EQ(XPathString(doc, "//title"), T(ctx, "title.Settings") + " – Quorvane");
  }
}

}  // namespace
}  // namespace quorvane::web::views
