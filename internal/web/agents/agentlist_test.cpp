#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/agents/agentapps_internal.h"
#include "web/agents/agentlist_internal.h"
#include "web/agents/found_cache_internal.h"

namespace quorvane::web {
namespace {

using views::AgentFilter;
using views::AgentRow;
using views::AgentService;

AgentRow Agent(std::int64_t number, std::string status, std::string version = "1.0.0") {
  return AgentRow{.ID = "id" + std::to_string(number),
                  .Number = number,
                  .Hostname = "host" + std::to_string(number),
                  .Status = std::move(status),
                  .Version = std::move(version),
                  .ServerVersion = "1.0.0"};
}

std::string Numbers(const std::vector<AgentRow>& rows) {
  std::string out;
  for (const AgentRow& r : rows) out += (out.empty() ? "" : ",") + std::to_string(r.Number);
  return out;
}

TEST(AgentServicesTest, ChipsByKind) {
  discover::App nginx{.Kind = "nginx", .Name = "a"};
  discover::App nginxHidden{.Kind = "nginx", .Name = "hidden"};
  discover::App apache{.Kind = "apache", .Name = "b"};
  discover::App port{.Kind = "tlsport"};
  discover::App none{.Kind = ""};
  discover::App custom{.Kind = "zz-custom"};
  const std::set<std::string> hidden = {appKey(nginxHidden)};

  auto chips = [&](std::vector<discover::App> apps) {
    return agentServices(digestReport(discover::Report{.Apps = std::move(apps)}).Apps, hidden);
  };
  std::vector<AgentService> got = chips({nginxHidden, port, none, custom, apache, nginx});
  ASSERT_EQ(got.size(), 3u) << "hidden once, found again visible: still a chip";
  // Sorted by lower-case label; an unknown kind is its own label.
  EXPECT_EQ(got[0].Kind, "apache");
  EXPECT_EQ(got[0].Label, discover::Label("apache"));
  EXPECT_EQ(got[1].Kind, "nginx");
  EXPECT_EQ(got[2].Label, "zz-custom");

  EXPECT_TRUE(chips({nginxHidden}).empty());
}

TEST(AgentMatchesTest, Criteria) {
  AgentRow outdatedOnline = Agent(1, "online", "");
  AgentRow current = Agent(2, "online");
  AgentRow offline = Agent(3, "offline");
  AgentRow outdatedOffline = Agent(4, "offline", "0.9");
  AgentRow ownVersion = Agent(5, "online", "7.7");
  ownVersion.Capabilities = {"certified-app"};
  AgentRow windows = Agent(7, "online");
  windows.Platform = "windows-amd64";
  windows.Services = {{"iis", "IIS"}};
  AgentRow named = Agent(8, "online", "2.0-windows");
  named.OSName = "Debian";
  named.Services = {{"nginx", "NGINX web server"}, {"haproxy", "HAProxy"}};
  named.Addresses = {"10.0.0.8"};

  const struct {
    std::string_view name;
    AgentFilter filter;
    std::string leave_out;
    std::vector<const AgentRow*> pass;
    std::vector<const AgentRow*> fail;
  } kCases[] = {
      {"online shows outdated online", {.Status = "online"}, "", {&outdatedOnline, &current, &ownVersion}, {&offline}},
      {"update online or offline", {.Status = "update"}, "", {&outdatedOnline, &outdatedOffline},
       {&current, &ownVersion}},
      {"offline", {.Status = "offline"}, "", {&offline, &outdatedOffline}, {&current, &outdatedOnline}},
      {"status left out", {.Status = "offline"}, "status", {&current}, {}},
      {"os", {.OS = "windows"}, "", {&windows}, {&named, &current}},
      {"os left out", {.OS = "windows"}, "os", {&named}, {}},
      {"either service", {.Services = {"iis", "haproxy"}}, "", {&windows, &named}, {&current}},
      {"svc left out", {.Services = {"x"}}, "svc", {&current}, {}},
      {"code a007", {.Q = "a007"}, "", {&windows}, {&named}},
      {"search never left out", {.Q = "a007", .Status = "online"}, "status", {&windows}, {&current}},
      {"search os label family", {.Q = "WINDOWS"}, "", {&windows, &named}, {&current}},
      {"search service label", {.Q = "nginx web"}, "", {&named}, {&windows}},
      {"search service kind", {.Q = "haproxy"}, "", {&named}, {}},
      {"search address", {.Q = "10.0.0"}, "", {&named}, {&windows}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const AgentRow* r : c.pass) EXPECT_TRUE(agentMatches(*r, c.filter, c.leave_out)) << r->Number;
    for (const AgentRow* r : c.fail) EXPECT_FALSE(agentMatches(*r, c.filter, c.leave_out)) << r->Number;
  }
}

TEST(AgentListViewTest, CountsAndFacets) {
  AgentRow a = Agent(1, "online");
  a.Platform = "linux-amd64";
  a.Services = {{"nginx", "nginx"}};
  AgentRow b = Agent(2, "offline", "0.1");
  b.Platform = "windows-amd64";
  b.Services = {{"iis", "IIS"}, {"nginx", "nginx"}};
  AgentRow c = Agent(3, "online", "0.1");
  c.Services = {{"apache", "Apache"}};

  AgentListResult all = agentListView({a, b, c}, {});
  EXPECT_EQ(all.View.Total, 3);
  EXPECT_EQ(all.View.Status, (std::map<std::string, std::int64_t>{{"", 3}, {"online", 2}, {"offline", 1}, {"update", 2}}));
  EXPECT_EQ(all.View.OS, (std::map<std::string, std::int64_t>{{"", 3}, {"linux", 1}, {"windows", 1}}));
  ASSERT_EQ(all.View.Services.size(), 3u);
  EXPECT_EQ(all.View.Services[0].Value, "nginx");
  EXPECT_EQ(all.View.Services[0].Count, 2);
  EXPECT_EQ(all.View.Services[1].Value, "apache") << "equal counts by lower-case label";
  EXPECT_EQ(all.View.Services[2].Value, "iis");

  // Filtering by offline keeps the status counts; OS and services shrink.
  AgentListResult off = agentListView({a, b, c}, {.Status = "offline"});
  EXPECT_EQ(Numbers(off.Rows), "2");
  EXPECT_EQ(off.View.Status, all.View.Status);
  EXPECT_EQ(off.View.OS, (std::map<std::string, std::int64_t>{{"", 1}, {"windows", 1}}));
  ASSERT_EQ(off.View.Services.size(), 3u) << "every kind found keeps a facet";
  EXPECT_EQ(off.View.Services[2].Value, "apache");
  EXPECT_EQ(off.View.Services[2].Count, 0);

  // A chosen service nobody reports stays visible with 0 and an empty list.
  AgentListResult none = agentListView({a, b, c}, {.Services = {"tomcat"}});
  EXPECT_TRUE(none.Rows.empty());
  auto it = std::find_if(none.View.Services.begin(), none.View.Services.end(),
                         [](const views::AgentFacet& f) { return f.Value == "tomcat"; });
  ASSERT_NE(it, none.View.Services.end());
  EXPECT_EQ(it->Count, 0);
  EXPECT_EQ(it->Label, discover::Label("tomcat"));
}

TEST(AgentListViewTest, Sort) {
  AgentRow a = Agent(1, "online");
  a.Deployments = 5;
  AgentRow b = Agent(2, "online");
  b.Deployments = 9;
  b.DeployFailed = 1;
  AgentRow c = Agent(3, "online");
  c.Deployments = 5;
  AgentRow d = Agent(4, "online");
  d.Deployments = 9;
  d.DeployFailed = 1;
  AgentRow e = Agent(5, "offline");
  e.Name = "alpha";
  const std::vector<AgentRow> rows = {c, e, a, d, b};
  const struct {
    std::string sort;
    std::string want;
  } kCases[] = {
      {"", "1,2,3,4,5"},
      {"-number", "5,4,3,2,1"},
      {"-deployments", "2,4,1,3,5"},
      {"deployments", "5,1,3,2,4"},
      {"host", "5,1,2,3,4"},
      {"-status", "1,2,3,4,5"},
      {"status", "5,1,2,3,4"},
      {"bogus", "1,2,3,4,5"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.sort);
    views::AgentQuery q;
    q["sort"] = {tc.sort};
    EXPECT_EQ(Numbers(agentListView(rows, views::ParseAgentFilter(q)).Rows), tc.want);
  }
}

TEST(CompareVersionsTest, Order) {
  EXPECT_EQ(versionParts("v1.0.15.195+c74531c"), (std::vector<unsigned long long>{1, 0, 15, 195}));
  EXPECT_EQ(versionParts(" 2.1.x "), (std::vector<unsigned long long>{2, 1}));
  EXPECT_EQ(versionParts("3.4-rc1"), (std::vector<unsigned long long>{3, 4}));
  EXPECT_EQ(versionParts("1..2"), (std::vector<unsigned long long>{1}));
  EXPECT_TRUE(versionParts("").empty());
  EXPECT_TRUE(versionParts("dev").empty());
  EXPECT_EQ(versionParts("99999999999999999999999.1"), std::vector<unsigned long long>{});
  const struct {
    std::string a, b;
    int want;
  } kCases[] = {
      {"v1.9.3", "v1.10.0", -1}, {"1.2", "1.2.0", -1}, {"1.2.0", "v1.2.0", -1},
      {"2.0", "1.99", 1},        {"", "dev", -1},      {"1.0.0", "1.0.0", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want);
  }
}

}  // namespace
}  // namespace quorvane::web
