#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/frame_internal.h"
#include "web/views/testing_internal.h"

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

User Someone(std::string role) {
  return User{.Username = "sam", .Role = std::move(role), .CSRF = "csrf-9"};
}

std::vector<std::string> Hrefs(const pugi::xml_node& root, const char* xpath) {
  std::vector<std::string> out;
  for (const pugi::xpath_node& n : root.select_nodes(xpath)) out.emplace_back(n.node().attribute("href").value());
  return out;
}

TEST(NavbarTest, ShowsItemsAndActionsByRole) {
  const std::vector<std::string> five = {"/", "/certificates", "/credentials", "/agents", "/ca"};
  const std::vector<std::string> seven = {"/",   "/certificates",  "/credentials", "/agents",
                                          "/ca", "/notifications", "/audit"};
  struct Case {
    const char* name;
    std::string role;
    std::vector<std::string> items;
    std::size_t check_now;
    std::size_t settings;
  };
  const Case cases[] = {
      {"viewer", "viewer", five, 0, 0},
      {"operator", "operator", five, 1, 0},
      {"admin", "admin", seven, 1, 1},
      {"unknown role", "auditor", five, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), navbar(Lang("en"), NavSection::Dashboard, Someone(c.role))), doc));
    EXPECT_EQ(Hrefs(doc, "//nav[@class='app-nav']/a"), c.items);
    EXPECT_EQ(XPathCount(doc, "//form[@action='/check-now']"), c.check_now);
    EXPECT_EQ(XPathCount(doc, "//a[@href='/settings'][@data-settings='']"), c.settings);
    // Every signed-in user changes the password and signs out.
    EXPECT_EQ(XPathCount(doc, "//a[@href='/account/password']"), 1u);
    EXPECT_EQ(XPathCount(doc, "//form[@action='/logout']/input[@name='csrf_token'][@value='csrf-9']"), 1u);
  }
}

TEST(NavbarTest, WritesTheHeaderInOrder) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), navbar(Lang("en"), NavSection::Agents, Someone("admin"))), doc));
  const XPathCheck checks[] = {
      {.name = "header", .xpath = "/header", .attribute = "class", .value = "app-header"},
      {.name = "bar", .xpath = "/header/div", .attribute = "class", .value = "app-bar"},
      {.name = "brand first", .xpath = "/header/div/*[1][self::a]", .attribute = "href", .value = "/"},
      {.name = "brand title", .xpath = "/header/div/a[1]", .attribute = "title", .value = "Quorvane"},
      {.name = "logo at 36 px", .xpath = "/header/div/a[1]/img[contains(@class,'logo-light')]", .attribute = "width",
       .value = "36"},
      {.name = "still logo", .xpath = "/header/div/a[1]/img[contains(@class,'logo-dark')]", .attribute = "src",
       .value = "/static/logo-dark.svg"},
      {.name = "word mark", .xpath = "/header/div/a[1]/span", .attribute = "class", .value = "app-brand-name wordmark"},
      {.name = "word mark label", .xpath = "/header/div/a[1]/span[@role='img']", .attribute = "aria-label",
       .value = "Quorvane"},
      {.name = "nav second", .xpath = "/header/div/*[2][self::nav]", .attribute = "aria-label",
       .value = "Main navigation"},
      {.name = "status menu first in the group", .xpath = "/header/div/div/*[1][self::details]/div",
       .attribute = "class", .value = "user-panel status-panel"},
      {.name = "user menu second", .xpath = "/header/div/div/*[2][self::details]/summary", .attribute = "aria-label",
       .value = "User & settings"},
      {.name = "check-now last", .xpath = "/header/div/div/*[3][self::form]", .attribute = "action",
       .value = "/check-now"},
      {.name = "one active item", .xpath = "//nav/a[@aria-current='page']", .count = 1},
      {.name = "the agents item", .xpath = "//nav/a[@class='nav-link-active']", .attribute = "href",
       .value = "/agents"},
      {.name = "the others inactive", .xpath = "//nav/a[@class='nav-link'][@aria-current='false']", .count = 6},
      {.name = "item title", .xpath = "//nav/a[@href='/agents']", .attribute = "title", .value = "Agents"},
      {.name = "item label", .xpath = "//nav/a[@href='/agents']/span[@class='nav-label']", .text = "Agents"},
      {.name = "item icon", .xpath = "//nav/a[@href='/agents']/*[1][self::svg]", .attribute = "class",
       .value = "h-4 w-4 shrink-0"},
      {.name = "audit label", .xpath = "//nav/a[@href='/audit']/span", .text = "Audit"},
      // The phone's menu button follows the items it opens.
      {.name = "menu button after the items", .xpath = "/header/div/*[3][self::details]", .attribute = "class",
       .value = "nav-menu"},
      {.name = "menu button is a button", .xpath = "//details[@class='nav-menu']/summary", .attribute = "class",
       .value = "btn btn-ghost nav-menu-btn"},
      {.name = "menu button's name", .xpath = "//details[@class='nav-menu']/summary/span", .text = "Menu"},
      {.name = "menu holds no copy of the items", .xpath = "//details[@class='nav-menu']//a", .count = 0},
  };
  ExpectXPath(doc, checks);

  pugi::xml_document other;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), navbar(Lang("en"), NavSection::None, Someone("admin"))), other));
  EXPECT_EQ(XPathCount(other, "//nav/a[@aria-current='page']"), 0u);
  EXPECT_EQ(XPathCount(other, "//nav/a[@class='nav-link-active']"), 0u);
  EXPECT_EQ(ariaCurrent(true), "page");
  EXPECT_EQ(ariaCurrent(false), "false");
}

TEST(StatusMenuTest, ShowsTheLevelOfTheStatus) {
  struct Case {
    const char* name;
    HeaderStatus status;
    std::string dot;
    std::string title;
    std::size_t errors_links;
    bool check_disabled;
  };
  const Case cases[] = {
      {"errors first", {.Renewing = 1, .Errored = 2}, "status-dot status-crit", "Certificates with errors", 1, true},
      {"renewing", {.Renewing = 3}, "status-dot status-warn", "Certificates are being issued or renewed", 0, true},
      {"all good", {}, "status-dot status-ok", "All good", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User user = Someone("operator");
    user.Status = c.status;
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), navbar(Lang("en"), NavSection::Dashboard, user)), doc));
    const pugi::xml_node menu = doc.select_node("//details[div[contains(@class,'status-panel')]]").node();
    EXPECT_EQ(XPathString(menu, "summary/*[local-name()='svg']/@class"), c.dot);
    EXPECT_EQ(XPathString(menu, "summary/@title"), c.title);
    EXPECT_EQ(XPathString(menu, "summary/@aria-label"), c.title);
    EXPECT_EQ(XPathString(menu, "div/div[@class='user-head']/span[@class='user-name']"), c.title);
    EXPECT_EQ(XPathCount(menu, "div/a[@class='menu-item status-err'][@href='/certificates']"), c.errors_links);
    EXPECT_EQ(XPathCount(doc, "//form[@action='/check-now']/button[@disabled='disabled']"), c.check_disabled ? 1u : 0u);
  }
  User user = Someone("viewer");
  user.Status = {.Errored = 2};
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), statusMenu(Lang("en"), user)), doc));
  EXPECT_EQ(XPathString(doc, "//a[@class='menu-item status-err']"), "Show 2 with errors");
}

TEST(StatusMenuTest, ListsTheRows) {
  struct Case {
    const char* name;
    HeaderStatus status;
    std::vector<std::string> rows;  // label=value
  };
  const Case cases[] = {
      {"no scan yet, no agents",
       {.Certificates = 4},
       {"Last check=\u2013", "Next check=\u2013", "Certificates=4"}},
      {"agents and scans",
       {.LastScan = At("2026-03-02T08:05:00Z"), .NextScan = At("2026-03-02T14:05:00Z"), .Certificates = 12,
        .AgentsOnline = 1, .AgentsTotal = 4},
       {"Last check=2026-03-02 09:05", "Next check=2026-03-02 15:05", "Certificates=12", "Agents online=1 / 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User user = Someone("viewer");
    user.Status = c.status;
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), statusMenu(Lang("en"), user)), doc));
    std::vector<std::string> rows;
    for (const pugi::xpath_node& row : doc.select_nodes("//dl[@class='status-rows']/div")) {
      rows.push_back(XPathString(row.node(), "dt") + "=" + XPathString(row.node(), "dd"));
    }
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(UserMenuTest, WritesLanguageThemeAndAccountEntries) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("de"), userMenu(Lang("de"), Someone("admin"))), doc));
  const XPathCheck checks[] = {
      {.name = "head name", .xpath = "//div[@class='user-head']/span[@class='user-name']", .text = "sam"},
      {.name = "head role", .xpath = "//div[@class='user-head']/span[@class='user-role']", .count = 1},
      {.name = "languages in order", .xpath = "//a[contains(@class,'lang-opt')][1]", .attribute = "hreflang",
       .value = "de"},
      {.name = "current language", .xpath = "//a[@hreflang='de']", .attribute = "aria-current", .value = "true"},
      {.name = "other language", .xpath = "//a[@hreflang='en']", .attribute = "aria-current", .value = "false"},
      {.name = "language text", .xpath = "//a[@hreflang='de']", .text = "Deutsch DE"},
      {.name = "language code", .xpath = "//a[@hreflang='en']/span[@class='lang-code']", .text = "EN"},
      {.name = "language link", .xpath = "//a[@hreflang='en']", .attribute = "href", .value = "/lang/en"},
      {.name = "language link not boosted", .xpath = "//a[@hreflang='en']", .attribute = "hx-boost", .value = "false"},
      {.name = "language lang", .xpath = "//a[@hreflang='en']", .attribute = "lang", .value = "en"},
      {.name = "theme options", .xpath = "//button[@data-theme-opt][@aria-pressed='false'][@type='button']", .count = 2},
      {.name = "light first", .xpath = "(//button[@data-theme-opt])[1]", .attribute = "data-theme-opt",
       .value = "light"},
      {.name = "theme classes", .xpath = "(//button[@data-theme-opt])[2]", .attribute = "class",
       .value = "menu-item lang-opt theme-opt"},
      {.name = "settings entry not boosted", .xpath = "//a[@href='/settings']", .attribute = "hx-boost",
       .value = "false"},
      {.name = "settings before the password link",
       .xpath = "//a[@href='/settings']/following-sibling::a[@href='/account/password']", .count = 1},
      {.name = "separators", .xpath = "//div[@class='menu-sep']", .count = 2},
      {.name = "sign-out button", .xpath = "//form[@action='/logout'][@method='post']/button[@type='submit']",
       .count = 1},
  };
  ExpectXPath(doc, checks);
}

TEST(UserMenuTest, WithoutAUserOffersOnlyLanguageAndTheme) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), userMenu(Lang("en"), User{})), doc));
  const XPathCheck checks[] = {
      {.name = "no head", .xpath = "//div[@class='user-head']", .count = 0},
      {.name = "two section heads", .xpath = "//div[@class='menu-section']", .count = 2},
      {.name = "languages", .xpath = "//a[contains(@class,'lang-opt')]", .count = 2},
      {.name = "themes", .xpath = "//button[@data-theme-opt]", .count = 2},
      {.name = "no separator", .xpath = "//div[@class='menu-sep']", .count = 0},
      {.name = "no account entries", .xpath = "//a[@href='/settings' or @href='/account/password'] | //form", .count = 0},
  };
  ExpectXPath(doc, checks);
}

TEST(ToolCornerTest, WritesLanguageSwitchAndThemeToggle) {
  pugi::xml_document doc;
  std::string markup = Render(Lang("de"), [](html::Writer& w) {
    w.Element("div", [&] {
      langSwitch(Lang("de"))(w);
      themeToggle(Lang("de"))(w);
    });
  });
  ASSERT_TRUE(ParsePageForTest(markup, doc));
  const XPathCheck checks[] = {
      {.name = "switch first", .xpath = "/div/*[1][self::nav]", .attribute = "class", .value = "lang-switch"},
      {.name = "switch label", .xpath = "/div/nav", .attribute = "aria-label", .value = "Sprache"},
      {.name = "de first", .xpath = "/div/nav/a[1]", .text = "DE"},
      {.name = "de current", .xpath = "/div/nav/a[1]", .attribute = "aria-current", .value = "true"},
      {.name = "en not", .xpath = "/div/nav/a[2]", .attribute = "aria-current", .value = "false"},
      {.name = "title names the language", .xpath = "/div/nav/a[2]", .attribute = "title", .value = "English"},
      {.name = "not boosted", .xpath = "/div/nav/a[@hx-boost='false']", .count = 2},
      {.name = "toggle", .xpath = "/div/button", .attribute = "onclick", .value = "dorvikToggleTheme()"},
      {.name = "toggle type", .xpath = "/div/button", .attribute = "type", .value = "button"},
      {.name = "sun for the dark theme", .xpath = "/div/button/span[1]", .attribute = "class",
       .value = "theme-icon-dark"},
      {.name = "moon for the light theme", .xpath = "/div/button/span[2]", .attribute = "class",
       .value = "theme-icon-light"},
  };
  ExpectXPath(doc, checks);
}

}  // namespace
}  // namespace quorvane::web::views
