#include "web/views/layout.h"

#include <gtest/gtest.h>

#include <string>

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
using testing::Lang;
using testing::Render;

User LayoutAdmin() {
  return User{.Username = "ann", .Role = "admin", .CSRF = "tok-1", .Version = "1.2.3", .Build = "2026-12-01"};
}

html::Component Content() {
  return [](html::Writer& w) { w.Element("p", {{"id", "content"}}, "page content"); };
}

TEST(LayoutTest, MarksTheGivenSectionWhateverTheTitle) {
  // The title is only shown: a translated one, an agent's or a certificate's
  // name must not move the mark.
  struct Case {
    const char* name;
    const char* lang;
    NavSection section;
    std::string title;
    const char* marked;  // href of the marked item; empty for none
    const char* shown;   // the browser title before " – Quorvane"
  };
  const Case cases[] = {
      {"dashboard", "en", NavSection::Dashboard, "Dashboard", "/", "Dashboard"},
      {"credentials in German", "de", NavSection::Credentials, "DNS credentials", "/credentials", "DNS-Zugangsdaten"},
      {"credentials, title already translated", "de", NavSection::Credentials, "DNS-Zugangsdaten", "/credentials",
       "DNS-Zugangsdaten"},
      {"agent page", "en", NavSection::Agents, "web-01", "/agents", "web-01"},
      {"agent page in German", "de", NavSection::Agents, "web-01 \u2013 Agent", "/agents", "web-01 \u2013 Agent"},
      {"certificate named like a page", "en", NavSection::Domains, "Agents", "/certificates", "Agents"},
      {"edit deployment", "de", NavSection::Domains, "Edit deployment", "/certificates", "Bereitstellung bearbeiten"},
      {"import", "de", NavSection::Domains, "Import certificate", "/certificates", "Zertifikat importieren"},
      {"local CA", "en", NavSection::CA, "Local CA", "/ca", "Local CA"},
      {"notifications", "de", NavSection::Notifications, "Notifications", "/notifications", "Benachrichtigungen"},
      {"audit", "en", NavSection::Audit, "Audit log", "/audit", "Audit log"},
      {"none: password page", "en", NavSection::None, "Change password", "", "Change password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang(c.lang), Layout(Lang(c.lang), c.section, c.title, LayoutAdmin(), Content())), doc));
    const std::string marked = c.marked;
    EXPECT_EQ(XPathCount(doc, "//nav//a[@aria-current='page']"), marked.empty() ? 0u : 1u);
    if (!marked.empty()) {
      EXPECT_EQ(XPathString(doc, "//nav//a[@aria-current='page']/@href"), marked);
    }
    EXPECT_EQ(XPathString(doc, "/html/head/title"), std::string(c.shown) + " \u2013 Quorvane");
  }
  EXPECT_EQ(navClass(true), "nav-link-active");
  EXPECT_EQ(navClass(false), "nav-link");
}

TEST(LayoutTest, WritesTheDocumentInOrder) {
  User user = LayoutAdmin();
  std::string page = Render(Lang("en"), Layout(Lang("en"), NavSection::Agents, "Agents", user, Content()));
  ASSERT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << page.substr(0, 40);
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(page, doc));
  const XPathCheck checks[] = {
      {.name = "lang", .xpath = "/html", .attribute = "lang", .value = "en"},
      {.name = "html class", .xpath = "/html", .attribute = "class", .value = "h-full"},
      {.name = "light until the script runs", .xpath = "/html", .attribute = "data-theme", .value = "light"},
      {.name = "charset first", .xpath = "/html/head/*[1][self::meta]", .attribute = "charset", .value = "utf-8"},
      {.name = "viewport", .xpath = "/html/head/meta[@name='viewport']", .attribute = "content",
       .value = "width=device-width, initial-scale=1"},
      {.name = "title", .xpath = "/html/head/title", .text = "Agents \u2013 Quorvane"},
      {.name = "theme script before the stylesheets",
       .xpath = "/html/head/script[1][following-sibling::link[@href='/static/dorvik-tokens.css']]", .count = 1},
      {.name = "tokens before app.css",
       .xpath = "/html/head/link[@href='/static/dorvik-tokens.css']/following-sibling::link[1]", .attribute = "href",
       .value = "/static/app.css"},
      {.name = "page icon", .xpath = "/html/head/link[@rel='icon']", .attribute = "type", .value = "image/svg+xml"},
      {.name = "scripts in the head", .xpath = "/html/head/script", .count = 6},
      {.name = "htmx deferred, after the marker scripts", .xpath = "/html/head/script[4]", .attribute = "src",
       .value = "/static/htmx.min.js"},
      {.name = "defer", .xpath = "/html/head/script[4]", .attribute = "defer", .value = "defer"},
      {.name = "no other external script", .xpath = "//script[@src]", .count = 1},
      {.name = "body boosted", .xpath = "/html/body", .attribute = "hx-boost", .value = "true"},
      {.name = "body column", .xpath = "/html/body", .attribute = "class", .value = "flex min-h-full flex-col"},
      {.name = "header first", .xpath = "/html/body/*[1][self::header]", .count = 1},
      {.name = "main second", .xpath = "/html/body/*[2][self::main]", .attribute = "class",
       .value = "app-container mx-auto w-full max-w-6xl flex-1 px-6 py-8"},
      {.name = "content in main", .xpath = "/html/body/main/p[@id='content']", .text = "page content"},
      {.name = "footer third", .xpath = "/html/body/*[3][self::footer]", .attribute = "class", .value = "app-footer"},
      {.name = "footer text", .xpath = "/html/body/footer", .text = "Quorvane \u00b7 Version 1.2.3 \u00b7 build 2026-12-01"},
      {.name = "dialog last", .xpath = "/html/body/*[4][self::dialog]", .attribute = "id", .value = "settings-dialog"},
      {.name = "the given section marked", .xpath = "//nav//a[@aria-current='page']", .attribute = "href",
       .value = "/agents"},
  };
  ExpectXPath(doc, checks);
}

TEST(LayoutTest, WritesTheGermanPage) {
  std::string page = Render(Lang("de"), Layout(Lang("de"), NavSection::Audit, "Audit log", LayoutAdmin(), Content()));
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(page, doc));
  EXPECT_EQ(XPathString(doc, "/html/@lang"), "de");
  EXPECT_EQ(XPathString(doc, "/html/head/title"), "Audit-Protokoll \u2013 Quorvane");
}

TEST(LayoutTest, BannerUpdateLinkAndDialogFollowTheUser) {
  NextMajorNotice notice{.Version = "2.0.0", .Major = 2, .Current = 1, .Notes = "Big change",
                         .NotesURL = "https://example.com/notes", .InfoURL = "https://example.com/info"};
  struct Case {
    const char* name;
    User user;
    std::size_t banners;
    std::size_t dismiss_forms;
    std::size_t update_links;
    std::size_t dialogs;
  };
  auto with = [&](std::string name, std::string role, std::string update_to) {
    return User{.Username = std::move(name), .Role = std::move(role), .CSRF = "tok-1", .NextMajor = notice,
                .Version = "1.2.3", .Build = "2026-12-01", .UpdateTo = std::move(update_to)};
  };
  const Case cases[] = {
      {"nobody signed in", with("", "admin", "1.3.0"), 0, 0, 0, 0},
      {"viewer", with("vic", "viewer", "1.3.0"), 1, 0, 0, 0},
      {"operator", with("olga", "operator", "1.3.0"), 1, 0, 0, 0},
      {"administrator", with("ann", "admin", "1.3.0"), 1, 1, 1, 1},
      {"administrator without update", with("ann", "admin", ""), 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = Render(Lang("en"), Layout(Lang("en"), NavSection::Dashboard, "Dashboard", c.user, Content()));
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(page, doc));
    EXPECT_EQ(XPathCount(doc, "//main/div[contains(@class,'bg-warn-bg')]"), c.banners);
    EXPECT_EQ(XPathCount(doc, "//main//form[@action='/settings/update/dismiss']"), c.dismiss_forms);
    EXPECT_EQ(XPathCount(doc, "//footer/a[@data-settings='update']"), c.update_links);
    EXPECT_EQ(XPathCount(doc, "//dialog[@id='settings-dialog']"), c.dialogs);
  }

  std::string page = Render(Lang("en"), Layout(Lang("en"), NavSection::Dashboard, "Dashboard", with("ann", "admin", "1.3.0"), Content()));
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(page, doc));
  const XPathCheck checks[] = {
      {.name = "banner colours", .xpath = "//main/div[1]", .attribute = "class",
       .value = "mb-6 flex items-start justify-between gap-4 rounded-xl border border-warn/30 bg-warn-bg px-4 py-3 "
                "text-sm text-warn"},
      {.name = "banner before the content", .xpath = "//main/*[2][self::p]", .attribute = "id", .value = "content"},
      {.name = "notice text", .xpath = "//main/div[1]/div/p[1]",
       .text = "Quorvane 2.0.0 has been released. Moving from 1.x to 2.x is an upgrade of its own; "
               "the 1.x line keeps receiving updates."},
      {.name = "notes", .xpath = "//main/div[1]/div/p[2]", .text = "Big change"},
      {.name = "notes link", .xpath = "//main/div[1]//a[@href='https://example.com/notes']", .attribute = "rel",
       .value = "noopener noreferrer"},
      {.name = "info link in a new window", .xpath = "//main/div[1]//a[@href='https://example.com/info']",
       .attribute = "target", .value = "_blank"},
      {.name = "dismiss CSRF", .xpath = "//form[@action='/settings/update/dismiss']/input[@name='csrf_token']",
       .attribute = "value", .value = "tok-1"},
      {.name = "dismiss major", .xpath = "//form[@action='/settings/update/dismiss']/input[@name='major']",
       .attribute = "value", .value = "2"},
      {.name = "dismiss method", .xpath = "//form[@action='/settings/update/dismiss']", .attribute = "method",
       .value = "post"},
      {.name = "dismiss label", .xpath = "//form[@action='/settings/update/dismiss']/button[@class='btn btn-ghost']",
       .text = "Dismiss"},
      {.name = "update link text", .xpath = "//footer/a", .text = "Update to 1.3.0 available"},
      {.name = "update link target", .xpath = "//footer/a", .attribute = "href", .value = "/settings?s=update"},
      {.name = "update link not boosted", .xpath = "//footer/a", .attribute = "hx-boost", .value = "false"},
      {.name = "update link class", .xpath = "//footer/a", .attribute = "class", .value = "app-footer-link"},
      {.name = "dialog not standalone", .xpath = "//dialog", .attribute = "data-standalone", .value = std::nullopt},
      {.name = "empty layout box", .xpath = "//dialog/div[@id='set-body']/div[@class='set-layout']", .count = 1},
  };
  ExpectXPath(doc, checks);
}

TEST(LayoutTest, SettingsPageStandsOpenOverAnEmptyMain) {
  html::Component body = [](html::Writer& w) { w.Element("section", {{"id", "section-body"}}, "general"); };
  std::string page = Render(Lang("en"), layoutShell(Lang("en"), NavSection::None, "Settings", body, LayoutAdmin(), nullptr));
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(page, doc));
  const XPathCheck checks[] = {
      {.name = "main empty", .xpath = "//main/node()", .count = 0},
      {.name = "standalone", .xpath = "//dialog[@id='settings-dialog']", .attribute = "data-standalone", .value = ""},
      {.name = "body inside", .xpath = "//dialog/div[@id='set-body']/section[@id='section-body']", .text = "general"},
      {.name = "no empty layout box", .xpath = "//dialog//div[@class='set-layout']", .count = 0},
      {.name = "dialog class", .xpath = "//dialog", .attribute = "class", .value = "set-dlg"},
      {.name = "labelled by its title", .xpath = "//dialog", .attribute = "aria-labelledby", .value = "set-title"},
      {.name = "loads into its body", .xpath = "//dialog", .attribute = "hx-target", .value = "#set-body"},
      {.name = "keeps the address", .xpath = "//dialog", .attribute = "hx-push-url", .value = "false"},
      {.name = "title", .xpath = "//dialog//h2[@id='set-title']", .text = "Settings"},
      {.name = "close button", .xpath = "//dialog//button[@data-settings-close]", .attribute = "aria-label",
       .value = "Close"},
      {.name = "no section active", .xpath = "//nav//a[@aria-current='page']", .count = 0},
  };
  ExpectXPath(doc, checks);
}

TEST(LayoutTest, EscapesHostileValues) {
  const std::string hostile = "a\"b'c<d></script><!--";
  User user{.Username = hostile, .Role = "admin", .CSRF = hostile, .Version = hostile, .Build = hostile,
            .UpdateTo = hostile};
  user.NextMajor = NextMajorNotice{.Version = hostile, .Major = 3, .Current = 2, .Notes = hostile};
  std::string page = Render(Lang("en"), Layout(Lang("en"), NavSection::Domains, hostile, user, Content()));
  EXPECT_EQ(page.find("</script><!--"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(page, doc));
  const std::string title = hostile + " \u2013 Quorvane";
  const std::string update = "Update to " + hostile + " available";
  const XPathCheck checks[] = {
      {.name = "title", .xpath = "/html/head/title", .text = title},
      {.name = "user name", .xpath = "//div[span[@class='user-role']]/span[@class='user-name']", .text = hostile},
      {.name = "CSRF in every form", .xpath = "//input[@name='csrf_token'][@value=$v]", .vars = {{"v", hostile}},
       .count = 3},
      {.name = "footer", .xpath = "//footer/a", .text = update},
      {.name = "notes", .xpath = "//main/div[1]/div/p[2]", .text = hostile},
  };
  ExpectXPath(doc, checks);
}

// A notice stands above the page's content, below the banner of the next
// major version, as text; without one nothing stands there.
TEST(LayoutTest, ShowsTheNoticeOfTheContextAboveTheContent) {
  const std::string hostile = "Saved <b>&</b>";
  User user = LayoutAdmin();
  user.NextMajor = NextMajorNotice{.Version = "3.0.0", .Major = 3, .Current = 2, .Notes = "notes"};
  const struct {
    std::string_view name;
    std::string notice;
    std::size_t count;
  } kCases[] = {
      {.name = "notice", .notice = hostile, .count = 1},
      {.name = "empty notice", .notice = "", .count = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx = WithNotice(Lang("en"), c.notice);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(ctx, Layout(ctx, NavSection::Domains, "Domains", user, Content())), doc));
    EXPECT_EQ(XPathCount(doc, "//*[@data-notice]"), c.count);
    EXPECT_EQ(XPathCount(doc, "//main/b"), 0u);
    if (c.count == 0) continue;
    const XPathCheck checks[] = {
        {.name = "after the banner", .xpath = "/html/body/main/div[2][@role='status'][@data-notice]", .text = hostile},
        {.name = "before the content", .xpath = "/html/body/main/div[2]/following-sibling::*[1][@id='content']", .count = 1},
    };
    ExpectXPath(doc, checks);
  }
  // A context without a notice, as every page without an action has.
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), Layout(Lang("en"), NavSection::Domains, "Domains", LayoutAdmin(), Content())), doc));
  EXPECT_EQ(XPathCount(doc, "//*[@data-notice]"), 0u);
}

}  // namespace
}  // namespace quorvane::web::views
