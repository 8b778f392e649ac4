#include "web/views/dashboard.h"

#include <gtest/gtest.h>

#include <chrono>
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
using std::chrono::hours;
using testing::At;
using testing::Lang;
using testing::Render;

const base::Time kNow = At("2026-03-01T12:00:00Z");

User DashboardViewer() { return User{.Username = "vera", .Role = "viewer", .CSRF = "tok-1"}; }

struct Seg {
  std::string key;
  std::int64_t count;
  std::string color;
  std::string width;
  bool operator==(const Seg&) const = default;
};

TEST(HealthSegmentsTest, KeepsNonEmptySharesInOrder) {
  const struct {
    std::string_view name;
    DashboardData data;
    std::vector<Seg> want;
  } kCases[] = {
      {.name = "no certificates", .data = {}, .want = {}},
      {.name = "three active one error",
       .data = {.Total = 4, .Active = 3, .Errored = 1},
       .want = {{"active", 3, "bg-ok", "75%"}, {"error", 1, "bg-crit", "25%"}}},
      {.name = "all pending", .data = {.Total = 3}, .want = {{"pending", 3, "bg-slate-500", "100%"}}},
      {.name = "thirds",
       .data = {.Total = 3, .Active = 1, .Errored = 2},
       .want = {{"active", 1, "bg-ok", "33.33%"}, {"error", 2, "bg-crit", "66.67%"}}},
      {.name = "an eighth",
       .data = {.Total = 8, .Active = 1},
       .want = {{"active", 1, "bg-ok", "12.5%"}, {"pending", 7, "bg-slate-500", "87.5%"}}},
      {.name = "one in a thousand",
       .data = {.Total = 1000, .Errored = 1},
       .want = {{"pending", 999, "bg-slate-500", "99.9%"}, {"error", 1, "bg-crit", "0.1%"}}},
      {.name = "more active and errored than total leaves no pending",
       .data = {.Total = 2, .Active = 2, .Errored = 1},
       .want = {{"active", 2, "bg-ok", "100%"}, {"error", 1, "bg-crit", "50%"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Seg> got;
    for (const MeterSegment& s : HealthSegments(c.data)) got.push_back({s.Key, s.Count, s.ColorClass, s.Width});
    EXPECT_EQ(got, c.want);
  }
}

TaskRow Deployed(std::string id) {
  return TaskRow{.ID = std::move(id), .Type = "file", .LastDeployAt = kNow - hours(2), .Label = "File", .Logo = "file"};
}

DashboardData Full() {
  TaskRow failed = Deployed("t2");
  failed.LastDeployError = "connection refused";
  return DashboardData{
      .Total = 4,
      .Active = 3,
      .Expiring = 2,
      .Errored = 1,
      .Recent = {CertRow{.ID = "c1", .CommonName = "www.example.org", .Status = "active", .Challenge = "http-01",
                         .NotAfter = kNow + hours(24 * 60)}},
      .AgentsOnline = 3,
      .AgentsTotal = 5,
      .Deployments = {{.CertID = "c2", .Domain = "b.example.org", .Task = failed},
                      {.CertID = "c1", .Domain = "www.example.org", .Task = Deployed("t1")}}};
}

#define HAS_CLASS(c) "contains(concat(' ', normalize-space(@class), ' '), ' " c " ')"

TEST(DashboardPageTest, ShowsFiguresMeterRecentAndDeployments) {
  DashboardData five_online = Full();
  five_online.AgentsOnline = 5;
  DashboardData none_online = Full();
  none_online.AgentsOnline = 0;
  DashboardData pending_only{.Total = 3};
  const struct {
    std::string_view name;
    DashboardData data;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "empty",
       .data = {},
       .checks = {
           {.name = "title", .xpath = "//main//div[" HAS_CLASS("page-head") "]/h1", .text = "Dashboard"},
           {.name = "new link", .xpath = "//main//a[@href='/certificates/new'][@hx-boost='false'][" HAS_CLASS("btn-primary") "]",
            .count = 1},
           {.name = "four-column grid", .xpath = "//main//div[" HAS_CLASS("kpi-grid") "][not(" HAS_CLASS("kpi-grid-5") ")]",
            .count = 1},
           {.name = "four tiles", .xpath = "//main//div[" HAS_CLASS("stat-tile") "]", .count = 4},
           {.name = "tiles show 0", .xpath = "//main//div[" HAS_CLASS("kpi-value") "][.='0']", .count = 4},
           {.name = "no meter", .xpath = "//main//div[" HAS_CLASS("meter") "]", .count = 0},
           {.name = "empty text", .xpath = "//main//p", .text = "No domains yet. Create your first one."},
           {.name = "no deployments", .xpath = "//main//h2[.='Deployments']", .count = 0},
       }},
      {.name = "three of five agents online with meter and deployments",
       .data = Full(),
       .checks = {
           {.name = "five-column grid", .xpath = "//main//div[" HAS_CLASS("kpi-grid") "][" HAS_CLASS("kpi-grid-5") "]", .count = 1},
           {.name = "five tiles", .xpath = "//main//div[" HAS_CLASS("stat-tile") "]", .count = 5},
           {.name = "total tile", .xpath = "//main//div[" HAS_CLASS("stat-tile") "][1]//div[" HAS_CLASS("kpi-value") "]",
            .text = "4", .attribute = "class", .value = "mt-2 kpi-value text-white"},
           {.name = "errors tile", .xpath = "//main//div[" HAS_CLASS("stat-tile") "][div/div[.='Errors']]//div[" HAS_CLASS("kpi-value") "]",
            .text = "1", .attribute = "class", .value = "mt-2 kpi-value text-crit"},
           {.name = "online in warn", .xpath = "//main//span[" HAS_CLASS("kpi-value") "]", .text = "3",
            .attribute = "class", .value = "kpi-value text-warn"},
           {.name = "online suffix", .xpath = "//main//span[" HAS_CLASS("kpi-value") "]/following-sibling::span",
            .text = "/ 5 online"},
           {.name = "active segment", .xpath = "//main//div[" HAS_CLASS("meter-seg") "][" HAS_CLASS("bg-ok") "]",
            .text = "3", .attribute = "style", .value = "width:75%"},
           {.name = "error segment", .xpath = "//main//div[" HAS_CLASS("meter-seg") "][" HAS_CLASS("bg-crit") "]",
            .text = "1", .attribute = "style", .value = "width:25%"},
           {.name = "segment title", .xpath = "//main//div[" HAS_CLASS("meter-seg") "][" HAS_CLASS("bg-crit") "]",
            .attribute = "title", .value = "Error"},
           {.name = "no pending segment", .xpath = "//main//div[" HAS_CLASS("meter-seg") "][" HAS_CLASS("bg-slate-500") "]",
            .count = 0},
           {.name = "pending legend with 0", .xpath = "//main//span[span[" HAS_CLASS("bg-slate-500") "]]",
            .text = " Pending (0)"},
           {.name = "expiring note", .xpath = "//main//div[div[.='Certificate health']]//span[" HAS_CLASS("text-warn") "]",
            .text = "2 expiring within 30 days"},
           {.name = "recent table", .xpath = "//main//div[h2[.='Recent domains']]//table[contains(., 'www.example.org')]",
            .count = 1},
           {.name = "no empty text", .xpath = "//main//p[.='No domains yet. Create your first one.']", .count = 0},
           {.name = "deployments scroll", .xpath = "//main//div[h2[.='Deployments']]/div[" HAS_CLASS("overflow-x-auto") "]/table",
            .count = 1},
           {.name = "deployment heads",
            .xpath = "//main//div[h2[.='Deployments']]//thead//th[2]", .text = "Deployment"},
           {.name = "deployment rows", .xpath = "//main//div[h2[.='Deployments']]//tbody/tr", .count = 2},
           {.name = "first deployment link", .xpath = "//main//div[h2[.='Deployments']]//tbody/tr[1]/td[1]/a",
            .text = "b.example.org", .attribute = "href", .value = "/certificates/c2"},
       }},
      {.name = "all agents online",
       .data = five_online,
       .checks = {
           {.name = "online in ok", .xpath = "//main//span[" HAS_CLASS("kpi-value") "]", .text = "5",
            .attribute = "class", .value = "kpi-value text-ok"},
           {.name = "five-column grid", .xpath = "//main//div[" HAS_CLASS("kpi-grid-5") "]", .count = 1},
       }},
      {.name = "no agent online",
       .data = none_online,
       .checks = {
           {.name = "0 in crit", .xpath = "//main//span[" HAS_CLASS("kpi-value") "]", .text = "0",
            .attribute = "class", .value = "kpi-value text-crit"},
           {.name = "five-column grid", .xpath = "//main//div[" HAS_CLASS("kpi-grid-5") "]", .count = 1},
       }},
      {.name = "only pending certificates",
       .data = pending_only,
       .checks = {
           {.name = "one segment", .xpath = "//main//div[" HAS_CLASS("meter-seg") "]", .count = 1},
           {.name = "pending full width", .xpath = "//main//div[" HAS_CLASS("meter-seg") "]", .text = "3",
            .attribute = "style", .value = "width:100%"},
           {.name = "no expiring note", .xpath = "//main//span[contains(., 'expiring')]", .count = 0},
           {.name = "no agent tile", .xpath = "//main//div[.='Agents']", .count = 0},
       }},
  };
  base::FakeClock clock(kNow);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx = Lang("en");
    std::string out = Render(ctx, DashboardPage(ctx, clock, c.data, DashboardViewer()));
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(out, doc));
    ExpectXPath(doc, c.checks);
  }
}

// The note agrees with its count in both languages: German has a verb for one.
TEST(DashboardPageTest, ExpiringNoteCountsInBothLanguages) {
  const struct {
    std::string_view lang;
    std::int64_t expiring;
    std::string_view want;
  } kCases[] = {
      {"en", 1, "1 expiring within 30 days"},
      {"en", 2, "2 expiring within 30 days"},
      {"de", 1, "1 l\u00e4uft innerhalb von 30 Tagen ab"},
      {"de", 2, "2 laufen innerhalb von 30 Tagen ab"},
  };
  base::FakeClock clock(kNow);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.expiring));
    DashboardData data = Full();
    data.Expiring = c.expiring;
    const base::Context ctx = Lang(c.lang);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(ctx, DashboardPage(ctx, clock, data, DashboardViewer())), doc));
    const XPathCheck checks[] = {
        {.name = "note", .xpath = "//main//span[" HAS_CLASS("ml-auto") "][" HAS_CLASS("text-warn") "]", .text = c.want}};
    ExpectXPath(doc, checks);
  }
}

}  // namespace
}  // namespace quorvane::web::views
