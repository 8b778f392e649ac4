#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/agents.h"
#include "web/views/agents_internal.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::XPathCheck;
using html::XPathCount;
using testing::At;
using testing::Lang;
using testing::Render;

const std::string kID = "0123456789abcdef0123456789abcdef";

using testing::As;

AgentRow Plain() {
  return AgentRow{.ID = kID,
                  .Number = 7,
                  .Hostname = "web1",
                  .Status = "online",
                  .LastSeen = At("2026-03-01T12:00:00Z"),
                  .Version = "v1.0.15.195+c74531c",
                  .Platform = "linux-amd64",
                  .ServerVersion = "v1.0.15.195+c74531c"};
}

AgentsPageData Listing(std::vector<AgentRow> rows, AgentFilter filter = {}) {
  AgentsPageData d;
  d.List.Total = static_cast<std::int64_t>(rows.size());
  d.List.Filter = std::move(filter);
  d.Rows = std::move(rows);
  return d;
}

// The page's main element rendered for role.
pugi::xml_node Main(pugi::xml_document& doc, const AgentsPageData& data, std::string role = "admin",
                    std::string_view lang = "en") {
  auto ctx = Lang(lang);
  return testing::RenderMain(ctx, AgentsPage(ctx, As(std::move(role)), data), doc);
}

// A fragment written by one component, parsed.
template <class F>
pugi::xml_node Fragment(pugi::xml_document& doc, F write) {
  auto ctx = Lang("en");
  std::string out = Render(ctx, [&](html::Writer& w) {
    w.Element("div", {{"id", "root"}}, [&] { write(ctx, w); });
  });
  EXPECT_TRUE(html::ParsePageForTest(out, doc));
  return doc.child("div");
}

TEST(AgentsPageTest, RolesSeeTheirColumnsAndControls) {
  AgentsPageData data = Listing({Plain()});
  data.Enroll.Transport = "refused";
  const struct {
    std::string role;
    std::size_t heads, rename, actions, notice;
  } kRoles[] = {
      {.role = "viewer", .heads = 7, .rename = 0, .actions = 0, .notice = 0},
      {.role = "operator", .heads = 7, .rename = 0, .actions = 0, .notice = 0},
      {.role = "admin", .heads = 8, .rename = 1, .actions = 1, .notice = 1},
  };
  for (const auto& r : kRoles) {
    SCOPED_TRACE(r.role);
    pugi::xml_document doc;
    auto main = Main(doc, data, r.role);
    const XPathCheck checks[] = {
        {.name = "heads", .xpath = "//table/thead/tr/th", .count = r.heads},
        {.name = "actions head", .xpath = "//thead//th[.='Actions']", .count = r.actions},
        {.name = "rename button", .xpath = "//td//button[@data-rename][@title='Rename'][@aria-label='Rename']", .count = r.rename},
        {.name = "rename form", .xpath = "//form[@data-name-edit][contains(@class,'hidden')]", .count = r.rename},
        {.name = "actions cell", .xpath = "//tbody/tr/td[8]//form[contains(@action,'/delete')]", .count = r.actions},
        {.name = "transport notice below the list",
         .xpath = "div[contains(@class,'card')]/following-sibling::div//p[contains(.,'agent port is off')]",
         .count = r.notice},
        {.name = "cells per row", .xpath = "//tbody/tr/td", .count = r.heads},
    };
    ExpectXPath(main, checks);
  }
}

TEST(AgentsPageTest, EmptyAndFilteredOut) {
  pugi::xml_document none;
  auto empty = Main(none, Listing({}));
  const XPathCheck kEmpty[] = {
      {.name = "only the empty text", .xpath = "div[@class='card p-5']/*", .count = 1},
      {.name = "empty text", .xpath = "div[@class='card p-5']/p", .text = "No agents yet. Install an agent and configure it with the enrollment token; it will connect automatically."},
      {.name = "no bar", .xpath = "//form[@role='search']", .count = 0},
      {.name = "no table", .xpath = "//table", .count = 0},
      {.name = "admin part below", .xpath = "div[@class='card p-5']/following-sibling::div[@class='mt-6']", .count = 1},
      {.name = "title", .xpath = "/html/head/title[contains(.,'Agents')]", .count = 1},
  };
  ExpectXPath(empty, kEmpty);

  AgentsPageData filtered = Listing({}, AgentFilter{.Status = "offline"});
  filtered.List.Total = 3;
  pugi::xml_document doc;
  auto main = Main(doc, filtered);
  const XPathCheck kFiltered[] = {
      {.name = "bar", .xpath = "//form[@role='search']", .count = 1},
      {.name = "none text", .xpath = "//div[@class='card p-5']/p", .text = "No agent matches these filters."},
      {.name = "no table", .xpath = "//table", .count = 0},
      {.name = "count row", .xpath = "//div[contains(@class,'border-t')]/span", .text = "0 of 3 agents"},
  };
  ExpectXPath(main, kFiltered);

  // The noun follows the total, not the number shown.
  filtered.List.Total = 1;
  pugi::xml_document one_doc;
  auto one = Main(one_doc, filtered);
  const XPathCheck kOfOne[] = {
      {.name = "count row of one", .xpath = "//div[contains(@class,'border-t')]/span", .text = "0 of 1 agent"},
  };
  ExpectXPath(one, kOfOne);
}

TEST(AgentsPageTest, RowCells) {
  AgentRow bare{.ID = kID, .Status = "offline", .RemoteAddr = "127.0.0.1"};
  AgentRow fqdn_only{.ID = kID, .FQDN = "web1.example.test", .Status = "online"};
  AgentRow named = Plain();
  named.Name = "Front <door>";
  named.OSName = "Debian GNU/Linux 12 (bookworm)";
  named.Addresses = {"192.0.2.7", "10.0.0.7"};
  named.Deployments = 3;
  named.DeployFailed = 2;
  named.OnServer = true;
  AgentRow certified = Plain();
  certified.Capabilities = {"certified-app"};
  AgentRow glimmerant = Plain();
  glimmerant.Capabilities = {"glimmerant"};
  AgentRow removing = Plain();
  removing.RemovePending = true;

  const struct {
    std::string_view name;
    AgentRow row;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {"nothing known",
       bare,
       {{.name = "ID as link text", .xpath = "//td[2]//a[@href=$href]", .vars = {{"href", "/agents/" + kID}}, .text = kID},
        {.name = "empty title", .xpath = "//td[2]//a", .attribute = "title", .value = ""},
        {.name = "no address line from loopback", .xpath = "//td[2]/div[@title]", .count = 0},
        {.name = "system dash", .xpath = "//td[3]/span[@class='text-slate-500']", .text = "\u2013"},
        {.name = "no logo", .xpath = "//td[3]//img", .count = 0},
        {.name = "services dash", .xpath = "//td[4]/span[@class='text-slate-500']", .text = "\u2013"},
        {.name = "jobs zero", .xpath = "//td[5]/span", .count = 1},
        {.name = "jobs zero text", .xpath = "//td[5]/span", .text = "0"},
        {.name = "no version line", .xpath = "//td[6]/div", .count = 0},
        {.name = "offline badge", .xpath = "//td[6]/span[@class='badge bg-crit-bg text-crit ring-crit/25']", .text = "offline"},
        {.name = "never seen", .xpath = "//td[7]", .text = "never"},
        {.name = "no number", .xpath = "//td[1]", .text = ""},
        {.name = "rename placeholder empty", .xpath = "//input[@name='name']", .attribute = "placeholder", .value = ""}}},
      {"only a fully qualified name",
       fqdn_only,
       {{.name = "ID as link text", .xpath = "//td[2]//a", .text = kID},
        {.name = "upper-case title", .xpath = "//td[2]//a", .attribute = "title", .value = "WEB1.EXAMPLE.TEST"}}},
      {"named Debian agent on the server",
       named,
       {{.name = "given name", .xpath = "//td[2]//a", .text = "Front <door>"},
        {.name = "host as title", .xpath = "//td[2]//a", .attribute = "title", .value = "WEB1"},
        {.name = "field holds the name", .xpath = "//input[@name='name']", .attribute = "value", .value = "Front <door>"},
        {.name = "host as placeholder", .xpath = "//input[@name='name']", .attribute = "placeholder", .value = "web1"},
        {.name = "rename form", .xpath = "//form[@data-name-edit][@method='post'][@action=$a]",
         .vars = {{"a", "/agents/" + kID + "/name"}}, .count = 1},
        {.name = "back to the list", .xpath = "//form[@data-name-edit]/input[@name='back']", .attribute = "value", .value = "/agents"},
        {.name = "csrf", .xpath = "//form[@data-name-edit]/input[@name='csrf_token']", .attribute = "value", .value = "tok-1"},
        {.name = "maxlength", .xpath = "//input[@name='name']", .attribute = "maxlength", .value = "64"},
        {.name = "server badge", .xpath = "//div[@data-name-view]/span[@class='badge']", .text = "this server"},
        {.name = "address line", .xpath = "//td[2]/div[@title='192.0.2.7, 10.0.0.7']", .text = "192.0.2.7"},
        {.name = "debian logo", .xpath = "//td[3]//span[contains(@class,'logo-chip')]/img", .attribute = "src", .value = "/logo/os-debian"},
        {.name = "system name", .xpath = "//td[3]//span[not(@class)]", .text = "Debian GNU/Linux 12 (bookworm)"},
        {.name = "failed jobs", .xpath = "//td[5]/span[contains(@class,'text-crit')]", .text = "2 failed"},
        {.name = "version display", .xpath = "//td[6]/div[@title='Version']", .text = "v1.0.15-c74531c"},
        {.name = "online badge", .xpath = "//td[6]/span", .text = "online"},
        {.name = "code", .xpath = "//td[1]", .text = "A007"},
        {.name = "seen", .xpath = "//td[7]", .text = "2026-03-01 13:00"}}},
      {"certified application without a name",
       certified,
       {{.name = "badge", .xpath = "//div[@data-name-view]/span[@class='badge']", .text = "Certified application"},
        {.name = "badge title", .xpath = "//div[@data-name-view]/span[@class='badge']", .attribute = "title",
         .value = "Certified application"}}},
      {"glimmerant without a name",
       glimmerant,
       {{.name = "badge", .xpath = "//div[@data-name-view]/span[@class='badge']", .text = "Glimmerant"},
        {.name = "empty title", .xpath = "//div[@data-name-view]/span[@class='badge']", .attribute = "title", .value = ""}}},
      {"removal requested while online",
       removing,
       {{.name = "removing badge", .xpath = "//td[6]/span[contains(@class,'bg-warn-bg')]", .text = "Removing"},
        {.name = "spinner", .xpath = "//td[6]/span/*[local-name()='svg'][contains(@class,'animate-spin')]", .count = 1},
        {.name = "no status badge", .xpath = "//td[6]/span[contains(@class,'ring-ok/25')]", .count = 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto main = Main(doc, Listing({c.row}));
    auto row = main.select_node("//tbody/tr").node();
    ASSERT_TRUE(row);
    ExpectXPath(row, c.checks);
  }
}

TEST(AgentsPageTest, Notice) {
  const struct {
    std::string_view name;
    bool error;
    const char* xpath;
  } kCases[] = {
      {"information", false, "div[contains(@class,'bg-accent/10')][not(@role)][.='Done.']"},
      {"failure", true, "div[contains(@class,'bg-crit-bg')][@role='alert'][.='Done.']"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentsPageData data = Listing({Plain()});
    data.Flash = "Done.";
    data.FlashError = c.error;
    pugi::xml_document doc;
    EXPECT_EQ(XPathCount(Main(doc, data), c.xpath), 1u);
  }
  pugi::xml_document doc;
  EXPECT_EQ(XPathCount(Main(doc, Listing({Plain()})), "div[contains(@class,'rounded-lg border')]"), 0u);
}

TEST(AgentFilterBarTest, Controls) {
  AgentListView two{.Filter = {.Q = "web \"<x>", .OS = "linux", .Services = {"nginx", "gone"}, .Sort = "seen", .Desc = true},
                    .Total = 5,
                    .Status = {{"", 4}, {"online", 3}, {"offline", 1}},
                    .OS = {{"", 5}, {"linux", 4}},
                    .Services = {{"nginx", "nginx", 2}, {"rdp", "rdp", 1}, {"gone", "gone", 0}}};
  AgentListView sorted{.Filter = {.Sort = "host"}, .Total = 2, .Status = {{"", 2}}};
  const struct {
    std::string_view name;
    AgentListView list;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {"two services chosen",
       two,
       {{.name = "search value escaped", .xpath = "//input[@name='q']", .attribute = "value", .value = "web \"<x>"},
        {.name = "hidden fields in order", .xpath = "//form[@role='search']/input[@type='hidden']", .count = 4},
        {.name = "first hidden os", .xpath = "//form[@role='search']/input[@type='hidden'][1]", .attribute = "name", .value = "os"},
        {.name = "last hidden sort", .xpath = "//form[@role='search']/input[@type='hidden'][4]", .attribute = "value", .value = "-seen"},
        {.name = "no q among hidden", .xpath = "//input[@type='hidden'][@name='q']", .count = 0},
        {.name = "fold open", .xpath = "//details[@class='group'][@open]", .count = 1},
        {.name = "badge 2", .xpath = "//summary/span", .text = "2"},
        {.name = "pressed chips", .xpath = "//details//a[@aria-pressed='true']", .count = 2},
        {.name = "zero-count chip pressed", .xpath = "//details//a[@aria-pressed='true'][span='0']", .count = 1},
        {.name = "rdp label from the catalogue", .xpath = "//details//a[@aria-pressed='false']", .text = "Remote Desktop (RDP) 1"},
        {.name = "status segments", .xpath = "//div[@role='group'][@aria-label='Status']/a", .count = 4},
        {.name = "all pressed", .xpath = "//div[@aria-label='Status']/a[@aria-pressed='true']", .text = "All 4"},
        {.name = "missing count is 0", .xpath = "//div[@aria-label='Status']/a[4]/span", .text = "0"},
        {.name = "linux pressed", .xpath = "//div[@aria-label='System']/a[@aria-pressed='true']", .text = "Linux 4"},
        {.name = "windows 0", .xpath = "//div[@aria-label='System']/a[2]", .text = "Windows 0"},
        {.name = "count row", .xpath = "//div[contains(@class,'border-t')]/span", .text = "3 of 5 agents"},
        {.name = "reset keeps the sort", .xpath = "//div[contains(@class,'border-t')]/a", .attribute = "href", .value = "/agents?sort=-seen"}}},
      {"only a sort",
       sorted,
       {{.name = "no fold", .xpath = "//details", .count = 0},
        {.name = "count row follows the form", .xpath = "//form[@role='search']/following-sibling::div[1][contains(@class,'border-t')]", .count = 1},
        {.name = "no reset", .xpath = "//div[contains(@class,'border-t')]/a", .count = 0},
        {.name = "empty search", .xpath = "//input[@name='q']", .attribute = "value", .value = ""},
        {.name = "no search button", .xpath = "//form[@role='search']//button", .count = 0},
        {.name = "maxlength", .xpath = "//input[@name='q']", .attribute = "maxlength", .value = "100"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto root = Fragment(doc, [&](const base::Context& ctx, html::Writer& w) { agentFilterBar(ctx, w, 3, c.list); });
    ExpectXPath(root, c.checks);
  }
  pugi::xml_document closed;
  AgentListView one{.Total = 1, .Services = {{"nginx", "nginx", 1}}};
  auto root = Fragment(closed, [&](const base::Context& ctx, html::Writer& w) { agentFilterBar(ctx, w, 1, one); });
  EXPECT_EQ(XPathCount(root, "//details[not(@open)]/summary[not(span)]"), 1u) << "folded, no badge";
}

TEST(AgentSortHeadTest, States) {
  const struct {
    std::string_view name;
    AgentFilter filter;
    std::string key, sort, href, icon, link_class;
  } kCases[] = {
      {"default on number", {}, "number", "ascending", "/agents?sort=-number", "arrow-up", "text-accent"},
      {"default on seen", {}, "seen", "", "/agents?sort=-seen", "", "hover:text-accent"},
      {"default on host", {}, "host", "", "/agents?sort=host", "", "hover:text-accent"},
      {"seen descending", {.Sort = "seen", .Desc = true}, "seen", "descending", "/agents?sort=seen", "arrow-down", "text-accent"},
      {"number descending", {.Desc = true}, "number", "descending", "/agents", "arrow-down", "text-accent"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto root = Fragment(doc, [&](const base::Context& ctx, html::Writer& w) { agentSortHead(ctx, w, c.key, "Last seen", c.filter); });
    auto th = root.child("th");
    EXPECT_EQ(th.attribute("aria-sort").value(), c.sort);
    EXPECT_EQ(static_cast<bool>(th.attribute("aria-sort")), !c.sort.empty());
    auto a = th.child("a");
    EXPECT_EQ(a.attribute("href").value(), c.href);
    EXPECT_EQ(a.attribute("title").value(), std::string("Sort by \"Last seen\""));
    EXPECT_NE(std::string(a.attribute("class").value()).find(c.link_class), std::string::npos);
    EXPECT_EQ(XPathCount(a, "*[local-name()='svg']"), c.icon.empty() ? 0u : 1u);
  }
}

TEST(AgentServicesTest, Chips) {
  auto services = [](int n) {
    std::vector<AgentService> out;
    for (int i = 1; i <= n; ++i) out.push_back({"k" + std::to_string(i), "Kind " + std::to_string(i)});
    return out;
  };
  const struct {
    std::string_view name;
    std::vector<AgentService> services;
    AgentFilter filter;
    std::vector<std::string> chips;
    std::string more, more_title;
  } kCases[] = {
      {"four", services(4), {}, {"Kind 1", "Kind 2", "Kind 3", "Kind 4"}, "", ""},
      {"five", services(5), {}, {"Kind 1", "Kind 2", "Kind 3", "Kind 4"}, "+1", "Kind 1, Kind 2, Kind 3, Kind 4, Kind 5"},
      {"six, the fifth chosen", services(6), {.Services = {"k5"}}, {"Kind 5", "Kind 1", "Kind 2", "Kind 3"}, "+2",
       "Kind 1, Kind 2, Kind 3, Kind 4, Kind 5, Kind 6"},
      {"rdp from the catalogue", {{"rdp", "rdp"}}, {}, {"Remote Desktop (RDP)"}, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentRow row{.ID = kID, .Services = c.services};
    pugi::xml_document doc;
    auto root = Fragment(doc, [&](const base::Context& ctx, html::Writer& w) { agentServices(ctx, w, row, c.filter); });
    std::vector<std::string> got;
    for (auto n : root.select_nodes("div/a")) {
      got.push_back(n.node().text().get());
      std::string title = n.node().attribute("title").value();
      EXPECT_EQ(title, "Show only agents with \"" + got.back() + "\"");
      EXPECT_FALSE(n.node().attribute("aria-pressed"));
    }
    EXPECT_EQ(got, c.chips);
    EXPECT_EQ(html::XPathString(root, "div/span"), c.more);
    EXPECT_EQ(html::XPathAttribute(root, "div/span", "title").value_or(""), c.more_title);
  }
  pugi::xml_document chosen;
  AgentRow one{.ID = kID, .Services = {{"nginx", "nginx"}}};
  auto root = Fragment(chosen, [&](const base::Context& ctx, html::Writer& w) {
    agentServices(ctx, w, one, AgentFilter{.Services = {"nginx"}});
  });
  EXPECT_EQ(XPathCount(root, "div/a[contains(@class,'bg-accent/10')][@href='/agents']"), 1u) << "tinted, toggles off";
}

// Every address the bar, the chips and the heads write reads back as the
// filter it names.
TEST(AgentsPageTest, LinksParseBackIntoTheirFilters) {
  const AgentFilter base{.Q = "a b&c", .Status = "online", .Services = {"nginx"}, .Sort = "seen", .Desc = true};
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  auto parse = [&](std::string_view href) {
    AgentQuery q;
    EXPECT_TRUE(href.starts_with("/agents")) << href;
    auto at = href.find('?');
    if (at == std::string_view::npos) return ParseAgentFilter(q);
    std::string_view rest = href.substr(at + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      q[decode(pair.substr(0, eq))].push_back(decode(pair.substr(eq + 1)));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return ParseAgentFilter(q);
  };
  auto with = [&](auto change) {
    AgentFilter f = base;
    change(f);
    return f;
  };
  AgentsPageData data = Listing({Plain()}, base);
  data.Rows[0].Services = {{"nginx", "nginx"}, {"iis", "IIS"}};
  data.List.Services = {{"nginx", "nginx", 1}, {"iis", "IIS", 1}};
  const struct {
    std::string_view name;
    const char* xpath;
    AgentFilter want;
  } kLinks[] = {
      {"status all", "//div[@aria-label='Status']/a[1]", with([](AgentFilter& f) { f.Status = ""; })},
      {"status update", "//div[@aria-label='Status']/a[4]", with([](AgentFilter& f) { f.Status = "update"; })},
      {"system windows", "//div[@aria-label='System']/a[2]", with([](AgentFilter& f) { f.OS = "windows"; })},
      {"bar chip off", "//details//a[@aria-pressed='true']", with([](AgentFilter& f) { f.Services.clear(); })},
      {"bar chip on", "//details//a[@aria-pressed='false']", with([](AgentFilter& f) { f.Services.push_back("iis"); })},
      {"row chip on", "//tbody//td[4]//a[.='IIS']", with([](AgentFilter& f) { f.Services.push_back("iis"); })},
      {"reset", "//div[contains(@class,'border-t')]/a", AgentFilter{.Sort = "seen", .Desc = true}},
      {"seen head flips", "//th[@aria-sort]/a", with([](AgentFilter& f) { f.Desc = false; })},
      {"number head", "//thead//th[1]/a", with([](AgentFilter& f) { f.Sort = ""; f.Desc = false; })},
      {"services head", "//thead//th[4]/a", with([](AgentFilter& f) { f.Sort = "services"; })},
      {"status head", "//thead//th[6]/a", with([](AgentFilter& f) { f.Sort = "status"; f.Desc = false; })},
  };
  pugi::xml_document doc;
  auto main = Main(doc, data);
  // Every filter link of the card writes back as the address it is.
  std::size_t links = 0;
  for (auto n : main.select_nodes("div[@class='card p-5']//a[not(starts-with(@href,'/agents/'))]/@href")) {
    std::string href = n.attribute().value();
    SCOPED_TRACE(href);
    EXPECT_EQ(parse(href).URL(), href);
    ++links;
  }
  EXPECT_EQ(links, 4u + 3u + 2u + 1u + 7u + 2u) << "segments, facets, reset, heads and row chips";
  for (const auto& c : kLinks) {
    SCOPED_TRACE(c.name);
    auto href = html::XPathAttribute(main, c.xpath, "href");
    ASSERT_TRUE(href.has_value());
    AgentFilter got = parse(*href);
    EXPECT_TRUE(got == c.want) << got.URL() << " wanted " << c.want.URL();
  }
}

TEST(AgentButtonsTest, Ladders) {
  const std::string name = "Say \"hi\" <now>";
  auto agent = [&](auto change) {
    AgentRow a = Plain();
    a.Name = name;
    a.ServerVersion = "v1.0.16.200+abcdef1";
    a.CanRestart = true;
    a.CanUpdate = true;
    change(a);
    return a;
  };
  struct Want {
    bool written = true;
    bool disabled = false;
    std::string title, label, icon, confirm, action;
  };
  const std::string restart_confirm =
      "Restart agent " + name + "? Deployments running on this agent are aborted and repeated on its next poll.";
  const std::string update_confirm =
      "Update agent " + name + " to version v1.0.16-abcdef1? It restarts in the process; running deployments are repeated on its next poll.";
  const struct {
    std::string_view name;
    bool update;
    AgentRow row;
    Want want;
  } kStates[] = {
      {"restart available", false, agent([](AgentRow&) {}),
       {.title = "Restart", .label = "Restart", .icon = "power", .confirm = restart_confirm, .action = "/restart"}},
      {"restart pending", false, agent([](AgentRow& a) { a.RestartPending = true; }),
       {.disabled = true, .title = "The agent receives the request on its next poll.", .label = "Restart requested", .icon = "power"}},
      {"restart unsupported though pending", false, agent([](AgentRow& a) { a.CanRestart = false; a.RestartPending = true; }),
       {.disabled = true,
        .title = "This agent version cannot restart itself, or the agent does not run as a service. Update the agent or install it as a service.",
        .label = "Restart",
        .icon = "power"}},
      {"update available", true, agent([](AgentRow&) {}),
       {.title = "Installs this server's agent version (v1.0.16-abcdef1).", .label = "Update", .icon = "upload",
        .confirm = update_confirm, .action = "/update"}},
      {"update pending without capability on the server's version", true,
       agent([](AgentRow& a) { a.UpdatePending = true; a.CanUpdate = false; a.Version = a.ServerVersion; }),
       {.disabled = true, .title = "The agent is updating itself. The button disappears once it reports the new version.",
        .label = "Updating \u2026", .icon = "loader"}},
      {"update unsupported", true, agent([](AgentRow& a) { a.CanUpdate = false; }),
       {.disabled = true,
        .title = "This agent version cannot update itself yet. Reinstall it once (setup package or remote installation); after that it takes one click.",
        .label = "Update",
        .icon = "upload"}},
      {"up to date", true, agent([](AgentRow& a) { a.Version = a.ServerVersion; }), {.written = false}},
      {"glimmerant", true, agent([](AgentRow& a) { a.Capabilities = {"glimmerant"}; }), {.written = false}},
      {"server without version", true, agent([](AgentRow& a) { a.ServerVersion = ""; }), {.written = false}},
  };
  for (const auto& s : kStates) {
    for (bool compact : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (compact ? ", compact" : ", labelled"));
      pugi::xml_document doc;
      auto root = Fragment(doc, [&](const base::Context& ctx, html::Writer& w) {
        if (s.update) {
          updateButton(ctx, w, "list", compact, As("admin"), s.row);
        } else {
          restartButton(ctx, w, "list", compact, As("admin"), s.row);
        }
      });
      if (!s.want.written) {
        EXPECT_FALSE(root.first_child()) << "nothing at all";
        continue;
      }
      auto button = root.select_node(".//button").node();
      ASSERT_TRUE(button);
      std::string cls = button.attribute("class").value();
      EXPECT_EQ(button.attribute("title").value(), s.want.title);
      EXPECT_EQ(button.attribute("aria-label").value(), s.want.label);
      EXPECT_EQ(static_cast<bool>(button.attribute("disabled")), s.want.disabled);
      EXPECT_EQ(cls.find("btn-icon") != std::string::npos, compact);
      bool spinner = s.want.icon == "loader";
      // The compact form holds its icon only; the labelled one its text,
      // with the spinner alone as icon.
      std::size_t icons = XPathCount(button, ".//*[local-name()='svg']");
      EXPECT_EQ(icons, compact || spinner ? 1u : 0u);
      EXPECT_EQ(XPathCount(button, ".//*[local-name()='svg'][contains(@class,'animate-spin')]"), spinner ? 1u : 0u);
      EXPECT_EQ(std::string(button.text().get()) + html::XPathString(button, "span"), compact ? "" : s.want.label);
      if (s.want.disabled) {
        EXPECT_EQ(button.attribute("type").value(), std::string("button"));
        EXPECT_NE(cls.find("cursor-not-allowed opacity-50"), std::string::npos);
        EXPECT_EQ(XPathCount(root, ".//form"), 0u);
        continue;
      }
      auto form = root.child("form");
      EXPECT_EQ(form.attribute("action").value(), "/agents/" + kID + s.want.action);
      EXPECT_EQ(form.attribute("method").value(), std::string("post"));
      EXPECT_EQ(form.attribute("data-confirm").value(), s.want.confirm);
      EXPECT_EQ(html::XPathAttribute(form, "input[@name='back']", "value"), "list");
      EXPECT_EQ(html::XPathAttribute(form, "input[@name='csrf_token']", "value"), "tok-1");
      EXPECT_EQ(button.attribute("type").value(), std::string("submit"));
      EXPECT_TRUE(cls.starts_with(s.update ? "btn btn-primary" : "btn btn-ghost")) << cls;
    }
  }
}

TEST(AgentsPageTest, HostileReportsStayText) {
  const std::string markup = "\"'><script>x</script>javascript:alert(1)\u202e";
  AgentRow a = Plain();
  for (std::string* field : {&a.Name, &a.Hostname, &a.OSName, &a.Version, &a.RemoteAddr}) *field = markup + testing::kBadUTF8;
  a.Addresses = {markup, testing::kLong};
  for (int i = 0; i < 500; ++i) a.Services.push_back({markup + std::to_string(i), markup});
  a.Capabilities = {markup, "restart"};
  a.CanRestart = true;
  AgentsPageData data = Listing({a}, AgentFilter{.Q = markup, .Services = {markup}});
  data.List.Services = {{markup, markup, 1}};
  pugi::xml_document doc;
  auto main = Main(doc, data);
  EXPECT_EQ(XPathCount(main, "//script[contains(.,'x</script>')]"), 0u);
  EXPECT_EQ(XPathCount(main, "//td[4]/div/a"), 4u);
  EXPECT_EQ(html::XPathString(main, "//td[4]/div/span"), "+496");
  for (auto n : main.select_nodes("div[@class='card p-5']//a/@href")) {
    std::string href = n.attribute().value();
    EXPECT_TRUE(href.starts_with("/agents")) << href;
  }
}

TEST(AgentsPageTest, FailureNamesTheSource) {
  auto ctx = Lang("en");
  for (std::size_t fail_after : {std::size_t{0}, std::size_t{20'000}}) {
    SCOPED_TRACE(fail_after);
    testing::FailingSink sink(fail_after);
    html::Writer w(sink, ctx);
    AgentsPage(ctx, As("admin"), Listing({Plain(), Plain(), Plain()}))(w);
    auto done = w.Finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Message(), "agents: write page: sink closed");
  }
}

}  // namespace
}  // namespace quorvane::web::views
