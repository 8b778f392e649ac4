#include "web/views/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using testing::At;
using testing::Lang;
using testing::Render;

#define HAS_CLASS(c) "contains(concat(' ', normalize-space(@class), ' '), ' " c " ')"

User AuditAdmin() { return User{.Username = "ada", .Role = "admin", .CSRF = "tok-1"}; }

AuditRow Row(std::string actor, std::string category, std::string action) {
  return AuditRow{.Actor = std::move(actor),
                  .Action = std::move(action),
                  .CreatedAt = At("2026-03-01T12:00:00Z"),
                  .Category = std::move(category)};
}

void CheckPage(const AuditData& data, const std::vector<XPathCheck>& checks) {
  const base::Context ctx = Lang("en");
  std::string out = Render(ctx, AuditPage(ctx, AuditAdmin(), data));
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  ExpectXPath(doc, checks);
}

TEST(AuditPageTest, FilterFormSendsEveryChangeToTheResultBlock) {
  const AuditData data{.Query = "renew", .Category = "security", .Actor = "olga", .Period = "7d",
                       .Actors = {"ada", "olga"}};
  CheckPage(data, {
      {.name = "title", .xpath = "//title", .text = "Audit log \u2013 Quorvane"},
      {.name = "heading", .xpath = "//main//div[" HAS_CLASS("mb-6") "]/h1", .text = "Audit log"},
      {.name = "subtitle", .xpath = "//main//div[" HAS_CLASS("mb-6") "]/p", .text = "Security-relevant actions, newest first."},
      {.name = "get to /audit", .xpath = "//main//form[@method='get'][@action='/audit']", .count = 1},
      {.name = "hx-get", .xpath = "//main//form", .attribute = "hx-get", .value = "/audit"},
      {.name = "hx-target", .xpath = "//main//form", .attribute = "hx-target", .value = "#audit-results"},
      {.name = "hx-select", .xpath = "//main//form", .attribute = "hx-select", .value = "#audit-results"},
      {.name = "hx-swap", .xpath = "//main//form", .attribute = "hx-swap", .value = "outerHTML"},
      {.name = "hx-push-url", .xpath = "//main//form", .attribute = "hx-push-url", .value = "true"},
      {.name = "hx-trigger", .xpath = "//main//form", .attribute = "hx-trigger",
       .value = "change, keyup changed delay:300ms from:find input[name=q]"},
      {.name = "search value", .xpath = "//form//input[@type='search'][@name='q'][@autocomplete='off']",
       .attribute = "value", .value = "renew"},
      {.name = "search label", .xpath = "//form//input[@name='q']", .attribute = "aria-label",
       .value = "Search user, action, target, details …"},
      {.name = "search icon over the field", .xpath = "//form/div[" HAS_CLASS("relative") "]/span[" HAS_CLASS("pointer-events-none") "]/svg",
       .count = 1},
      {.name = "areas in order", .xpath = "//select[@name='cat']/option[3]", .text = "Deployments",
       .attribute = "value", .value = "deployments"},
      {.name = "eight area options", .xpath = "//select[@name='cat']/option", .count = 8},
      {.name = "area selected", .xpath = "//select[@name='cat']/option[@selected]", .text = "Sign-in"},
      {.name = "one area selected", .xpath = "//select[@name='cat']/option[@selected]", .count = 1},
      {.name = "actor selected", .xpath = "//select[@name='actor']/option[@selected]", .attribute = "value", .value = "olga"},
      {.name = "period selected", .xpath = "//select[@name='period']/option[@selected]", .text = "Last 7 days"},
      {.name = "period label", .xpath = "//select[@name='period']", .attribute = "aria-label", .value = "Period"},
      {.name = "reset link", .xpath = "//form/a[@href='/audit'][" HAS_CLASS("btn-icon") "]", .attribute = "title",
       .value = "Reset filters"},
      {.name = "result block after the form", .xpath = "//form/following-sibling::div[@id='audit-results']", .count = 1},
      {.name = "no match text", .xpath = "//div[@id='audit-results']/p[" HAS_CLASS("text-center") "]",
       .text = "No entries match the filters."},
  });
}

TEST(AuditPageTest, FilterValuesOutsideTheOptionsSelectNothing) {
  const AuditData data{.Category = "elsewhere", .Actor = "mallory", .Period = "1y", .Actors = {"", "ada"}};
  CheckPage(data, {
      {.name = "no area marked", .xpath = "//select[@name='cat']/option[@selected]", .count = 0},
      {.name = "no user marked", .xpath = "//select[@name='actor']/option[@selected]", .count = 0},
      {.name = "no period marked", .xpath = "//select[@name='period']/option[@selected]", .count = 0},
      {.name = "all users first", .xpath = "//select[@name='actor']/option[1]", .text = "All users",
       .attribute = "value", .value = ""},
      {.name = "no blank user besides all", .xpath = "//select[@name='actor']/option[@value='']", .count = 1},
      {.name = "then the named one", .xpath = "//select[@name='actor']/option[2]", .text = "ada"},
      {.name = "filtered: no match", .xpath = "//div[@id='audit-results']/p[2]", .text = "No entries match the filters."},
  });
}

TEST(AuditPageTest, ResultBlockShowsCountsAndRows) {
  AuditData limited;
  limited.Limited = true;
  for (int i = 0; i < 500; i++) limited.Rows.push_back(Row("ada", "system", "config_save"));

  AuditRow linked = Row("olga", "domains", "certificate_create");
  linked.Target = "c-17";
  linked.TargetLabel = "www.example.org";
  linked.TargetURL = "/certificates/c-17";
  linked.Detail = "created";
  AuditRow bare_target = Row("system", "deployments", "deploy_result");
  bare_target.Target = "gone-id-42";
  AuditRow no_target = Row("ada", "security", "login_failed");
  AuditRow unlabelled = Row("ada", "agents", "agent.thing_done");
  AuditRow markup = Row("<b>eve</b>", "credentials", "credential_update");
  const AuditData rows{.Rows = {linked, bare_target, no_target, unlabelled, markup}};

  const struct {
    std::string_view name;
    AuditData data;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "empty log",
       .data = {},
       .checks = {
           {.name = "count 0", .xpath = "//div[@id='audit-results']/p[1]", .text = "0 entries"},
           {.name = "empty text", .xpath = "//div[@id='audit-results']/p[2][@class='text-sm text-slate-400']",
            .text = "No audit entries yet."},
           {.name = "no table", .xpath = "//div[@id='audit-results']//table", .count = 0},
       }},
      {.name = "one entry in the singular",
       .data = {.Rows = {no_target}},
       .checks = {{.name = "count 1", .xpath = "//div[@id='audit-results']/p[1]", .text = "1 entry"}}},
      {.name = "limited",
       .data = limited,
       .checks = {
           {.name = "count with note", .xpath = "//div[@id='audit-results']/p[1]",
            .text = "500 entries (the newest; filters narrow it down)"},
           {.name = "500 rows", .xpath = "//div[@id='audit-results']//tbody/tr", .count = 500},
       }},
      {.name = "rows",
       .data = rows,
       .checks = {
           {.name = "count", .xpath = "//div[@id='audit-results']/p[1]", .text = "5 entries"},
           {.name = "five heads", .xpath = "//div[@id='audit-results']//thead//th", .count = 5},
           {.name = "detail head", .xpath = "//div[@id='audit-results']//thead//th[5]", .text = "Detail"},
           {.name = "time local", .xpath = "//tbody/tr[1]/td[1]", .text = "2026-03-01 13:00"},
           {.name = "actor", .xpath = "//tbody/tr[1]/td[2]", .text = "olga"},
           {.name = "domains badge", .xpath = "//tbody/tr[1]/td[3]//span[" HAS_CLASS("audit-badge") "]", .text = "Domains",
            .attribute = "class", .value = "audit-badge bg-accent/10 text-accent"},
           {.name = "action label with stored action as title", .xpath = "//tbody/tr[1]/td[3]//span[@title]",
            .text = "Domain created", .attribute = "title", .value = "certificate_create"},
           {.name = "target link", .xpath = "//tbody/tr[1]/td[4]/a[@href='/certificates/c-17']", .text = "www.example.org",
            .attribute = "title", .value = "c-17"},
           {.name = "detail", .xpath = "//tbody/tr[1]/td[5]", .text = "created"},
           {.name = "target without link in monospace", .xpath = "//tbody/tr[2]/td[4]/span[" HAS_CLASS("font-mono") "]",
            .text = "gone-id-42"},
           {.name = "deployments badge", .xpath = "//tbody/tr[2]//span[" HAS_CLASS("audit-badge") "]",
            .attribute = "class", .value = "audit-badge bg-ok-bg text-ok"},
           {.name = "em dash without target", .xpath = "//tbody/tr[3]/td[4]/span[@class='text-slate-500']", .text = "\u2014"},
           {.name = "failed is red in any area", .xpath = "//tbody/tr[3]//span[" HAS_CLASS("audit-badge") "]",
            .attribute = "class", .value = "audit-badge bg-crit-bg text-crit"},
           {.name = "unlabelled action in words", .xpath = "//tbody/tr[4]/td[3]//span[@title='agent.thing_done']",
            .text = "agent thing done"},
           {.name = "other area muted", .xpath = "//tbody/tr[4]//span[" HAS_CLASS("audit-badge") "]",
            .attribute = "class", .value = "audit-badge audit-badge-muted"},
           {.name = "markup in actor stays text", .xpath = "//tbody/tr[5]/td[2]", .text = "<b>eve</b>"},
           {.name = "no element from the actor", .xpath = "//tbody//b", .count = 0},
           {.name = "detail wraps", .xpath = "//tbody/tr[5]/td[5][" HAS_CLASS("max-w-md") "][" HAS_CLASS("break-words") "]",
            .count = 1},
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CheckPage(c.data, c.checks);
  }
}

TEST(AuditPageTest, LongMarkupDetailIsWrittenWhole) {
  AuditRow row = Row("ada", "system", "config_save");
  row.Detail = "<img src=x onerror=alert(1)>" + std::string(10 * 1024, 'y');
  const base::Context ctx = Lang("en");
  std::string out = Render(ctx, AuditPage(ctx, AuditAdmin(), AuditData{.Rows = {row}}));
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  EXPECT_EQ(html::XPathString(doc, "//tbody/tr[1]/td[5]"), row.Detail);
  EXPECT_EQ(html::XPathCount(doc, "//tbody//img"), 0u);
}

}  // namespace
}  // namespace quorvane::web::views
