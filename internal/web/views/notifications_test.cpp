#include "web/views/notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "i18n/catalog.h"
#include "web/views/icons.h"
#include "web/views/notify_internal.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathAttribute;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::At;
using testing::Lang;
using testing::Render;

User NotifyAdmin() { return User{.Username = "ann", .Role = "admin", .CSRF = "csrf-page", .Version = "1.0.0"}; }

std::map<std::string, bool> ProblemEvents() {
  std::map<std::string, bool> e;
  for (auto p : kProblemEvents) e[std::string(p)] = true;
  return e;
}

NotificationsData NewForm(std::string type = "email") {
  NotificationsData d;
  d.Form = NewTargetForm(Lang("en"), true, "certs.example.test", "pullkey0123");
  d.Form.Type = std::move(type);
  d.PullURL = "https://certs.example.test/prtg/pullkey0123";
  d.WebhookExample = "{\"event\": \"test\"}";
  d.BaseURLExample = "https://certs.example.test";
  return d;
}

NotificationsData SavedForm(std::string type) {
  NotificationsData d = NewForm(std::move(type));
  d.Form.New = false;
  d.Form.ID = "0123456789abcdef0123456789abcdef";
  d.Form.Name = "Ops";
  return d;
}

std::string FormHTML(const NotificationsData& data, std::string_view lang = "en") {
  base::Context ctx = Lang(lang);
  return Render(ctx, [&](html::Writer& w) { targetForm(ctx, w, NotifyAdmin(), data); });
}

TEST(TargetRowTest, StateLineTakesTheFirstRuleThatApplies) {
  const base::Time sent = At("2026-03-01T12:05:00Z");
  const base::Time failed = At("2026-03-02T08:30:00Z");
  const struct {
    std::string_view name;
    TargetRow row;
    std::string_view text;
    std::string_view line_class;
    std::string_view dot_class;
    std::optional<std::string_view> title;
  } kCases[] = {
      {.name = "paused wins over a failure",
       .row = {.Enabled = false, .LastSent = sent, .LastError = "boom", .LastErrorAt = failed, .Pull = true},
       .text = "paused", .line_class = "ntf-state", .dot_class = "ntf-dot text-slate-500"},
      {.name = "failure wins over a delivery",
       .row = {.Enabled = true, .LastSent = sent, .LastError = "dial tcp: refused", .LastErrorAt = failed},
       .text = "last delivery failed (2026-03-02 09:30)", .line_class = "ntf-state text-crit", .dot_class = "ntf-dot",
       .title = "dial tcp: refused"},
      {.name = "fetched by PRTG", .row = {.Enabled = true, .LastSent = sent, .Pull = true},
       .text = "last fetched 2026-03-01 13:05", .line_class = "ntf-state", .dot_class = "ntf-dot text-ok"},
      {.name = "sent", .row = {.Enabled = true, .LastSent = sent}, .text = "last sent 2026-03-01 13:05",
       .line_class = "ntf-state", .dot_class = "ntf-dot text-ok"},
      {.name = "never fetched", .row = {.Enabled = true, .Pull = true}, .text = "not fetched yet",
       .line_class = "ntf-state", .dot_class = "ntf-dot text-slate-500"},
      {.name = "never sent", .row = {.Enabled = true}, .text = "nothing sent yet", .line_class = "ntf-state",
       .dot_class = "ntf-dot text-slate-500"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TargetRow row = c.row;
    row.ID = "abc";
    row.Type = "email";
    row.Preset = "problems";
    base::Context ctx = Lang("en");
    std::string html = Render(ctx, [&](html::Writer& w) { targetRow(ctx, w, false, row); });
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(html, doc));
    EXPECT_EQ(XPathString(doc, "//span[starts-with(@class,'ntf-state')]"), c.text);
    EXPECT_EQ(XPathAttribute(doc, "//span[starts-with(@class,'ntf-state')]", "class"), c.line_class);
    EXPECT_EQ(XPathAttribute(doc, "//span[starts-with(@class,'ntf-state')]/span", "class"), c.dot_class);
    EXPECT_EQ(XPathAttribute(doc, "//span[starts-with(@class,'ntf-state')]", "title"), c.title);
  }
}

TEST(TargetRowTest, LinkIconAndSummary) {
  const struct {
    std::string_view name;
    TargetRow row;
    bool selected;
    std::string_view cls, icon, summary;
  } kCases[] = {
      {.name = "webhook, selected", .row = {.ID = "f00d", .Name = "Hook", .Type = "webhook", .Preset = "all"},
       .selected = true, .cls = "ntf-target ntf-target-sel", .icon = "webhook", .summary = "Webhook \u00b7 Everything"},
      {.name = "prtg reads the state", .row = {.ID = "b", .Name = "P", .Type = "prtg", .Preset = "all", .Events = 7},
       .selected = false, .cls = "ntf-target", .icon = "gauge", .summary = "PRTG \u00b7 State"},
      {.name = "custom counts its events", .row = {.ID = "c", .Name = "T", .Type = "telegram", .Preset = "custom", .Events = 3},
       .selected = false, .cls = "ntf-target", .icon = "send", .summary = "Telegram \u00b7 3 events"},
      {.name = "custom without rules", .row = {.ID = "d", .Name = "M", .Type = "email", .Preset = "custom"},
       .selected = false, .cls = "ntf-target", .icon = "mail", .summary = "E-mail (SMTP) \u00b7 0 events"},
      {.name = "problems only", .row = {.ID = "e", .Name = "M", .Type = "teams", .Preset = "problems"},
       .selected = false, .cls = "ntf-target", .icon = "message", .summary = "Microsoft Teams \u00b7 Problems only"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = Lang("en");
    std::string html = Render(ctx, [&](html::Writer& w) { targetRow(ctx, w, c.selected, c.row); });
    std::string icon = Render(ctx, Icon(c.icon, "h-4 w-4"));
    EXPECT_NE(html.find(icon), std::string::npos) << "icon " << c.icon;
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(html, doc));
    const std::string href = "/notifications?edit=" + c.row.ID;
    const XPathCheck checks[] = {
        {.name = "link", .xpath = "/a", .attribute = "href", .value = href},
        {.name = "class", .xpath = "/a", .attribute = "class", .value = c.cls},
        {.name = "icon tile", .xpath = "/a/span[1][@class='ntf-icon']/*[local-name()='svg']", .count = 1},
        {.name = "name", .xpath = "/a/span[2]/span[1]", .text = c.row.Name},
        {.name = "summary", .xpath = "/a/span[2]/span[2]", .text = c.summary},
    };
    ExpectXPath(doc, checks);
  }
  EXPECT_EQ(typeIcon("sms"), "bell");
  EXPECT_EQ(chatIcon("private"), "user");
  EXPECT_EQ(chatIcon("group"), "users");
  EXPECT_EQ(chatIcon("channel"), "users");
  EXPECT_EQ(chatIcon(""), "users");
}

TEST(StagesTextTest, JoinsWithCommas) {
  const struct {
    std::string_view name;
    std::vector<std::int64_t> stages;
    std::string_view want;
  } kCases[] = {
      {.name = "usual", .stages = {30, 14, 7, 1}, .want = "30, 14, 7, 1"},
      {.name = "one", .stages = {5}, .want = "5"},
      {.name = "none", .stages = {}, .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stagesText(c.stages), c.want);
  }
}

TEST(ChannelTestResultTest, BoxesAndDetail) {
  const struct {
    std::string_view name;
    bool ok;
    std::string detail;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "ok hides the detail", .ok = true, .detail = "ignored detail",
       .checks = {{.name = "green", .xpath = "/div[contains(@class,'text-ok')]/span", .text = "It <worked>"},
                  {.name = "check icon", .xpath = "/div/*[local-name()='svg']", .attribute = "class",
                   .value = "mt-0.5 h-4 w-4 shrink-0"},
                  {.name = "no detail", .xpath = "//*[contains(.,'ignored')]", .count = 0}}},
      {.name = "failure with detail", .ok = false, .detail = "535 5.7.8 <bad> & \"creds\"",
       .checks = {{.name = "red", .xpath = "/div[contains(@class,'text-crit')]/div[1]/span", .text = "It <worked>"},
                  {.name = "detail", .xpath = "/div/div[2][contains(@class,'font-mono')]", .text = "535 5.7.8 <bad> & \"creds\""}}},
      {.name = "failure without detail", .ok = false, .detail = "",
       .checks = {{.name = "one row", .xpath = "/div/div", .count = 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string html = Render(Lang("en"), ChannelTestResult(c.ok, "It <worked>", c.detail));
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(html, doc));
    ExpectXPath(doc, c.checks);
  }
}

TEST(TelegramChatResultsTest, ErrorEmptyAndChats) {
  const std::string hostile = "\"><script>alert(1)</script> & 'x'";
  const std::vector<TelegramChatRow> chats = {
      {.ID = "-1001", .Title = hostile, .Kind = "group"},
      {.ID = "42", .Title = "Ann", .Kind = "private"},
      {.ID = "-1002", .Title = testing::kBadUTF8, .Kind = "channel"},
  };
  struct Case {
    std::string_view name;
    std::string err;
    std::vector<TelegramChatRow> chats;
    std::vector<XPathCheck> checks;
  };
  const Case kCases[] = {
      {.name = "error alone", .err = "The token was refused.", .chats = chats,
       .checks = {{.name = "red box", .xpath = "/div[contains(@class,'text-crit')]//span", .text = "The token was refused."},
                  {.name = "detail", .xpath = "/div/div[2]", .text = "401 Unauthorized"},
                  {.name = "no bot line", .xpath = "//p", .count = 0},
                  {.name = "no chats", .xpath = "//button", .count = 0}}},
      {.name = "no chats yet", .chats = {},
       .checks = {{.name = "bot first", .xpath = "/p[1][contains(@class,'text-ok')]", .text = "Bot Alerts (@alerts_bot) found."},
                  {.name = "hint", .xpath = "/p[2]", .text = "The bot has not heard from any chat yet. Write /start to it or add it to a group, then search again. A bot with a webhook of its own gets no chats this way: enter the chat ID by hand."},
                  {.name = "no buttons", .xpath = "//button", .count = 0}}},
      {.name = "chats in order", .chats = chats,
       .checks = {{.name = "no hint", .xpath = "/p", .count = 1},
                  {.name = "three buttons", .xpath = "/button[@type='button'][@class='ntf-chat']", .count = 3},
                  {.name = "hostile title kept exactly", .xpath = "/button[1]", .attribute = "data-chat-name", .value = hostile},
                  {.name = "title text", .xpath = "/button[1]/span[1]", .text = hostile},
                  {.name = "id", .xpath = "/button[1]", .attribute = "data-chat-id", .value = "-1001"},
                  {.name = "kind badge", .xpath = "/button[1]/span[2]", .text = "group"},
                  {.name = "id shown", .xpath = "/button[1]/span[3]", .text = "-1001"},
                  {.name = "private chat", .xpath = "/button[2]/span[2]", .text = "private"},
                  {.name = "bad UTF-8 replaced", .xpath = "/button[3]", .attribute = "data-chat-name",
                   .value = "a\uFFFD\uFFFD b\uFFFD(\uFFFD\uFFFD\uFFFD"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string html =
        Render(Lang("en"), TelegramChatResults(Lang("en"), c.err, "401 Unauthorized", "Alerts (@alerts_bot)", c.chats));
    EXPECT_EQ(html.find("<script"), std::string::npos);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(html, doc));
    ExpectXPath(doc, c.checks);
  }
}

TEST(TargetFormTest, NewAgainstSaved) {
  NotificationsData fresh = NewForm();
  NotificationsData saved = SavedForm("webhook");
  struct Case {
    std::string_view name;
    const NotificationsData* data;
    std::vector<XPathCheck> checks;
  };
  const Case kCases[] = {
      {.name = "new", .data = &fresh,
       .checks = {{.name = "posts to the list", .xpath = "//form[@id='ntf-form']", .attribute = "action",
                   .value = "/notifications/channels"},
                  {.name = "method", .xpath = "//form[@id='ntf-form']", .attribute = "method", .value = "post"},
                  {.name = "autocomplete", .xpath = "//form[@id='ntf-form']", .attribute = "autocomplete", .value = "off"},
                  {.name = "data type", .xpath = "//form[@id='ntf-form']", .attribute = "data-type", .value = "email"},
                  {.name = "script texts", .xpath = "//form[@id='ntf-form']", .attribute = "data-msg-format",
                   .value = "%s recognised by the address."},
                  {.name = "csrf", .xpath = "//form[@id='ntf-form']/input[@name='csrf_token']", .attribute = "value",
                   .value = "csrf-page"},
                  {.name = "empty id", .xpath = "//form[@id='ntf-form']/input[@name='id']", .attribute = "value", .value = ""},
                  {.name = "title", .xpath = "//form/div[1]/h2", .text = "New target"},
                  {.name = "no badge", .xpath = "//form/div[1]/span", .count = 0},
                  {.name = "five tiles in order",
                   .xpath = "//input[@name='type'][@type='radio'][1]/ancestor::div[1]/label[5]/input[@value='prtg']", .count = 1},
                  {.name = "tiles", .xpath = "//label[@class='ntf-type-tile']/input[@name='type']", .count = 5},
                  {.name = "first tile is e-mail", .xpath = "//label[@class='ntf-type-tile'][1]/input", .attribute = "value",
                   .value = "email"},
                  {.name = "tile label", .xpath = "//input[@value='teams'][@name='type']", .attribute = "data-label",
                   .value = "Microsoft Teams"},
                  {.name = "tile text", .xpath = "//label[@class='ntf-type-tile'][3]/span", .text = "Telegram"},
                  {.name = "type checked", .xpath = "//input[@name='type'][@checked]", .attribute = "value", .value = "email"},
                  {.name = "no hidden type", .xpath = "//input[@type='hidden'][@name='type']", .count = 0},
                  {.name = "paste field without name", .xpath = "//input[@id='ntf-paste'][not(@name)]", .attribute = "placeholder",
                   .value = "Webhook address, Telegram bot token or e-mail address"},
                  {.name = "paste spellcheck", .xpath = "//input[@id='ntf-paste']", .attribute = "spellcheck", .value = "false"},
                  {.name = "no delete form", .xpath = "//form[contains(@action,'/delete')]", .count = 0},
                  {.name = "one form", .xpath = "/form", .count = 1}}},
      {.name = "saved", .data = &saved,
       .checks = {{.name = "posts to the channel", .xpath = "//form[@id='ntf-form']", .attribute = "action",
                   .value = "/notifications/channels/0123456789abcdef0123456789abcdef"},
                  {.name = "id", .xpath = "//form[@id='ntf-form']/input[@name='id']", .attribute = "value",
                   .value = "0123456789abcdef0123456789abcdef"},
                  {.name = "title", .xpath = "//form/div[1]/h2", .text = "Target Ops"},
                  {.name = "type badge", .xpath = "//form/div[1]/span[contains(@class,'badge')]", .text = "Webhook"},
                  {.name = "no tiles", .xpath = "//input[@type='radio'][@name='type']", .count = 0},
                  {.name = "no paste field", .xpath = "//*[@id='ntf-paste']", .count = 0},
                  {.name = "hidden type", .xpath = "//form[@id='ntf-form']/input[@type='hidden'][@name='type']",
                   .attribute = "value", .value = "webhook"},
                  {.name = "delete form after the form", .xpath = "/form[2]", .attribute = "action",
                   .value = "/notifications/channels/0123456789abcdef0123456789abcdef/delete"},
                  {.name = "delete confirms", .xpath = "/form[2]", .attribute = "data-confirm", .value = "Delete this target?"},
                  {.name = "delete method", .xpath = "/form[2]", .attribute = "method", .value = "post"},
                  {.name = "delete has its own token", .xpath = "/form[2]/input[@type='hidden'][@name='csrf_token']",
                   .attribute = "value", .value = "csrf-page"},
                  {.name = "delete sends only the token", .xpath = "/form[2]//input", .count = 1},
                  {.name = "delete button", .xpath = "/form[2]/button[@type='submit']", .text = "Delete target"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(FormHTML(*c.data), doc));
    ExpectXPath(doc, c.checks);
  }
}

TEST(TargetFormTest, StructureAndControls) {
  NotificationsData d = NewForm();
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(FormHTML(d), doc));
  const XPathCheck checks[] = {
      {.name = "groups in order then events",
       .xpath = "//form[@id='ntf-form']/section[@data-ntf-type='prtg']/following-sibling::section[1][@data-ntf-events]",
       .count = 1},
      {.name = "email group first", .xpath = "(//section[@data-ntf-type])[1]", .attribute = "data-ntf-type", .value = "email"},
      {.name = "webhook group fourth", .xpath = "(//section[@data-ntf-type])[4]", .attribute = "data-ntf-type", .value = "webhook"},
      {.name = "seven event boxes", .xpath = "//input[@type='checkbox'][@name='event']", .count = 7},
      {.name = "six problems", .xpath = "//input[@name='event'][@data-problem]", .count = 6},
      {.name = "issued last, no problem", .xpath = "(//input[@name='event'])[7][not(@data-problem)]", .attribute = "value",
       .value = "issued"},
      {.name = "expiring label", .xpath = "//input[@name='event'][@value='expiring']/following-sibling::span",
       .text = "Expiring soon (30, 14, 7, 1 days before)"},
      {.name = "trigger label", .xpath = "//input[@name='event'][@value='crl_failed']/following-sibling::span",
       .text = "Revocation list failing"},
      {.name = "success label", .xpath = "//input[@name='event'][@value='issued']/following-sibling::span",
       .text = "Certificate issued or renewed"},
      {.name = "presets in order", .xpath = "//div[@role='radiogroup']/label[1]/input", .attribute = "value", .value = "problems"},
      {.name = "radiogroup label", .xpath = "//div[@role='radiogroup']", .attribute = "aria-label", .value = "When"},
      {.name = "name input", .xpath = "//input[@id='ntf-name']", .attribute = "maxlength", .value = "80"},
      {.name = "base url marked", .xpath = "//input[@id='ntf-base-url']/parent::div", .attribute = "data-ntf-not", .value = "prtg"},
      {.name = "base url placeholder", .xpath = "//input[@id='ntf-base-url']", .attribute = "placeholder",
       .value = "https://certs.example.test"},
      {.name = "own texts marked", .xpath = "//details[@data-ntf-not='prtg']", .count = 1},
      {.name = "body rows", .xpath = "//textarea[@id='ntf-body-template'][@name='body_template']", .attribute = "rows", .value = "4"},
      {.name = "chips", .xpath = "//code[@class='ntf-ph']", .count = 10},
      {.name = "first chip", .xpath = "//code[@class='ntf-ph'][1]", .text = "{{.common_name}}"},
      {.name = "test area empty", .xpath = "//div[@id='ntf-test'][not(node())]", .count = 1},
      {.name = "enabled box", .xpath = "//input[@name='enabled'][@checked]", .attribute = "value", .value = "1"},
      {.name = "test button", .xpath = "//button[@id='ntf-test-btn']", .attribute = "hx-post", .value = "/notifications/test"},
      {.name = "test include", .xpath = "//button[@id='ntf-test-btn']", .attribute = "hx-include", .value = "#ntf-form"},
      {.name = "test target", .xpath = "//button[@id='ntf-test-btn']", .attribute = "hx-target", .value = "#ntf-test"},
      {.name = "test indicator", .xpath = "//button[@id='ntf-test-btn']", .attribute = "hx-indicator", .value = "#ntf-test-busy"},
      {.name = "test no swap", .xpath = "//button[@id='ntf-test-btn'][@hx-swap]", .count = 0},
      {.name = "test type", .xpath = "//button[@id='ntf-test-btn']", .attribute = "type", .value = "button"},
      {.name = "busy mark inside", .xpath = "//button[@id='ntf-test-btn']/span[@id='ntf-test-busy']", .attribute = "class",
       .value = "htmx-indicator"},
      {.name = "chat search", .xpath = "//button[@hx-post='/notifications/telegram/chats']", .attribute = "hx-target",
       .value = "#ntf-chats"},
      {.name = "chat search include", .xpath = "//button[@hx-post='/notifications/telegram/chats']", .attribute = "hx-include",
       .value = "#ntf-form"},
      {.name = "chat search indicator", .xpath = "//button[@hx-post='/notifications/telegram/chats']", .attribute = "hx-indicator",
       .value = "#ntf-chats-busy"},
      {.name = "chat search no swap", .xpath = "//button[@hx-post='/notifications/telegram/chats'][@hx-swap]", .count = 0},
      {.name = "chat area empty", .xpath = "//div[@id='ntf-chats'][not(node())]", .count = 1},
      {.name = "save", .xpath = "//button[@type='submit']", .text = "Save"},
      {.name = "ids keep underscores", .xpath = "//input[@name='telegram.bot_token']", .attribute = "id",
       .value = "ntf-telegram-bot_token"},
      {.name = "labels name their input", .xpath = "//label[@for='ntf-teams-webhook_url']", .text = "Workflow address from Teams"},
      {.name = "steps", .xpath = "//section[@data-ntf-type='prtg']/ol[@class='ntf-steps text-sm']/li", .count = 3},
      {.name = "pull url not sent", .xpath = "//input[@id='ntf-prtg-pull-url'][not(@name)][@readonly]", .attribute = "value",
       .value = "https://certs.example.test/prtg/pullkey0123"},
      {.name = "copy button", .xpath = "//button[@data-ntf-copy='ntf-prtg-pull-url']", .attribute = "data-copied", .value = "Copied"},
      {.name = "pull key", .xpath = "//input[@type='hidden'][@name='prtg.pull_key']", .attribute = "value", .value = "pullkey0123"},
      {.name = "hint", .xpath = "//input[@id='ntf-email-to']/following-sibling::p", .text = "Several addresses separated by commas."},
      {.name = "text without placeholder", .xpath = "//input[@id='ntf-email-host']", .attribute = "placeholder", .value = ""},
      {.name = "number range", .xpath = "//input[@id='ntf-email-port'][@type='number'][@min='0']", .attribute = "max",
       .value = "65535"},
      {.name = "number value", .xpath = "//input[@id='ntf-email-port']", .attribute = "value", .value = "25"},
      {.name = "no option selected off-list", .xpath = "//select[@id='ntf-email-tls']/option[@selected]", .attribute = "value",
       .value = "auto"},
      {.name = "example", .xpath = "//details[@class='ntf-advanced'][not(@open)]/pre[contains(@class,'ntf-code')]",
       .text = "{\"event\": \"test\"}"},
      {.name = "checkbox value", .xpath = "//input[@id='ntf-teams-logo'][@checked]", .attribute = "value", .value = "true"},
      {.name = "unticked checkbox", .xpath = "//input[@id='ntf-prtg-agents'][@checked]", .count = 0},
  };
  ExpectXPath(doc, checks);
}

TEST(TargetFormTest, GroupsFollowTheType) {
  const struct {
    std::string_view name;
    std::string type;
    std::vector<std::string_view> shown;
  } kCases[] = {
      {.name = "email", .type = "email", .shown = {"email"}},
      {.name = "prtg", .type = "prtg", .shown = {"prtg"}},
      {.name = "unknown type", .type = "sms", .shown = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(FormHTML(NewForm(c.type)), doc));
    EXPECT_EQ(XPathCount(doc, "//section[@data-ntf-type]"), 5u);
    EXPECT_EQ(XPathCount(doc, "//section[@data-ntf-type][not(@hidden)]"), c.shown.size());
    for (auto t : c.shown) {
      EXPECT_EQ(XPathCount(doc, "//section[@data-ntf-type=$t][not(@hidden)]", {{"t", t}}), 1u);
    }
    EXPECT_EQ(XPathCount(doc, "//input[@name='type'][@checked]"), c.shown.size());
  }
}

TEST(TargetFormTest, PresetChoiceFollowsTheEvents) {
  auto with = [](bool issued, std::string_view off) {
    auto e = ProblemEvents();
    if (issued) e["issued"] = true;
    if (!off.empty()) e.erase(std::string(off));
    return e;
  };
  const struct {
    std::string_view name;
    std::map<std::string, bool> events;
    std::string_view preset;
    std::size_t ticked;
  } kCases[] = {
      {.name = "all", .events = with(true, ""), .preset = "all", .ticked = 7},
      {.name = "problems", .events = with(false, ""), .preset = "problems", .ticked = 6},
      {.name = "a problem missing", .events = with(true, "agent_offline"), .preset = "custom", .ticked = 6},
      {.name = "nothing", .events = {}, .preset = "custom", .ticked = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NotificationsData d = NewForm();
    d.Form.Events = c.events;
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(FormHTML(d), doc));
    EXPECT_EQ(XPathCount(doc, "//input[@name='preset'][@checked]"), 1u);
    EXPECT_EQ(XPathAttribute(doc, "//input[@name='preset'][@checked]", "value"), c.preset);
    EXPECT_EQ(XPathCount(doc, "//input[@name='event'][@checked]"), c.ticked);
  }
}

TEST(TargetFormTest, OwnTextsBoxesAndLanguage) {
  struct Case {
    std::string_view name;
    void (*change)(TargetForm&);
    std::vector<XPathCheck> checks;
  };
  const Case kCases[] = {
      {.name = "closed without texts", .change = [](TargetForm&) {},
       .checks = {{.name = "closed", .xpath = "//details[@data-ntf-not][@open]", .count = 0},
                  {.name = "chips still there", .xpath = "//details[@data-ntf-not]//code[@class='ntf-ph']", .count = 10},
                  {.name = "no boxes", .xpath = "//form[@id='ntf-form']/div[contains(@class,'rounded-lg')]", .count = 0}}},
      {.name = "open with a body", .change = [](TargetForm& f) { f.Values["body_template"] = "{{.message}}\n<b>"; },
       .checks = {{.name = "open", .xpath = "//details[@data-ntf-not][@open]", .count = 1},
                  {.name = "body kept", .xpath = "//textarea[@id='ntf-body-template']", .text = "{{.message}}\n<b>"}}},
      {.name = "open with a subject", .change = [](TargetForm& f) { f.Values["subject_template"] = "S"; },
       .checks = {{.name = "open", .xpath = "//details[@data-ntf-not][@open]", .count = 1},
                  {.name = "subject", .xpath = "//input[@id='ntf-subject-template']", .attribute = "value", .value = "S"}}},
      {.name = "error before flash",
       .change = [](TargetForm& f) {
         f.Error = "Name missing.";
         f.Flash = "Target saved.";
       },
       .checks = {{.name = "red first", .xpath = "//form[@id='ntf-form']/div[contains(@class,'rounded-lg')][1]", .attribute = "class",
                   .value = "rounded-lg border border-crit/30 bg-crit-bg px-3 py-2 text-sm text-crit"},
                  {.name = "error text", .xpath = "//form[@id='ntf-form']/div[contains(@class,'rounded-lg')][1]", .text = "Name missing."},
                  {.name = "flash second", .xpath = "//form[@id='ntf-form']/div[contains(@class,'rounded-lg')][2]",
                   .text = "Target saved."}}},
      {.name = "english selected, order kept", .change = [](TargetForm& f) { f.Language = "en"; },
       .checks = {{.name = "first de", .xpath = "//select[@id='ntf-language']/option[1]", .attribute = "value", .value = "de"},
                  {.name = "second en", .xpath = "//select[@id='ntf-language']/option[2]", .attribute = "selected",
                   .value = "selected"},
                  {.name = "one selected", .xpath = "//select[@id='ntf-language']/option[@selected]", .count = 1},
                  {.name = "texts", .xpath = "//select[@id='ntf-language']/option[1]", .text = "German"}}},
      {.name = "german selected", .change = [](TargetForm& f) { f.Language = "de"; },
       .checks = {{.name = "first selected", .xpath = "//select[@id='ntf-language']/option[1]", .attribute = "selected",
                   .value = "selected"}}},
      {.name = "format not offered",
       .change = [](TargetForm& f) {
         f.Type = "webhook";
         f.Values["webhook.format"] = "teams";
       },
       .checks = {{.name = "five options", .xpath = "//select[@id='ntf-webhook-format']/option", .count = 5},
                  {.name = "none selected", .xpath = "//select[@id='ntf-webhook-format']/option[@selected]", .count = 0},
                  {.name = "order", .xpath = "//select[@id='ntf-webhook-format']/option[3]", .text = "Discord"}}},
      {.name = "legacy push",
       .change = [](TargetForm& f) {
         f.Type = "prtg";
         f.Values["prtg.mode"] = "push";
       },
       .checks = {{.name = "amber box above the steps",
                   .xpath = "//section[@data-ntf-type='prtg']/div[contains(@class,'text-warn')][following-sibling::ol]",
                   .count = 1}}},
      {.name = "pull mode", .change = [](TargetForm& f) { f.Type = "prtg"; },
       .checks = {{.name = "no box", .xpath = "//section[@data-ntf-type='prtg']//*[contains(@class,'text-warn')]", .count = 0}}},
      {.name = "sign-in and m365 notes",
       .change = [](TargetForm& f) {
         f.Values["email.auth"] = "true";
         f.Values["email.provider"] = "m365";
       },
       .checks = {{.name = "sign-in shown", .xpath = "//div[@data-ntf-auth][not(@hidden)]/div", .count = 2},
                  {.name = "m365 shown", .xpath = "//p[@data-ntf-m365][not(@hidden)]", .count = 1},
                  {.name = "auth ticked", .xpath = "//input[@id='ntf-email-auth'][@checked]", .count = 1}}},
      {.name = "sign-in off",
       .change = [](TargetForm& f) {
         f.Values["email.auth"] = "yes";
         f.Values["email.provider"] = "other";
       },
       .checks = {{.name = "sign-in hidden", .xpath = "//div[@data-ntf-auth][@hidden]", .count = 1},
                  {.name = "m365 hidden", .xpath = "//p[@data-ntf-m365][@hidden]", .count = 1},
                  {.name = "auth not ticked", .xpath = "//input[@id='ntf-email-auth'][@checked]", .count = 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    NotificationsData d = NewForm();
    c.change(d.Form);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(FormHTML(d), doc));
    ExpectXPath(doc, c.checks);
  }
}

// Secrets and stored addresses never reach the page, whatever Values holds.
TEST(TargetFormTest, StoredSecretsAndAddressesStayOut) {
  const std::string_view kSecrets[] = {"email.password", "telegram.bot_token", "webhook.secret", "webhook.header_value"};
  const std::string_view kAddresses[] = {"teams.webhook_url", "webhook.url"};
  NotificationsData d = SavedForm("webhook");
  for (auto key : kSecrets) {
    d.Form.Values[std::string(key)] = "SENTINEL-" + std::string(key);
    d.Form.Stored[std::string(key)] = true;
  }
  for (auto key : kAddresses) {
    d.Form.Values[std::string(key)] = "https://SENTINEL-" + std::string(key) + ".example/secret-path";
    d.Form.Stored[std::string(key)] = true;
    d.Form.Masks[std::string(key)] = "https://hooks.example/\u2026";
  }
  std::string html = FormHTML(d);
  EXPECT_EQ(html.find("SENTINEL"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(html, doc));
  const XPathCheck checks[] = {
      {.name = "password placeholder", .xpath = "//input[@id='ntf-email-password']", .attribute = "placeholder",
       .value = "stored, leave empty to keep"},
      {.name = "password type", .xpath = "//input[@id='ntf-email-password']", .attribute = "type", .value = "password"},
      {.name = "password no value", .xpath = "//input[@id='ntf-email-password']", .attribute = "value", .value = std::nullopt},
      {.name = "password autocomplete", .xpath = "//input[@id='ntf-email-password']", .attribute = "autocomplete",
       .value = "new-password"},
      {.name = "no secret has a value", .xpath = "//input[@type='password'][@value]", .count = 0},
      {.name = "address masked", .xpath = "//input[@id='ntf-webhook-url']", .attribute = "placeholder",
       .value = "stored (https://hooks.example/\u2026), leave empty to keep"},
      {.name = "address empty", .xpath = "//input[@id='ntf-webhook-url']", .attribute = "value", .value = ""},
      {.name = "teams address masked", .xpath = "//input[@id='ntf-teams-webhook_url']", .attribute = "placeholder",
       .value = "stored (https://hooks.example/\u2026), leave empty to keep"},
      {.name = "secret clear offered", .xpath = "//input[@name='webhook.secret_clear'][@type='checkbox']", .attribute = "id",
       .value = "ntf-webhook-secret_clear"},
  };
  ExpectXPath(doc, checks);

  NotificationsData plain = SavedForm("webhook");
  plain.Form.Values["webhook.url"] = "https://example.test/hook";
  pugi::xml_document plain_doc;
  ASSERT_TRUE(ParsePageForTest(FormHTML(plain), plain_doc));
  const XPathCheck plain_checks[] = {
      {.name = "no clear box", .xpath = "//input[@name='webhook.secret_clear']", .count = 0},
      {.name = "empty secret placeholder", .xpath = "//input[@id='ntf-webhook-secret']", .attribute = "placeholder", .value = ""},
      {.name = "unstored address shown", .xpath = "//input[@id='ntf-webhook-url']", .attribute = "value",
       .value = "https://example.test/hook"},
      {.name = "empty address placeholder", .xpath = "//input[@id='ntf-webhook-url']", .attribute = "placeholder", .value = ""},
  };
  ExpectXPath(plain_doc, plain_checks);
}

TEST(NotificationsPageTest, BadInputRendersEscaped) {
  const std::string kHostile[] = {"q\"uote's <b>&amp;", "</script><script>alert(1)</script>", testing::kBadUTF8,
                                  testing::kLong};
  for (const std::string& bad : kHostile) {
    SCOPED_TRACE(bad.substr(0, 20));
    NotificationsData d = SavedForm("email");
    d.Form.ID = bad;
    d.Form.Name = bad;
    d.Form.Error = bad;
    d.Form.Flash = bad;
    d.Form.BaseURL = bad;
    d.Form.Values["email.host"] = bad;
    d.Form.Values["body_template"] = bad;
    d.Form.Stored["webhook.url"] = true;
    d.Form.Masks["webhook.url"] = bad;
    d.Targets = {TargetRow{.ID = bad, .Name = bad, .Type = bad, .Enabled = true, .Preset = bad, .LastError = bad}};
    std::string page = Render(Lang("en"), NotificationsPage(Lang("en"), NotifyAdmin(), d));
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(page, doc));
    std::string want = XPathString(doc, "//input[@id='ntf-name']/@value");
    if (bad == testing::kBadUTF8) {
      EXPECT_EQ(want, "a\uFFFD\uFFFD b\uFFFD(\uFFFD\uFFFD\uFFFD");
    } else {
      EXPECT_EQ(want, bad);
      EXPECT_EQ(XPathString(doc, "//input[@id='ntf-email-host']/@value"), bad);
      EXPECT_EQ(XPathString(doc, "//a[@class='ntf-target ntf-target-sel']//span[@title]/@title"), bad);
    }
  }
}

TEST(NotificationsPageTest, ListFormAndScript) {
  NotificationsData with_rows = SavedForm("teams");
  with_rows.Targets = {TargetRow{.ID = "aaa", .Name = "A", .Type = "email", .Preset = "all"},
                       TargetRow{.ID = with_rows.Form.ID, .Name = "Ops", .Type = "teams", .Preset = "all"}};
  NotificationsData empty = NewForm();
  struct Case {
    std::string_view name;
    const NotificationsData* data;
    std::vector<XPathCheck> checks;
  };
  const Case kCases[] = {
      {.name = "empty list", .data = &empty,
       .checks = {{.name = "title", .xpath = "/html/head/title", .text = "Notifications \u2013 Quorvane"},
                  {.name = "heading", .xpath = "//main//h1", .text = "Notifications"},
                  {.name = "targets heading", .xpath = "//main//h2[1]", .text = "Targets"},
                  {.name = "empty note before the list", .xpath = "//main//p[following-sibling::ul]",
                   .text = "No targets yet. The form adds the first one."},
                  {.name = "list always written", .xpath = "//main//ul[not(li)]", .count = 1},
                  {.name = "add link highlighted", .xpath = "//a[@href='/notifications'][contains(@class,'ntf-add')]",
                   .attribute = "class", .value = "ntf-add ntf-add-sel"},
                  {.name = "form in the grid", .xpath = "//main/div[2]/div[2]//form[@id='ntf-form']", .count = 1},
                  {.name = "script after the grid", .xpath = "//main/div[2]/following-sibling::script", .count = 1},
                  {.name = "nav marks notifications", .xpath = "//nav//a[@aria-current='page']", .attribute = "href",
                   .value = "/notifications"}}},
      {.name = "rows", .data = &with_rows,
       .checks = {{.name = "no empty note", .xpath = "//main//p[following-sibling::ul]", .count = 0},
                  {.name = "two rows in order", .xpath = "//main//ul/li[2]/a", .attribute = "href",
                   .value = "/notifications?edit=0123456789abcdef0123456789abcdef"},
                  {.name = "form's row selected", .xpath = "//a[contains(@class,'ntf-target-sel')]", .attribute = "href",
                   .value = "/notifications?edit=0123456789abcdef0123456789abcdef"},
                  {.name = "one selected", .xpath = "//a[contains(@class,'ntf-target-sel')]", .count = 1},
                  {.name = "add link plain", .xpath = "//a[@href='/notifications'][contains(@class,'ntf-add')]",
                   .attribute = "class", .value = "ntf-add"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string page = Render(Lang("en"), NotificationsPage(Lang("en"), NotifyAdmin(), *c.data));
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(page, doc));
    ExpectXPath(doc, c.checks);
  }
}

// Whether text stands in s as words of its own: a text inside a longer
// name ("Name" in "suggestName") is no text of the script.
bool HasWord(std::string_view s, std::string_view text) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  for (std::size_t at = s.find(text); at != std::string_view::npos; at = s.find(text, at + 1)) {
    bool before = at > 0 && word(s[at - 1]);
    bool after = at + text.size() < s.size() && word(s[at + text.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// The script shows only texts the form hands it; a catalogue text in it
// would stay English on a German page.
TEST(NotifyScriptTest, HoldsNoCatalogueText) {
  std::string script = Render(Lang("en"), [](html::Writer& w) { notifyScript(w); });
  ASSERT_NE(script.find("ntf-form"), std::string::npos);
  const i18n::Catalogs& cats = i18n::Loaded();
  for (const char* lang : {"en", "de"}) {
    auto cat = cats.ByLang.find(lang);
    ASSERT_NE(cat, cats.ByLang.end()) << lang;
    for (const auto& [key, text] : cat->second) {
      if (!key.starts_with("notif.")) continue;
      // Lower-case single words are also code values ("ntfy", "slack").
      bool shown = text.find(' ') != std::string::npos ||
                   std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
      if (shown) {
        EXPECT_FALSE(HasWord(script, text)) << lang << " " << key << ": " << text;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::web::views
