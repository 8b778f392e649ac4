#include "web/views/certificates_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/cert_pages.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathAttribute;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using std::chrono::hours;
using testing::At;
using testing::Lang;
using testing::Render;

const base::Time kNow = At("2026-03-01T12:00:00Z");

using testing::Operator;

TaskRow Deployed(std::string id) {
  return TaskRow{.ID = std::move(id), .Type = "file", .LastDeployAt = kNow - hours(2), .Label = "File", .Logo = "file"};
}
TaskRow NeverDeployed(std::string id) {
  return TaskRow{.ID = std::move(id), .Type = "nginx", .Label = "nginx", .Logo = "nginx"};
}
TaskRow Failed(std::string id) {
  TaskRow t = Deployed(std::move(id));
  t.LastDeployError = "connection refused";
  return t;
}

CertRow Acme() {
  return CertRow{.ID = "c1",
                 .CommonName = "www.example.org",
                 .Status = "active",
                 .Challenge = "http-01",
                 .NotAfter = kNow + hours(24 * 60)};
}

// Renders the table of rows and parses it.
void RenderTable(pugi::xml_document& doc, const std::vector<CertRow>& rows, bool actions, const User& user,
                 const base::Context& ctx = Lang("en")) {
  base::FakeClock clock(kNow);
  std::string out = Render(ctx, certTable(ctx, clock, rows, actions, user));
  ASSERT_TRUE(ParsePageForTest(out, doc));
}

TEST(CertTableTest, ExpiryByDaysLeft) {
  struct Case {
    const char* name;
    base::Time not_after;
    std::string lang;
    std::string date;
    std::optional<std::string> relative;  // nullopt: no second line
    std::string cls;
  };
  const Case cases[] = {
      {"never issued", base::Time{}, "en", "\u2014", std::nullopt, "text-slate-500"},
      {"10 h past counts as today", kNow - hours(10), "en", "2026-03-01", "expires today", "text-crit"},
      {"30 h past", kNow - hours(30), "en", "2026-02-28", "expired", "text-crit font-semibold"},
      {"23 h ahead", kNow + hours(23), "en", "2026-03-02", "expires today", "text-crit"},
      {"1 day and 1 h", kNow + hours(25), "en", "2026-03-02", "in 1 day", "text-crit"},
      {"14 days 23 h", kNow + hours(14 * 24 + 23), "en", "2026-03-16", "in 14 days", "text-crit"},
      {"15 days 1 h", kNow + hours(15 * 24 + 1), "en", "2026-03-16", "in 15 days", "text-warn"},
      {"30 days 23 h", kNow + hours(30 * 24 + 23), "en", "2026-04-01", "in 30 days", "text-warn"},
      {"31 days 1 h", kNow + hours(31 * 24 + 1), "en", "2026-04-01", "in 31 days", "text-slate-300"},
      {"German date", kNow + hours(31 * 24 + 1), "de", "01.04.2026", "in 31 Tagen", "text-slate-300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertRow row = Acme();
    row.NotAfter = c.not_after;
    pugi::xml_document doc;
    RenderTable(doc, {row}, true, Operator(), Lang(c.lang));
    std::string date_class = "whitespace-nowrap " + c.cls;
    std::string line_class = "text-xs " + c.cls;
    std::vector<XPathCheck> checks = {
        {.name = "date", .xpath = "//tbody/tr[1]/td[5]/span", .text = c.date},
        {.name = "date class", .xpath = "//tbody/tr[1]/td[5]/span", .attribute = "class", .value = date_class},
        {.name = "second line", .xpath = "//tbody/tr[1]/td[5]/div", .count = c.relative ? 1u : 0u},
    };
    if (c.relative) {
      checks.push_back({.name = "relative", .xpath = "//tbody/tr[1]/td[5]/div", .text = *c.relative});
      checks.push_back({.name = "relative class", .xpath = "//tbody/tr[1]/td[5]/div", .attribute = "class", .value = line_class});
    }
    ExpectXPath(doc, checks);
  }
}

TEST(CertTableTest, ColumnsWithAndWithoutActions) {
  CertRow row = Acme();
  row.Tasks = {Deployed("t1")};
  struct Case {
    bool actions;
    std::size_t cols;
    const char* min_width;
    const char* span;
  };
  for (const Case& c : {Case{true, 6, "min-w-[47.5rem]", "6"}, Case{false, 5, "min-w-[38rem]", "5"}}) {
    SCOPED_TRACE(c.actions ? "with actions" : "without actions");
    pugi::xml_document doc;
    RenderTable(doc, {row}, c.actions, Operator());
    const XPathCheck checks[] = {
        {.name = "scroll wrapper", .xpath = "/div[@class='overflow-x-auto']/table", .count = 1},
        {.name = "min width", .xpath = "//table[contains(concat(' ', @class, ' '), concat(' ', $w, ' '))]",
         .vars = {{"w", c.min_width}}, .count = 1},
        {.name = "fixed layout", .xpath = "//table[contains(@class, 'table-fixed')]", .count = 1},
        {.name = "cols", .xpath = "//colgroup/col", .count = c.cols},
        {.name = "domain column takes the rest", .xpath = "//colgroup/col[1]", .attribute = "class", .value = std::nullopt},
        {.name = "status column", .xpath = "//colgroup/col[2]", .attribute = "class", .value = "w-36 lg:w-48"},
        {.name = "headers", .xpath = "//thead/tr/th", .count = c.cols},
        {.name = "first header", .xpath = "//thead/tr/th[1]", .text = "Domain"},
        {.name = "actions header", .xpath = "//thead/tr/th[.='Actions']", .count = c.actions ? 1u : 0u},
        {.name = "main row cells", .xpath = "//tbody/tr[1]/td", .count = c.cols},
        {.name = "deployment row spans the table", .xpath = "//tbody/tr[2]/td", .attribute = "colspan", .value = c.span},
        {.name = "forms only with actions", .xpath = "//tbody/tr[1]//form", .count = c.actions ? 2u : 0u},
        // On a phone each row is a card whose cells carry their column's name.
        {.name = "cards on a phone", .xpath = "//table[contains(concat(' ', @class, ' '), ' stack-table ')]", .count = 1},
        {.name = "domain is the card's title", .xpath = "//tbody/tr[1]/td[1][@data-label]", .count = 0},
        {.name = "status label", .xpath = "//tbody/tr[1]/td[2]", .attribute = "data-label", .value = "Status"},
        {.name = "agents label", .xpath = "//tbody/tr[1]/td[3]", .attribute = "data-label", .value = "Agents"},
        {.name = "challenge label", .xpath = "//tbody/tr[1]/td[4]", .attribute = "data-label", .value = "Challenge"},
        {.name = "expiry label", .xpath = "//tbody/tr[1]/td[5]", .attribute = "data-label", .value = "Expires"},
        {.name = "buttons need no label", .xpath = "//tbody/tr[1]/td[6][@data-label]", .count = 0},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(CertTableTest, EmptyListGivesHeaderAndEmptyBody) {
  pugi::xml_document doc;
  RenderTable(doc, {}, true, Operator());
  const XPathCheck checks[] = {
      {.name = "header row", .xpath = "//thead/tr", .count = 1},
      {.name = "body", .xpath = "//tbody", .count = 1},
      {.name = "no rows", .xpath = "//tbody/*", .count = 0},
  };
  ExpectXPath(doc, checks);
}

TEST(CertTableTest, StatusBadge) {
  struct Case {
    std::string status;
    std::string label;
    std::string cls;
  };
  const Case cases[] = {
      {"active", "active", "badge whitespace-nowrap bg-ok-bg text-ok ring-ok/25"},
      {"pending", "pending", "badge whitespace-nowrap bg-warn-bg text-warn ring-warn/25"},
      {"error", "error", "badge whitespace-nowrap bg-crit-bg text-crit ring-crit/25"},
      {"revoked", "revoked", "badge whitespace-nowrap bg-crit-bg text-crit ring-crit/25"},
      {"frozen", "frozen", "badge whitespace-nowrap bg-warn-bg text-warn ring-warn/25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    CertRow row = Acme();
    row.Status = c.status;
    row.LastError = "x";  // a renew form in every status
    pugi::xml_document doc;
    RenderTable(doc, {row}, true, Operator());
    const XPathCheck checks[] = {
        {.name = "label", .xpath = "//tbody/tr[1]/td[2]/div/span[1]", .text = c.label},
        {.name = "classes", .xpath = "//tbody/tr[1]/td[2]/div/span[1]", .attribute = "class", .value = c.cls},
        {.name = "renew form", .xpath = "//form[@action='/certificates/c1/renew']", .count = 1},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(CertTableTest, ChallengeAndActionsBySource) {
  struct Case {
    const char* name;
    bool imported, internal, is_ca;
    std::string status, last_error;
    std::string challenge;
    std::string nav_href;
    std::optional<std::string> nav_boost;
    std::string nav_title;
    const char* renew;  // "form", "issuing" or "placeholder"
  };
  const Case cases[] = {
      {"acme", false, false, false, "active", "", "http-01", "/certificates/c1/edit", "false", "Edit", "form"},
      {"acme pending", false, false, false, "pending", "", "http-01", "/certificates/c1/edit", "false", "Edit", "issuing"},
      {"acme pending with an error", false, false, false, "pending", "rate limited", "http-01", "/certificates/c1/edit",
       "false", "Edit", "form"},
      {"imported", true, false, false, "active", "", "imported", "/certificates/c1/import", "false", "Import new file",
       "placeholder"},
      {"imported wins over internal", true, true, false, "active", "", "imported", "/certificates/c1/import", "false",
       "Import new file", "placeholder"},
      {"internal leaf", false, true, false, "active", "", "local CA", "/ca/ca7", std::nullopt, "Open CA", "form"},
      {"internal leaf being issued", false, true, false, "pending", "", "local CA", "/ca/ca7", std::nullopt, "Open CA",
       "issuing"},
      {"internal CA", false, true, true, "active", "", "local CA", "/ca/ca7", std::nullopt, "Open CA", "placeholder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertRow row = Acme();
    row.Imported = c.imported;
    row.Internal = c.internal;
    row.IsCA = c.is_ca;
    row.Status = c.status;
    row.LastError = c.last_error;
    row.LocalCAID = "ca7";
    pugi::xml_document doc;
    RenderTable(doc, {row}, true, Operator());
    std::string renew = c.renew;
    const XPathCheck checks[] = {
        {.name = "challenge text", .xpath = "//tbody/tr[1]/td[4]//span[last()]", .text = c.challenge},
        {.name = "no logo", .xpath = "//tbody/tr[1]/td[4]//img", .count = 0},
        {.name = "nav link", .xpath = "//tbody/tr[1]/td[6]/div/*[1][self::a]", .attribute = "href", .value = c.nav_href},
        {.name = "nav boost", .xpath = "//tbody/tr[1]/td[6]/div/a", .attribute = "hx-boost", .value = c.nav_boost},
        {.name = "nav title", .xpath = "//tbody/tr[1]/td[6]/div/a", .attribute = "title", .value = c.nav_title},
        {.name = "nav label", .xpath = "//tbody/tr[1]/td[6]/div/a", .attribute = "aria-label", .value = c.nav_title},
        {.name = "renew form", .xpath = "//tbody/tr[1]/td[6]/div/*[2][self::form]", .count = renew == "form" ? 1u : 0u},
        {.name = "issuing button", .xpath = "//tbody/tr[1]/td[6]/div/*[2][self::button][@disabled][@type='button']",
         .count = renew == "issuing" ? 1u : 0u},
        {.name = "placeholder", .xpath = "//tbody/tr[1]/td[6]/div/*[2][self::span][not(node())]",
         .count = renew == "placeholder" ? 1u : 0u},
        {.name = "delete form always third", .xpath = "//tbody/tr[1]/td[6]/div/*[3][self::form]", .attribute = "action",
         .value = "/certificates/c1/delete"},
        {.name = "error popover with an error", .xpath = "//details[@class='user-menu err-pop']",
         .count = c.last_error.empty() ? 0u : 1u},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(CertTableTest, ActionControls) {
  CertRow row = Acme();
  CertRow issuing = Acme();
  issuing.ID = "c2";
  issuing.Status = "pending";
  pugi::xml_document doc;
  RenderTable(doc, {row, issuing}, true, Operator());
  const XPathCheck checks[] = {
      {.name = "renew posts", .xpath = "//form[@action='/certificates/c1/renew']", .attribute = "method", .value = "post"},
      {.name = "renew carries only the token", .xpath = "//form[@action='/certificates/c1/renew']//input", .count = 1},
      {.name = "renew token", .xpath = "//form[@action='/certificates/c1/renew']/input[@type='hidden'][@name='csrf_token']",
       .attribute = "value", .value = "tok-9"},
      {.name = "renew text", .xpath = "//form[@action='/certificates/c1/renew']/button[@type='submit']", .attribute = "title",
       .value = "Renew"},
      {.name = "renew icon", .xpath = "//form[@action='/certificates/c1/renew']/button/*[local-name()='svg']", .count = 1},
      {.name = "delete asks", .xpath = "//form[@action='/certificates/c1/delete']", .attribute = "data-confirm",
       .value = "Delete this domain definition?"},
      {.name = "delete posts", .xpath = "//form[@action='/certificates/c1/delete']", .attribute = "method", .value = "post"},
      {.name = "delete token", .xpath = "//form[@action='/certificates/c1/delete']/input[@name='csrf_token']",
       .attribute = "value", .value = "tok-9"},
      {.name = "delete in the critical colour", .xpath = "//form[@action='/certificates/c1/delete']/button",
       .attribute = "class", .value = "btn btn-ghost btn-icon text-crit"},
      {.name = "delete label", .xpath = "//form[@action='/certificates/c1/delete']/button", .attribute = "aria-label",
       .value = "Delete"},
      {.name = "issuing text", .xpath = "//button[@disabled]", .attribute = "title", .value = "Being requested \u2026"},
      {.name = "issuing spins", .xpath = "//button[@disabled]/*[local-name()='svg'][contains(@class, 'animate-spin')]",
       .count = 1},
      {.name = "no element ids", .xpath = "//*[@id]", .count = 0},
      {.name = "no htmx attribute but hx-boost",
       .xpath = "//@*[starts-with(name(), 'hx-') and name() != 'hx-boost']", .count = 0},
      {.name = "no data attribute but data-confirm and the cells' labels",
       .xpath = "//@*[starts-with(name(), 'data-') and name() != 'data-confirm' and name() != 'data-label']", .count = 0},
  };
  ExpectXPath(doc, checks);
}

TEST(CertTableTest, DeploymentToggleSummaryAndRow) {
  struct Case {
    const char* name;
    std::vector<TaskRow> tasks;
    std::string summary;
    std::string cls;
  };
  const Case cases[] = {
      {"two of three, one never deployed", {Deployed("t1"), Deployed("t2"), NeverDeployed("t3")}, "Deployments 2/3",
       "badge whitespace-nowrap bg-warn-bg text-warn"},
      {"a failed task wins", {Deployed("t1"), NeverDeployed("t2"), Failed("t3")}, "Deployments 1/3",
       "badge whitespace-nowrap bg-crit-bg text-crit"},
      {"all deployed", {Deployed("t1"), Deployed("t2")}, "Deployments 2/2", "badge whitespace-nowrap bg-ok-bg text-ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertRow row = Acme();
    row.Tasks = c.tasks;
    pugi::xml_document doc;
    RenderTable(doc, {row}, true, Operator());
    const XPathCheck checks[] = {
        {.name = "summary", .xpath = "//tbody/tr[1]/td[2]/div/span[last()]", .text = c.summary},
        {.name = "summary tone", .xpath = "//tbody/tr[1]/td[2]/div/span[last()]", .attribute = "class", .value = c.cls},
        {.name = "summary hint", .xpath = "//tbody/tr[1]/td[2]/div/span[last()]", .attribute = "title",
         .value = "Deployments rolled out successfully out of all; the plus in front of the domain lists them."},
        {.name = "toggle", .xpath = "//tbody/tr[1]/td[1]//button[@type='button'][contains(@class, 'task-toggle')]",
         .attribute = "aria-expanded", .value = "false"},
        {.name = "toggle label", .xpath = "//button[contains(@class, 'task-toggle')]", .attribute = "aria-label",
         .value = "Show deployments"},
        {.name = "toggle title", .xpath = "//button[contains(@class, 'task-toggle')]", .attribute = "title",
         .value = "Show deployments"},
        {.name = "toggle handler", .xpath = "//button[contains(@class, 'task-toggle')][@onclick]", .count = 1},
        {.name = "plus shown", .xpath = "//button[contains(@class, 'task-toggle')]/*[local-name()='svg'][1]",
         .attribute = "class", .value = "h-3.5 w-3.5"},
        {.name = "minus hidden", .xpath = "//button[contains(@class, 'task-toggle')]/*[local-name()='svg'][2]",
         .attribute = "class", .value = "hidden h-3.5 w-3.5"},
        {.name = "hidden deployment row", .xpath = "//tbody/tr[2]", .attribute = "hidden", .value = "hidden"},
        {.name = "its task list", .xpath = "//tbody/tr[2]/td/ul/li", .count = c.tasks.size()},
    };
    ExpectXPath(doc, checks);
  }
}

// The controls every row shares are written once and copied after; each
// row still gets its own paths and tasks, and with shared icons every
// reference finds its drawing.
TEST(CertTableTest, EveryRowOfALongTableKeepsItsOwnControls) {
  std::vector<CertRow> rows;
  for (int i = 1; i <= 5; i++) {
    CertRow row = Acme();
    row.ID = "c" + std::to_string(i);
    TaskRow first = Deployed(row.ID + "a");
    first.Agent = "web-" + std::to_string(i % 2);
    TaskRow second = NeverDeployed(row.ID + "b");
    second.Agent = i == 5 ? "edge" : "web-1";
    row.Tasks = {first, second};
    rows.push_back(row);
  }
  base::FakeClock clock(kNow);
  const base::Context ctx = Lang("de");
  std::string out = Render(ctx, [&](html::Writer& w) {
    auto symbols = w.ShareSymbols();
    certTable(ctx, clock, rows, true, Operator())(w);
  });
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  for (int i = 1; i <= 5; i++) {
    std::string id = "c" + std::to_string(i);
    SCOPED_TRACE(id);
    const std::vector<std::pair<std::string, std::string>> vars = {
        {"id", id}, {"agent", "\u00fcber web-" + std::to_string(i % 2)}, {"second", i == 5 ? "\u00fcber edge" : "\u00fcber web-1"}};
    const XPathCheck checks[] = {
        {.name = "toggle", .xpath = "//tr[.//a[@href=concat('/certificates/', $id)]]//button[contains(@class, 'task-toggle')]",
         .vars = vars, .attribute = "aria-label", .value = "Bereitstellungen anzeigen"},
        {.name = "edit", .xpath = "//a[@href=concat('/certificates/', $id, '/edit')]", .vars = vars,
         .attribute = "hx-boost", .value = "false"},
        {.name = "renew token", .xpath = "//form[@action=concat('/certificates/', $id, '/renew')]/input[@name='csrf_token']",
         .vars = vars, .attribute = "value", .value = "tok-9"},
        {.name = "renew label", .xpath = "//form[@action=concat('/certificates/', $id, '/renew')]/button", .vars = vars,
         .attribute = "aria-label", .value = "Erneuern"},
        {.name = "delete asks", .xpath = "//form[@action=concat('/certificates/', $id, '/delete')]", .vars = vars,
         .attribute = "data-confirm", .value = "Diese Domain-Definition l\u00f6schen?"},
        {.name = "delete token", .xpath = "//form[@action=concat('/certificates/', $id, '/delete')]/input", .vars = vars,
         .attribute = "value", .value = "tok-9"},
        {.name = "redeploy each task",
         .xpath = "//form[@action=concat('/certificates/', $id, '/tasks/', $id, 'a/redeploy') or "
                  "@action=concat('/certificates/', $id, '/tasks/', $id, 'b/redeploy')]/input[@value='tok-9']",
         .vars = vars, .count = 2},
        {.name = "first task's agent",
         .xpath = "//li[.//form[@action=concat('/certificates/', $id, '/tasks/', $id, 'a/redeploy')]]//div[.=$agent]",
         .vars = vars, .count = 1},
        {.name = "second task's agent",
         .xpath = "//li[.//form[@action=concat('/certificates/', $id, '/tasks/', $id, 'b/redeploy')]]//div[.=$second]",
         .vars = vars, .count = 1},
    };
    ExpectXPath(doc, checks);
  }
  const XPathCheck whole[] = {
      {.name = "icons in the rows", .xpath = "//*[local-name()='use']", .count = 5 * (2 + 3 + 2 * 2)},
      {.name = "each drawn once", .xpath = "//*[local-name()='symbol']", .count = 5},
      {.name = "no reference without its drawing",
       .xpath = "//*[local-name()='use'][not(substring(@href, 2) = //*[local-name()='symbol']/@id)]", .count = 0},
  };
  ExpectXPath(doc, whole);
}

TEST(CertTableTest, RowWithoutTasks) {
  pugi::xml_document doc;
  RenderTable(doc, {Acme()}, true, Operator());
  const XPathCheck checks[] = {
      {.name = "spacer instead of the toggle", .xpath = "//tbody/tr[1]/td[1]/div/*[1][self::span][not(node())]", .count = 1},
      {.name = "no toggle", .xpath = "//button[contains(@class, 'task-toggle')]", .count = 0},
      {.name = "no summary", .xpath = "//tbody/tr[1]/td[2]/div/span", .count = 1},
      {.name = "no second row", .xpath = "//tbody/tr", .count = 1},
  };
  ExpectXPath(doc, checks);
}

TEST(CertTableTest, AgentsCell) {
  struct Case {
    std::int64_t count;
    std::string text;
    bool link;
  };
  for (const Case& c : {Case{0, "none", false}, Case{1, "1 agent", true}, Case{3, "3 agents", true}}) {
    SCOPED_TRACE(c.count);
    CertRow row = Acme();
    row.AgentCount = c.count;
    pugi::xml_document doc;
    RenderTable(doc, {row}, true, Operator());
    EXPECT_EQ(XPathString(doc, "//tbody/tr[1]/td[3]"), c.text);
    EXPECT_EQ(XPathAttribute(doc, "//tbody/tr[1]/td[3]/a", "href"),
              c.link ? std::optional<std::string>("/certificates/c1") : std::nullopt);
  }
}

TEST(CertTableTest, ProviderLogo) {
  struct Case {
    const char* name;
    std::string challenge, provider;
    std::optional<std::string> src;
    std::string text;
  };
  const Case cases[] = {
      {"dns-01 with a provider", "dns-01", "cloudflare", "/logo/cloudflare", "dns-01"},
      {"a provider code stays one path segment", "dns-01", "a b/../x?y#z", "/logo/a%20b%2F..%2Fx%3Fy%23z", "dns-01"},
      {"dns-01 without provider", "dns-01", "", std::nullopt, "dns-01"},
      {"http-01 with a stale provider", "http-01", "cloudflare", std::nullopt, "http-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertRow row = Acme();
    row.Challenge = c.challenge;
    row.DNSProvider = c.provider;
    pugi::xml_document doc;
    RenderTable(doc, {row}, true, Operator());
    EXPECT_EQ(XPathAttribute(doc, "//tbody/tr[1]/td[4]//span[@class='logo-chip']/img", "src"), c.src);
    EXPECT_EQ(XPathString(doc, "//tbody/tr[1]/td[4]//span[last()]"), c.text);
    if (c.src) {
      EXPECT_EQ(XPathAttribute(doc, "//tbody/tr[1]/td[4]//img", "alt"), "");
    }
  }
}

TEST(CertTableTest, StagingAndOriginBadges) {
  CertRow row = Acme();
  row.Staging = true;
  row.Imported = true;
  pugi::xml_document doc;
  RenderTable(doc, {row}, true, Operator());
  const XPathCheck checks[] = {
      {.name = "staging after the status", .xpath = "//tbody/tr[1]/td[2]/div/span[2]", .text = "Test certificate (staging)"},
      {.name = "staging tone", .xpath = "//tbody/tr[1]/td[2]/div/span[2]", .attribute = "class",
       .value = "badge whitespace-nowrap bg-warn-bg text-warn"},
      {.name = "origin badge after it", .xpath = "//tbody/tr[1]/td[2]/div/span[3]", .text = "Imported"},
  };
  ExpectXPath(doc, checks);
}

TEST(CertTableTest, ErrorPopover) {
  CertRow row = Acme();
  row.Status = "error";
  row.LastError = "order failed:\nrate limited";
  pugi::xml_document doc;
  RenderTable(doc, {row}, true, Operator());
  const XPathCheck checks[] = {
      {.name = "after the status badge", .xpath = "//tbody/tr[1]/td[2]/div/*[2][self::details]", .count = 1},
      {.name = "closed", .xpath = "//details", .attribute = "open", .value = std::nullopt},
      {.name = "button", .xpath = "//details/summary", .attribute = "class", .value = "err-pop-btn"},
      {.name = "button title", .xpath = "//details/summary", .attribute = "title", .value = "Show the error message"},
      {.name = "button label", .xpath = "//details/summary", .attribute = "aria-label", .value = "Show the error message"},
      {.name = "icon size", .xpath = "//details/summary/*[local-name()='svg']", .attribute = "class",
       .value = "h-[18px] w-[18px]"},
      {.name = "panel", .xpath = "//details/summary/following-sibling::div", .attribute = "class", .value = "err-pop-panel"},
      {.name = "panel role", .xpath = "//div[@class='err-pop-panel']", .attribute = "role", .value = "alert"},
      {.name = "text with its line break", .xpath = "//div[@class='err-pop-panel']", .text = "order failed:\nrate limited"},
  };
  ExpectXPath(doc, checks);
}

TEST(HostNameTest, BreaksAfterEveryDot) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"two dots", "a.b.c", "a.<wbr />b.<wbr />c<wbr />"},
      {"no dot", "localhost", "localhost<wbr />"},
      {"empty", "", "<wbr />"},
      {"trailing dot", "a.b.", "a.<wbr />b.<wbr />"},
      {"escaped pieces", "<x>.&", "&lt;x&gt;.<wbr />&amp;<wbr />"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(Lang("en"), hostName(c.in)), c.out);
  }
}

TEST(CertTableTest, NamesAndSANsWithBreaks) {
  CertRow row = Acme();
  row.CommonName = "a.b.c";
  row.SANs = {"x.y", "z"};
  base::FakeClock clock(kNow);
  std::string out = Render(Lang("en"), certTable(Lang("en"), clock, {row}, false, Operator()));
  EXPECT_NE(out.find(">a.<wbr />b.<wbr />c<wbr /></a>"), std::string::npos) << out;
  EXPECT_NE(out.find(">x.<wbr />y, z<wbr /></div>"), std::string::npos) << out;
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  EXPECT_EQ(XPathAttribute(doc, "//tbody/tr[1]/td[1]//a", "href"), "/certificates/c1");
}

// Up to four alternative names are listed; more show the first three and a
// count that opens the rest, in the row's language.
TEST(CertTableTest, LongSANListShowsACountThatOpensTheRest) {
  const struct {
    std::string_view name, lang;
    std::vector<std::string> sans;
    std::string_view shown, more, rest;
  } kCases[] = {
      {.name = "four listed", .lang = "en", .sans = {"a.t", "b.t", "c.t", "d.t"}, .shown = "a.t, b.t, c.t, d.t"},
      {.name = "five: three and a count", .lang = "en", .sans = {"a.t", "b.t", "c.t", "d.t", "e.t"},
       .shown = "a.t, b.t, c.t", .more = "+2 more", .rest = "d.t, e.t"},
      {.name = "German count", .lang = "de", .sans = {"a.t", "b.t", "c.t", "d.t", "e.t", "f.t"},
       .shown = "a.t, b.t, c.t", .more = "+3 weitere", .rest = "d.t, e.t, f.t"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertRow row = Acme();
    row.SANs = c.sans;
    base::FakeClock clock(kNow);
    auto ctx = Lang(c.lang);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(ctx, certTable(ctx, clock, {row}, false, Operator())), doc));
    // The names' own text, split by the break points after dots.
    auto own_text = [](const pugi::xml_node& node) {
      std::string out;
      for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata) out += child.value();
      }
      return out;
    };
    pugi::xml_node names = doc.select_node("//tbody/tr[1]/td[1]//a/following-sibling::div").node();
    ASSERT_TRUE(names);
    EXPECT_EQ(own_text(names), c.shown);
    pugi::xml_node more = names.child("details");
    EXPECT_EQ(static_cast<bool>(more), !c.more.empty());
    if (!more) continue;
    EXPECT_EQ(html::XPathString(more, "summary"), c.more);
    EXPECT_EQ(own_text(more.child("div")), c.rest);
    EXPECT_EQ(html::XPathAttribute(more, ".", "class"), "san-more");
  }
}

TEST(CertTableTest, BadInputStaysText) {
  const std::string hostile = "<b>x</b> & \"q\" 'a' \u2028 end";
  const std::string bad_utf8 = testing::kBadUTF8;
  CertRow hostile_row = Acme();
  hostile_row.ID = "\"><script>x</script>";
  hostile_row.CommonName = hostile;
  hostile_row.SANs = {hostile, bad_utf8};
  hostile_row.Status = hostile;
  hostile_row.LastError = hostile + testing::kLong;
  hostile_row.Challenge = bad_utf8;
  hostile_row.DNSProvider = hostile;
  hostile_row.LocalCAID = hostile;
  TaskRow task = Failed(hostile);
  task.Agent = hostile;
  task.Label = bad_utf8;
  task.Logo = hostile;
  task.LastDeployError = hostile;
  hostile_row.Tasks = {task};
  CertRow empty_row;
  empty_row.Tasks = {TaskRow{}};
  for (const CertRow& row : {hostile_row, empty_row}) {
    pugi::xml_document doc;
    RenderTable(doc, {row}, true, Operator());
    EXPECT_EQ(XPathCount(doc, "//b | //script"), 0u);
    EXPECT_EQ(XPathCount(doc, "//tbody/tr"), 2u);
  }
  pugi::xml_document doc;
  hostile_row.Challenge = "http-01";
  RenderTable(doc, {hostile_row}, true, Operator());
  EXPECT_EQ(XPathString(doc, "//tbody/tr[1]/td[1]//a"), hostile);
  EXPECT_EQ(XPathString(doc, "//div[@class='err-pop-panel']"), hostile + testing::kLong);
  EXPECT_EQ(XPathAttribute(doc, "//form[contains(@action, '/delete')]", "action"),
            "/certificates/\"><script>x</script>/delete");
}

TEST(CertTableTest, CancelledRequestWritesNothing) {
  auto [ctx, cancel] = base::WithCancel(Lang("en"));
  cancel();
  base::FakeClock clock(kNow);
  std::vector<CertRow> rows(3, Acme());
  auto out = html::RenderToString(ctx, certTable(ctx, clock, rows, true, Operator()));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(base::ErrCanceled)) << out.error().Message();
}

// The task list of one certificate.
struct TaskFixture {
  pugi::xml_document doc;
  explicit TaskFixture(const CertRow& cert, const User& user, const base::Context& ctx = Lang("en")) {
    std::string out = Render(ctx, certTasks(ctx, cert, user));
    EXPECT_TRUE(ParsePageForTest(out, doc));
  }
};

TEST(CertTasksTest, ControlsByRoleAndType) {
  CertRow cert = Acme();
  TaskRow self = Deployed("t-self");
  self.Type = "self";
  cert.Tasks = {Deployed("t1"), self};
  struct Case {
    std::string role;
    std::size_t redeploy;
    std::size_t edit;
  };
  for (const Case& c : {Case{"admin", 2, 1}, Case{"operator", 2, 1}, Case{"viewer", 0, 0}, Case{"", 0, 0}}) {
    SCOPED_TRACE(c.role);
    TaskFixture f(cert, User{.Username = "u", .Role = c.role, .CSRF = "tok"});
    const XPathCheck checks[] = {
        {.name = "one item per task", .xpath = "/ul/li", .count = 2},
        {.name = "summaries", .xpath = "/ul/li/div[1]//img", .count = 2},
        {.name = "badges", .xpath = "/ul/li/div[2]/span[contains(@class, 'badge')]", .count = 2},
        {.name = "redeploy forms", .xpath = "//form[contains(@action, '/redeploy')]", .count = c.redeploy},
        {.name = "edit links", .xpath = "//a[contains(@href, '/edit')]", .count = c.edit},
        {.name = "no edit for self", .xpath = "//a[@href='/certificates/c1/tasks/t-self/edit']", .count = 0},
    };
    ExpectXPath(f.doc, checks);
  }
  TaskFixture f(cert, Operator());
  const XPathCheck checks[] = {
      {.name = "edit path", .xpath = "//li[1]//a", .attribute = "href", .value = "/certificates/c1/tasks/t1/edit"},
      {.name = "edit loads a whole page", .xpath = "//li[1]//a", .attribute = "hx-boost", .value = "false"},
      {.name = "edit label", .xpath = "//li[1]//a", .attribute = "aria-label", .value = "Edit"},
      {.name = "redeploy of the list has no back", .xpath = "//input[@name='back']", .count = 0},
      {.name = "redeploy path", .xpath = "//li[2]//form", .attribute = "action",
       .value = "/certificates/c1/tasks/t-self/redeploy"},
  };
  ExpectXPath(f.doc, checks);
}

TEST(CertTasksTest, EmptyListElement) {
  TaskFixture f(Acme(), Operator());
  EXPECT_EQ(XPathCount(f.doc, "/ul"), 1u);
  EXPECT_EQ(XPathCount(f.doc, "/ul/*"), 0u);
}

TEST(TaskStatusTest, BadgeTextToneAndTooltip) {
  struct Case {
    const char* name;
    TaskRow task;
    std::string text;
    std::string tone;
    std::string title;
  };
  TaskRow held = Failed("t");
  held.HeldUntil = At("2026-03-01T15:30:00Z");
  TaskRow never = NeverDeployed("t");
  never.LastDeployError = "stale error";
  TaskRow retry = Failed("t");
  retry.NextRetryAt = At("2026-03-01T13:05:00Z");
  TaskRow localized = Failed("t");
  localized.LastDeployErrorMsg = "not a stored message";
  const Case cases[] = {
      {"held even when failed", held, "Waiting until 2026-03-01 16:30 (DAG: one server per hour)",
       "bg-warn-bg text-warn ring-warn/25", "connection refused"},
      {"never deployed whatever the error", never, "Pending", "bg-warn-bg text-warn ring-warn/25", "stale error"},
      {"failed with a retry", retry, "Failed, retry 2026-03-01 14:05", "bg-crit-bg text-crit ring-crit/25",
       "connection refused"},
      {"failed", Failed("t"), "Failed", "bg-crit-bg text-crit ring-crit/25", "connection refused"},
      {"undecodable stored error falls back", localized, "Failed", "bg-crit-bg text-crit ring-crit/25", "connection refused"},
      {"deployed", Deployed("t"), "Deployed 2026-03-01 11:00", "bg-ok-bg text-ok ring-ok/25", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), taskStatus(Lang("en"), c.task)), doc));
    std::string cls = "badge badge-wrap text-xs " + c.tone;
    const XPathCheck checks[] = {
        {.name = "one span", .xpath = "/span", .text = c.text},
        {.name = "classes", .xpath = "/span", .attribute = "class", .value = cls},
        {.name = "tooltip", .xpath = "/span", .attribute = "title", .value = c.title},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(TaskSummaryTest, LogoLabelAndExecutor) {
  struct Case {
    const char* name;
    TaskRow task;
    std::string lang;
    std::string src;
    std::string label;
    std::optional<std::string> via;
  };
  TaskRow with_agent = Deployed("t");
  with_agent.Agent = "web-01";
  TaskRow no_logo = Deployed("t");
  no_logo.Logo = "";
  no_logo.Type = "unknown-type";
  no_logo.Label = "Something";
  const Case cases[] = {
      {"with executor", with_agent, "en", "/logo/file", "File", "via web-01"},
      {"without executor", Deployed("t"), "en", "/logo/file", "File", std::nullopt},
      {"empty logo still a path", no_logo, "de", "/logo/", "Something", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang(c.lang), taskSummary(Lang(c.lang), c.task)), doc));
    EXPECT_EQ(XPathAttribute(doc, "//span[@class='logo-chip']/img", "src"), c.src);
    EXPECT_EQ(XPathAttribute(doc, "//img", "alt"), "");
    EXPECT_EQ(XPathString(doc, "/div/div/div[1]"), c.label);
    EXPECT_EQ(XPathCount(doc, "/div/div/div[2]"), c.via ? 1u : 0u);
    if (c.via) {
      EXPECT_EQ(XPathString(doc, "/div/div/div[2]"), *c.via);
    }
  }
}

TEST(RedeployButtonTest, BackOnlyWhenGiven) {
  for (std::string back : {"", "/certificates/c1"}) {
    SCOPED_TRACE(back);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), redeployButton(Lang("en"), "c1", "t1", back, Operator())), doc));
    const XPathCheck checks[] = {
        {.name = "action", .xpath = "/form", .attribute = "action", .value = "/certificates/c1/tasks/t1/redeploy"},
        {.name = "post", .xpath = "/form", .attribute = "method", .value = "post"},
        {.name = "no confirmation", .xpath = "/form", .attribute = "data-confirm", .value = std::nullopt},
        {.name = "token", .xpath = "/form/input[@name='csrf_token']", .attribute = "value", .value = "tok-9"},
        {.name = "back", .xpath = "/form/input[@name='back']", .count = back.empty() ? 0u : 1u},
        {.name = "button", .xpath = "/form/button[@type='submit']", .attribute = "title", .value = "Deploy again"},
        {.name = "icon", .xpath = "/form/button/*[local-name()='svg']", .count = 1},
    };
    ExpectXPath(doc, checks);
    if (!back.empty()) {
      EXPECT_EQ(XPathAttribute(doc, "/form/input[@name='back']", "value"), back);
    }
  }
}


using testing::Viewer;

struct ListInput {
  std::vector<ProjectGroup> groups;
  std::vector<ProjectOption> projects;
};

pugi::xml_node RenderList(pugi::xml_document& doc, const User& user, const ListInput& in) {
  base::FakeClock clock(kNow);
  auto ctx = Lang("en");
  std::string page = Render(ctx, CertificatesPage(ctx, clock, user, {.Groups = in.groups, .Projects = in.projects}));
  EXPECT_TRUE(ParsePageForTest(page, doc));
  return doc.select_node("/html/body/main").node();
}

ProjectGroup LocalCAGroup() {
  CertRow row = Acme();
  row.Internal = true;
  return ProjectGroup{.CAs = {CAGroup{.CA = LocalCARow{.ID = "ca1", .Name = "Root"}, .Rows = {row}}}};
}

TEST(CertificatesPageTest, HeadAndShortFormByRoleAndCount) {
  struct Case {
    const char* name;
    User user;
    ListInput in;
    std::size_t forms;
    std::size_t open;
  };
  const Case cases[] = {
      {"operator, no certificate: open", Operator(), {}, 1, 1},
      {"operator, one certificate: closed", Operator(), {.groups = {ProjectGroup{.Rows = {Acme()}}}}, 1, 0},
      {"operator, only a local-CA certificate: closed", Operator(), {.groups = {LocalCAGroup()}}, 1, 0},
      {"operator, empty groups: open", Operator(), {.groups = {ProjectGroup{}, ProjectGroup{}}}, 1, 1},
      {"admin", User{.Role = "admin", .CSRF = "t"}, {}, 1, 1},
      {"viewer", Viewer(), {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    pugi::xml_node main = RenderList(doc, c.user, c.in);
    EXPECT_EQ(XPathString(doc, "/html/head/title"), "Domains \u2013 Quorvane");
    std::size_t op = c.forms;
    const XPathCheck checks[] = {
        {.name = "heading", .xpath = "div[contains(@class, 'page-head')]//h1", .text = "Domains"},
        {.name = "subtitle", .xpath = "div[contains(@class, 'page-head')]//h1/following-sibling::p",
         .text = "Every domain bundles its certificate and the deployments that install it."},
        {.name = "found link first", .xpath = "div[contains(@class, 'page-head')]/div[2]/a[1][@href='/certificates/found']",
         .count = 1},
        {.name = "found link boosted", .xpath = ".//a[@href='/certificates/found'][@hx-boost]", .count = 0},
        {.name = "badge placeholder",
         .xpath = ".//a[@href='/certificates/found']/span[@hx-get='/certificates/found/badge'][@hx-trigger='load']"
                  "[@hx-swap='outerHTML'][not(node())]",
         .count = 1},
        {.name = "found text", .xpath = ".//a[@href='/certificates/found']", .text = "Found certificates"},
        {.name = "new project", .xpath = "div[contains(@class, 'page-head')]/div[2]/a[2][@href='/projects/new'][not(@hx-boost)]",
         .count = op},
        {.name = "wizard", .xpath = "div[contains(@class, 'page-head')]/div[2]/a[3][@href='/certificates/new'][@hx-boost='false']",
         .count = op},
        {.name = "short form", .xpath = "details[contains(@class, 'quick-new')]", .count = op},
        {.name = "open", .xpath = "details[contains(@class, 'quick-new')][@open]", .count = c.open},
        {.name = "summary", .xpath = "details/summary[starts-with(normalize-space(.), 'New domain')]", .count = op},
        {.name = "import link", .xpath = ".//a[@href='/certificates/import'][@hx-boost='false']", .count = op},
        {.name = "import only in the short form", .xpath = "details//a[@href='/certificates/import']", .count = op},
        {.name = "create form", .xpath = "details//form[@action='/certificates']", .count = op},
        {.name = "no prefill", .xpath = ".//script[@id='quorvane-cert-prefill']", .count = 0},
        {.name = "list after the form", .xpath = "*[last()][self::div][contains(@class, 'flex-col')]", .count = 1},
    };
    ExpectXPath(main, checks);
  }
}

TEST(CertificatesPageTest, CardsInOrderWithTheGroupedFlag) {
  ProjectOption shop{.ID = "p1", .Name = "Shop & <Co>"};
  struct Case {
    const char* name;
    ListInput in;
    std::vector<std::string> cards;  // card ids in order
    std::size_t badges;              // count badges of project cards
    std::string first_title;
  };
  const Case cases[] = {
      {"one group, no project", {.groups = {ProjectGroup{.Rows = {Acme()}}}}, {"project-"}, 0, "Managed domains"},
      {"one group, a project exists",
       {.groups = {ProjectGroup{.Rows = {Acme()}}}, .projects = {shop}}, {"project-"}, 1, "Without a project1"},
      {"two groups", {.groups = {ProjectGroup{.Project = shop, .Rows = {Acme()}}, ProjectGroup{.Rows = {Acme()}}}},
       {"project-p1", "project-"}, 2, "Shop & <Co>1"},
      {"local CAs in the middle",
       {.groups = {ProjectGroup{.Project = shop}, LocalCAGroup(), ProjectGroup{}}}, {"project-p1", "local-ca", "project-"},
       2, "Shop & <Co>0"},
      {"no groups", {}, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    pugi::xml_node main = RenderList(doc, Operator(), c.in);
    pugi::xml_node list = main.select_node("*[last()]").node();
    std::vector<std::string> ids;
    for (pugi::xml_node card : list.children()) ids.push_back(card.attribute("id").value());
    EXPECT_EQ(ids, c.cards);
    EXPECT_EQ(XPathCount(list, "*[starts-with(@id, 'project-')]//span[contains(@class, 'badge')][not(*)][number(.) = number(.)]"),
              c.badges);
    if (!c.cards.empty()) {
      EXPECT_EQ(XPathString(list, "normalize-space(*[1]//h2)"), c.first_title);
    }
  }
}

TEST(CertificateEditPageTest, HeadFormAndPrefill) {
  CertFormValues v{.ID = "c42",
                   .Title = "*.shop.example.org",
                   .CommonName = "shop.example.org",
                   .Wildcard = true,
                   .Challenge = "dns-01",
                   .CA = "production",
                   .EABKID = "kid-1",
                   .ProjectID = "p1"};
  auto ctx = Lang("en");
  pugi::xml_document doc;
  pugi::xml_node main = testing::RenderMain(
      ctx, CertificateEditPage(ctx, v, Operator(), {{.ID = "p1", .Name = "Shop"}}, {}, {}, {}), doc);
  EXPECT_EQ(XPathString(doc, "/html/head/title"), "Edit certificate \u2013 Quorvane");
  const XPathCheck checks[] = {
      {.name = "back to the detail", .xpath = "div[1]/a", .attribute = "href", .value = "/certificates/c42"},
      {.name = "back text with the wildcard", .xpath = "div[1]/a", .text = "\u2190 *.shop.example.org"},
      {.name = "heading", .xpath = "div[1]/h1", .text = "Edit certificate"},
      {.name = "subtitle", .xpath = "div[1]/p[starts-with(., 'With another certificate authority')]", .count = 1},
      {.name = "edit target", .xpath = "div[2]//form", .attribute = "action", .value = "/certificates/c42/edit"},
      {.name = "save button", .xpath = ".//form//button[@type='submit']", .text = "Save and issue again"},
      {.name = "island inside the form", .xpath = ".//form/script[@id='quorvane-cert-prefill']", .count = 1},
      {.name = "prefill right after", .xpath = ".//form/script[@id='quorvane-cert-prefill']/following-sibling::script[1]",
       .count = 1},
      {.name = "hmac empty", .xpath = ".//input[@name='eab_hmac'][not(@value) or @value='']", .count = 1},
      {.name = "common name written empty", .xpath = ".//input[@name='common_name'][@value]", .count = 0},
  };
  ExpectXPath(main, checks);
  auto island = nlohmann::json::parse(XPathString(main, ".//script[@id='quorvane-cert-prefill']"));
  EXPECT_EQ(island["common_name"], "shop.example.org");
  EXPECT_EQ(island["wildcard"], true);
  EXPECT_FALSE(island.contains("eab_hmac"));
  EXPECT_FALSE(island.contains("id"));
}

}  // namespace
}  // namespace quorvane::web::views
