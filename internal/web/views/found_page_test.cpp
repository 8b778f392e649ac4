#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/found.h"
#include "web/views/found_internal.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::XPathCheck;
using html::XPathCount;
using std::chrono::hours;
using testing::At;
using testing::Lang;
using testing::Render;

const base::Time kNow = At("2026-01-10T12:00:00Z");
const std::string kThumb = "0123456789ABCDEF0123456789ABCDEF01234567";

using testing::As;

FoundCert Finding(std::string status, std::string thumb = kThumb) {
  return FoundCert{.Thumbprint = std::move(thumb),
                   .Issuer = "R11",
                   .Names = {"www.example.com"},
                   .NotAfter = kNow + hours(24 * 60),
                   .Status = std::move(status)};
}

// Counts filled from the findings, as the handler does.
FoundData Listing(std::vector<FoundCert> certs) {
  FoundData d;
  for (const auto& c : certs) d.Counts[c.Status]++;
  d.Certs = std::move(certs);
  return d;
}

pugi::xml_node Main(pugi::xml_document& doc, const FoundData& data, std::string role = "operator",
                    std::string_view lang = "en") {
  static const base::FakeClock clock(kNow);
  auto ctx = Lang(lang);
  return testing::RenderMain(ctx, FoundCertificatesPage(ctx, clock, As(std::move(role)), data), doc);
}

// One row rendered inside a table body.
std::string RowMarkup(const FoundCert& cert, std::string role = "operator", std::string_view lang = "en") {
  const base::FakeClock clock(kNow);
  auto ctx = Lang(lang);
  const User user = As(std::move(role));
  return Render(ctx, [&](html::Writer& w) {
    w.Element("tbody", [&] { foundRow(ctx, clock, w, user, cert); });
  });
}

// The row parsed; returns the tr.
pugi::xml_node Row(pugi::xml_document& doc, const FoundCert& cert, std::string role = "operator",
                   std::string_view lang = "en") {
  EXPECT_TRUE(html::ParsePageForTest(RowMarkup(cert, std::move(role), lang), doc));
  return doc.child("tbody").child("tr");
}

TaskRow RecentlyDeployed() { return TaskRow{.LastDeployAt = kNow - hours(1)}; }

FoundUse AgentUse(std::string agent, std::string app, std::optional<TaskRow> task = std::nullopt) {
  FoundUse u{.AgentID = agent, .AgentName = "host-" + agent, .App = std::move(app), .Task = std::move(task)};
  if (u.Task) u.TaskCertID = "cert-" + agent;
  return u;
}

TEST(FoundPageTest, EdgeCases) {
  FoundData empty;
  FoundData settled = Listing({Finding("done"), Finding("quorvane"), Finding("internal"), Finding("internal")});
  FoundData done_on = Listing({Finding("missing")});
  done_on.ShowDone = true;
  FoundData all_on = Listing({Finding("missing")});
  all_on.ShowAll = true;
  FoundData both_on = Listing({Finding("missing"), Finding("internal"), Finding("done")});
  both_on.ShowAll = true;
  both_on.ShowDone = true;
  FoundData only_done = Listing({Finding("missing"), Finding("internal"), Finding("done")});
  only_done.ShowDone = true;
  FoundData keys = Listing({Finding("missing", "AAAAAAAAAAAA1111"), Finding("covered", "AAAAAAAAAAAA2222"),
                            Finding("done", "BBBBBBBBBBBB3333"), Finding("covered", "AB")});
  FoundData busy = Listing({Finding("missing")});
  busy.Flash = "A scan is already running.";
  const struct {
    std::string_view name;
    const FoundData& data;
    std::string role = "operator";
    std::string_view lang = "en";
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "empty",
       .data = empty,
       .checks = {
           {.name = "title", .xpath = "/html/head/title[contains(.,'Found certificates')]", .count = 1},
           {.name = "five tiles", .xpath = "div[contains(@class,'grid')]/div[@class='card p-4']", .count = 5},
           {.name = "every tile 0", .xpath = "div[contains(@class,'grid')]/div/p[1][.='0']", .count = 5},
           {.name = "tile order", .xpath = "div[contains(@class,'grid')]/div[1]/div/span", .text = "Missing in Quorvane"},
           {.name = "last tile", .xpath = "div[contains(@class,'grid')]/div[5]/div/span[contains(@class,'bg-white/10')]",
            .text = "Internal"},
           {.name = "hint", .xpath = "div[contains(@class,'grid')]/div[2]/p[2]",
            .text = "A domain covers the names, but the service still uses another certificate."},
           {.name = "no filter links", .xpath = "//div[@class='card p-5']//a", .count = 0},
           {.name = "empty text", .xpath = "div[@class='card p-5']/p",
            .text = "No scan results yet. Agents scan at start and daily; a scan can also be started on the agent page."},
           {.name = "total", .xpath = "div[@class='card p-5']/div/p", .text = "0 certificates"},
           {.name = "no table", .xpath = "//table", .count = 0},
           {.name = "seen marker empty", .xpath = "span[@hidden]", .attribute = "data-found-seen", .value = ""},
           {.name = "no notice", .xpath = "div[contains(@class,'bg-ok-bg')]", .count = 0},
           {.name = "back link", .xpath = "div[contains(@class,'page-head')]/a[@class='btn btn-ghost'][@href='/certificates']",
            .text = "Back to domains"},
           {.name = "heading", .xpath = "div[contains(@class,'page-head')]/div/h1", .text = "Found certificates"},
           {.name = "panel first visit", .xpath = "details[@open]", .count = 1},
       }},
      {.name = "all settled or internal",
       .data = settled,
       .checks = {
           {.name = "done tile", .xpath = "div[contains(@class,'grid')]/div[3]/p[1]", .text = "1"},
           {.name = "internal tile", .xpath = "div[contains(@class,'grid')]/div[5]/p[1]", .text = "2"},
           {.name = "show done", .xpath = "//div[@class='card p-5']/div/div/a[@href='/certificates/found?done=1']",
            .text = "Show done (2)"},
           {.name = "show done title", .xpath = "//a[@href='/certificates/found?done=1']", .attribute = "title",
            .value = "Certificates with nothing left to do: every use has a deployment, or Quorvane issued them"},
           {.name = "show internal", .xpath = "//div[@class='card p-5']/div/div/a[@href='/certificates/found?all=1']",
            .text = "Show internal (2)"},
           {.name = "nothing open", .xpath = "div[@class='card p-5']/p[contains(@class,'text-ok')]",
            .text = "Nothing to do: every certificate found is done or internal."},
           {.name = "tick", .xpath = "div[@class='card p-5']/p/*[local-name()='svg']", .count = 1},
           {.name = "no table", .xpath = "//table", .count = 0},
           {.name = "nothing open is seen", .xpath = "span[@hidden]", .attribute = "data-found-seen", .value = ""},
       }},
      {.name = "done filter on, nothing settled",
       .data = done_on,
       .checks = {
           {.name = "hide done", .xpath = "//a[.='Hide done']", .attribute = "href", .value = "/certificates/found"},
           {.name = "no show done", .xpath = "//a[starts-with(.,'Show done')]", .count = 0},
           {.name = "no internal link", .xpath = "//a[contains(.,'internal')]", .count = 0},
       }},
      {.name = "internal filter on, nothing internal",
       .data = all_on,
       .checks = {{.name = "hide internal", .xpath = "//a[.='Hide internal']", .attribute = "href",
                   .value = "/certificates/found"}}},
      {.name = "both filters on",
       .data = both_on,
       .checks = {
           {.name = "hide internal keeps done", .xpath = "//a[.='Hide internal']", .attribute = "href",
            .value = "/certificates/found?done=1"},
           {.name = "hide done keeps all", .xpath = "//a[.='Hide done']", .attribute = "href",
            .value = "/certificates/found?all=1"},
           {.name = "every row", .xpath = "//tbody/tr", .count = 3},
       }},
      {.name = "done filter on, internal offered",
       .data = only_done,
       .checks = {
           {.name = "show internal keeps done", .xpath = "//a[.='Show internal (1)']", .attribute = "href",
            .value = "/certificates/found?all=1&done=1"},
           {.name = "internal hidden", .xpath = "//tbody/tr", .count = 2},
           {.name = "total counts the hidden", .xpath = "div[@class='card p-5']/div/p", .text = "3 certificates"},
           {.name = "six heads", .xpath = "//thead/tr/th", .count = 6},
           {.name = "heads", .xpath = "//thead/tr/th[5]", .text = "Used by"},
           {.name = "empty last head", .xpath = "//thead/tr/th[6][not(node())]", .count = 1},
       }},
      {.name = "shared and short keys",
       .data = keys,
       .checks = {
           {.name = "seen marker", .xpath = "span[@hidden]", .attribute = "data-found-seen",
            .value = "AAAAAAAAAAAA AAAAAAAAAAAA AB"},
           {.name = "settled hidden", .xpath = "//tbody/tr", .count = 3},
       }},
      {.name = "busy notice",
       .data = busy,
       .checks = {
           {.name = "notice", .xpath = "div[contains(@class,'bg-ok-bg')][contains(@class,'text-ok')]",
            .text = "A scan is already running."},
           {.name = "notice after head", .xpath = "div[contains(@class,'page-head')]/following-sibling::*[1]"
                                                  "[contains(@class,'bg-ok-bg')]", .count = 1},
           {.name = "panel after notice", .xpath = "div[contains(@class,'bg-ok-bg')]/following-sibling::*[1]"
                                                   "[local-name()='details']", .count = 1},
       }},
      {.name = "viewer",
       .data = busy,
       .role = "viewer",
       .checks = {
           {.name = "no panel", .xpath = "//details[contains(@class,'quick-new')]", .count = 0},
           {.name = "no form", .xpath = "//form[contains(@action,'/certificates/found')]", .count = 0},
           {.name = "tiles", .xpath = "div[contains(@class,'grid')]/div", .count = 5},
           {.name = "rows", .xpath = "//tbody/tr", .count = 1},
       }},
      {.name = "admin",
       .data = busy,
       .role = "admin",
       .checks = {{.name = "panel", .xpath = "details", .count = 1}}},
      {.name = "German",
       .data = only_done,
       .lang = "de",
       .checks = {
           {.name = "title", .xpath = "/html/head/title[contains(.,'Gefundene Zertifikate')]", .count = 1},
           {.name = "tile", .xpath = "div[contains(@class,'grid')]/div[1]/div/span", .text = "Fehlt in Quorvane"},
           {.name = "total", .xpath = "div[@class='card p-5']/div/p", .text = "3 Zertifikate"},
           {.name = "hide done", .xpath = "//a[@href='/certificates/found']", .text = "Erledigte ausblenden"},
           {.name = "show internal", .xpath = "//a[@href='/certificates/found?all=1&done=1']",
            .text = "Interne anzeigen (1)"},
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto main = Main(doc, c.data, c.role, c.lang);
    ExpectXPath(main, c.checks);
  }
}

TEST(FoundScanPanelTest, FoldStatesAndButton) {
  const base::Time last = At("2025-03-07T13:05:00Z");  // 14:05 in the test zone
  const struct {
    std::string_view name;
    std::string ranges;
    bool running = false;
    base::Time last_scan = {};
    bool answer = false;
    std::string_view lang = "en";
    bool open;
    std::string_view state;  // text of the span after the title; "" for none
    std::string_view button;
  } kCases[] = {
      {.name = "first visit", .open = true, .state = "", .button = "Scan now"},
      {.name = "ranges stored", .ranges = "10.0.0.1\n10.0.0.2", .open = false, .state = "", .button = "Scan now"},
      {.name = "a finding is stored", .last_scan = last, .open = false, .state = "\u2013 last 2025-03-07 14:05",
       .button = "Scan now"},
      {.name = "German last scan", .last_scan = last, .lang = "de", .open = false,
       .state = "\u2013 zuletzt 07.03.2025, 14:05", .button = "Jetzt scannen"},
      {.name = "ranges just saved stay open", .ranges = "10.0.0.1", .last_scan = last, .answer = true, .open = true,
       .state = "\u2013 last 2025-03-07 14:05", .button = "Scan now"},
      {.name = "running first visit", .running = true, .open = true, .state = "Scanning \u2026",
       .button = "Scanning \u2026"},
      {.name = "running over a last scan", .ranges = "10.0.0.1", .running = true, .last_scan = last, .open = false,
       .state = "Scanning \u2026", .button = "Scanning \u2026"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FoundData data{.Ranges = c.ranges, .ScanRunning = c.running, .LastScan = c.last_scan, .ScanAnswer = c.answer};
    pugi::xml_document doc;
    auto main = Main(doc, data, "operator", c.lang);
    auto panel = main.select_node("details").node();
    ASSERT_TRUE(panel);
    const XPathCheck checks[] = {
        {.name = "classes", .xpath = ".", .attribute = "class", .value = "card quick-new mb-6"},
        {.name = "open", .xpath = ".", .attribute = "open",
         .value = c.open ? std::optional<std::string_view>("open") : std::nullopt},
        {.name = "magnifier", .xpath = "summary/*[1][local-name()='svg'][contains(@class,'text-accent')]", .count = 1},
        {.name = "title", .xpath = "summary/span[1]", .text = c.lang == "de" ? "Netzwerkscan" : "Network scan"},
        {.name = "state", .xpath = "summary/span[2]", .count = c.state.empty() ? 0u : 1u},
        {.name = "state text", .xpath = "string(summary/span[2])", .text = c.state},
        {.name = "summary spinner", .xpath = "summary/span[2][contains(@class,'text-warn')]/*[contains(@class,'animate-spin')]",
         .count = c.running ? 1u : 0u},
        {.name = "form", .xpath = "div/form[@method='post'][@action='/certificates/found/ranges'][@hx-boost='false']",
         .count = 1},
        {.name = "token", .xpath = "div/form/input[@type='hidden'][@name='csrf_token']", .attribute = "value",
         .value = "tok-1"},
        {.name = "box", .xpath = "div/form/textarea[@name='ranges'][@rows='4'][@spellcheck='false']"
                                 "[@class='input font-mono text-sm']", .text = c.ranges},
        {.name = "placeholder", .xpath = "div/form/textarea", .attribute = "placeholder",
         .value = "192.168.16.0/24\nhost.example.local:443\n192.168.16.98:444"},
        {.name = "save", .xpath = "div/form/div/button[1][@type='submit'][@class='btn btn-ghost'][not(@formaction)]",
         .text = c.lang == "de" ? "Bereiche speichern" : "Save ranges"},
        {.name = "scan button", .xpath = "div/form/div/button[2][@type='submit'][@class='btn btn-primary']"
                                         "[@formaction='/certificates/found/scan']", .count = 1},
        {.name = "scan label", .xpath = "normalize-space(div/form/div/button[2])", .text = c.button},
        {.name = "disabled", .xpath = "div/form/div/button[2]", .attribute = "disabled",
         .value = c.running ? std::optional<std::string_view>("disabled") : std::nullopt},
        {.name = "button spinner", .xpath = "div/form/div/button[2]/*[contains(@class,'animate-spin')]",
         .count = c.running ? 1u : 0u},
    };
    ExpectXPath(panel, checks);
  }
}

TEST(FoundRowTest, NamesIssuerAndExpiry) {
  FoundCert four = Finding("missing");
  four.Names = {"a.example.com", "b.example.com", "c.example.com", "d.example.com"};
  FoundCert five = four;
  five.Names.push_back("e.example.com");
  FoundCert covered_internal = Finding("covered");
  covered_internal.Internal = 2;
  FoundCert internal = Finding("internal");
  internal.Internal = 2;
  FoundCert self_signed = Finding("internal");
  self_signed.SelfSigned = true;
  auto expiring = [](hours left) {
    FoundCert c = Finding("covered");
    c.NotAfter = kNow + left;
    return c;
  };
  FoundCert unset = Finding("covered");
  unset.NotAfter = {};
  const struct {
    std::string_view name;
    FoundCert cert;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "four names",
       .cert = four,
       .checks = {{.name = "names", .xpath = "td[2]/div[1]/span[contains(@class,'text-white')]", .count = 4},
                  {.name = "no more", .xpath = "td[2]/div[1]/span[contains(@class,'text-xs')]", .count = 0},
                  {.name = "thumbprint", .xpath = "td[2]/div[2][contains(@class,'font-mono')]", .text = kThumb}}},
      {.name = "five names",
       .cert = five,
       .checks = {{.name = "names", .xpath = "td[2]/div[1]/span[contains(@class,'text-white')]", .count = 4},
                  {.name = "more", .xpath = "td[2]/div[1]/span[contains(@class,'text-xs')]", .text = "+ 1 more"},
                  {.name = "title of all", .xpath = "td[2]/div[1]", .attribute = "title",
                   .value = "a.example.com, b.example.com, c.example.com, d.example.com, e.example.com"}}},
      {.name = "covered with internal names",
       .cert = covered_internal,
       .checks = {{.name = "note", .xpath = "td[2]/div[1]/span[contains(@class,'text-warn')]",
                   .text = "2 internal names are left out"}}},
      {.name = "internal keeps quiet",
       .cert = internal,
       .checks = {{.name = "no note", .xpath = "td[2]//span[contains(@class,'text-warn')]", .count = 0},
                  {.name = "issuer", .xpath = "td[3]", .text = "R11"},
                  {.name = "badge", .xpath = "td[1]/span[@class='badge text-xs bg-white/10 text-slate-300']",
                   .text = "Internal"}}},
      {.name = "self-signed",
       .cert = self_signed,
       .checks = {{.name = "issuer replaced", .xpath = "td[3]/span", .text = "self-signed"},
                  {.name = "issuer gone", .xpath = "td[3][contains(.,'R11')]", .count = 0}}},
      {.name = "30 days", .cert = expiring(hours(24 * 30)),
       .checks = {{.name = "normal", .xpath = "td[4][contains(@class,'text-slate-300')]", .text = "2026-02-09"}}},
      {.name = "20 days", .cert = expiring(hours(24 * 20)),
       .checks = {{.name = "warn", .xpath = "td[4][contains(@class,'text-warn')]", .count = 1}}},
      {.name = "13 days", .cert = expiring(hours(24 * 13)),
       .checks = {{.name = "crit", .xpath = "td[4][contains(@class,'text-crit')]", .count = 1}}},
      {.name = "past", .cert = expiring(-hours(1)),
       .checks = {{.name = "crit", .xpath = "td[4][contains(@class,'text-crit')]", .count = 1}}},
      {.name = "unset expiry", .cert = unset,
       .checks = {{.name = "empty", .xpath = "td[4][not(node())]", .count = 1},
                  {.name = "no colour", .xpath = "td[4]", .attribute = "class",
                   .value = "whitespace-nowrap px-3 py-3 tabular-nums"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto tr = Row(doc, c.cert);
    EXPECT_EQ(XPathCount(tr, "td"), 6u);
    ExpectXPath(tr, c.checks);
  }
}

TEST(FoundRowTest, ProgressAndActions) {
  auto uses = [](int deployed) {
    std::vector<FoundUse> u;
    for (int i = 0; i < 3; i++) {
      u.push_back(AgentUse("a" + std::to_string(i), "nginx", i < deployed ? std::optional(RecentlyDeployed()) : std::nullopt));
    }
    u.push_back(FoundUse{.App = "nginx", .Endpoint = "h:443", .EndpointAddr = "10.0.0.1:443", .Task = RecentlyDeployed()});
    return u;
  };
  FoundCert one = Finding("covered");
  one.Uses = uses(1);
  FoundCert two = Finding("covered");
  two.Uses = uses(2);
  FoundCert none = Finding("covered");
  none.Uses = uses(0);
  FoundCert done = Finding("done");
  done.Uses = uses(2);
  done.MatchID = "m1";
  done.MatchName = "www.example.com";
  FoundCert missing = Finding("missing");
  missing.CreateURL = "/certificates/new?common_name=www.example.com";
  FoundCert done_alone = Finding("done");
  const struct {
    std::string_view name;
    FoundCert cert;
    std::string role = "operator";
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "1 of 3",
       .cert = one,
       .checks = {{.name = "text", .xpath = "td[1]/div[contains(@class,'w-28')]/p", .text = "1 of 3 rolled out"},
                  {.name = "bar", .xpath = "td[1]/div/div[@class='found-progress']/span", .attribute = "style",
                   .value = "width:33%"}}},
      {.name = "2 of 3",
       .cert = two,
       .checks = {{.name = "text", .xpath = "td[1]/div/p", .text = "2 of 3 rolled out"},
                  {.name = "bar", .xpath = "td[1]/div/div/span", .attribute = "style", .value = "width:66%"}}},
      {.name = "none rolled out", .cert = none,
       .checks = {{.name = "no block", .xpath = "td[1]/div", .count = 0}}},
      {.name = "done never shows progress",
       .cert = done,
       .checks = {{.name = "no block", .xpath = "td[1]/div", .count = 0},
                  {.name = "match link", .xpath = "td[6]/a[@href='/certificates/m1'][@class='text-accent hover:underline']",
                   .text = "www.example.com"}}},
      {.name = "missing for an operator",
       .cert = missing,
       .checks = {{.name = "create", .xpath = "td[6]/a[@class='btn btn-primary btn-icon'][@hx-boost='false']",
                   .attribute = "href", .value = "/certificates/new?common_name=www.example.com"},
                  {.name = "label", .xpath = "td[6]/a[@title='Create a domain with these names']"
                                             "[@aria-label='Create a domain with these names']/*[local-name()='svg']",
                   .count = 1}}},
      {.name = "missing for a viewer", .cert = missing, .role = "viewer",
       .checks = {{.name = "empty action", .xpath = "td[6][not(node())]", .count = 1}}},
      {.name = "viewer keeps the match link", .cert = done, .role = "viewer",
       .checks = {{.name = "match link", .xpath = "td[6]/a[@href='/certificates/m1']", .count = 1}}},
      {.name = "done without match", .cert = done_alone,
       .checks = {{.name = "empty action", .xpath = "td[6][not(node())]", .count = 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ExpectXPath(Row(doc, c.cert, c.role), c.checks);
  }
}

TEST(FoundRowTest, UseGroupsAndTaskBadges) {
  TaskRow held{.HeldUntil = At("2026-01-10T14:00:00Z")};
  TaskRow failed_retry = RecentlyDeployed();
  failed_retry.LastDeployError = "reload failed";
  failed_retry.NextRetryAt = At("2026-01-10T15:30:00Z");
  TaskRow failed = RecentlyDeployed();
  failed.LastDeployError = "reload failed";
  FoundCert cert = Finding("covered");
  cert.Uses = {
      AgentUse("a1", "nginx \u00b7 shop", RecentlyDeployed()),
      AgentUse("a2", "IIS \u00b7 Default", held),
      AgentUse("a1", "nginx \u00b7 intranet", RecentlyDeployed()),
      AgentUse("a3", "postfix", RecentlyDeployed()),
      FoundUse{.App = "Grafana", .Endpoint = "printer.corp:443", .EndpointAddr = "10.0.0.6:443"},
      AgentUse("a2", "apache", failed_retry),
      AgentUse("a2", "haproxy", failed),
      AgentUse("a2", "tomcat", TaskRow{}),
      AgentUse("a4", "nginx"),
      AgentUse("a4", "nginx \u00b7 blog", RecentlyDeployed()),
  };
  cert.Uses[8].ChooseURL = "/certificates/m1/tasks/new?agent=a4";
  const XPathCheck kOperator[] = {
      {.name = "top groups", .xpath = "td[5]/ul/li", .count = 6},
      {.name = "open agent first", .xpath = "td[5]/ul/li[1]/a[@href='/agents/a2'][@class='text-accent hover:underline']",
       .text = "host-a2"},
      {.name = "scan group second, no agent", .xpath = "td[5]/ul/li[2]/a", .count = 0},
      {.name = "scan group not indented", .xpath = "td[5]/ul/li[2]/ul[@class='flex flex-col gap-1']", .count = 1},
      {.name = "endpoint", .xpath = "td[5]/ul/li[2]/ul/li/span[contains(@class,'font-mono')][@title='10.0.0.6:443']",
       .text = "printer.corp:443"},
      {.name = "product", .xpath = "td[5]/ul/li[2]/ul/li/span[2]", .text = "Grafana"},
      {.name = "a4 third, indented", .xpath = "td[5]/ul/li[3]/ul[contains(@class,'pl-3')]/li", .count = 2},
      {.name = "choose link", .xpath = "td[5]/ul/li[3]/ul/li[1]/a[@class='text-xs text-accent hover:underline']",
       .text = "Add deployment"},
      {.name = "deployed line last", .xpath = "td[5]/ul/li[3]/ul/li[2][contains(@class,'text-xs')]/span[1][contains(@class,'text-ok')]",
       .count = 1},
      {.name = "deployed line text", .xpath = "normalize-space(td[5]/ul/li[3]/ul/li[2]/span[2])",
       .text = "nginx \u00b7 blog"},
      {.name = "one separator", .xpath = "td[5]/ul/li[@aria-hidden='true']", .count = 1},
      {.name = "separator between parts", .xpath = "td[5]/ul/li[4][@aria-hidden='true'][contains(@class,'border-t')]",
       .count = 1},
      {.name = "a1 deployed, agent link", .xpath = "td[5]/ul/li[5]/span[2]/a[1][@href='/agents/a1'][contains(@class,'mr-1')]",
       .text = "host-a1"},
      {.name = "a1 two sites", .xpath = "normalize-space(td[5]/ul/li[5]/span[2])",
       .text = "host-a1nginx \u00b7 shop, intranet"},
      {.name = "site links", .xpath = "td[5]/ul/li[5]/span[2]/span/a[@href='/certificates/cert-a1']", .count = 2},
      {.name = "site title", .xpath = "td[5]/ul/li[5]/span[2]/span/a[1]", .attribute = "title",
       .value = "Deployed 2026-01-10 12:00"},
      {.name = "a3 bare kind", .xpath = "normalize-space(td[5]/ul/li[6]/span[2])", .text = "host-a3postfix"},
      {.name = "held badge", .xpath = "td[5]/ul/li[1]/ul/li[1]/a[contains(@class,'badge')][contains(@class,'bg-warn-bg')]",
       .text = "Waiting until 2026-01-10 15:00 (DAG: one server per hour)"},
      {.name = "held never deployed title", .xpath = "td[5]/ul/li[1]/ul/li[1]/a", .attribute = "title",
       .value = "Pending"},
      {.name = "task badge link", .xpath = "td[5]/ul/li[1]/ul/li[1]/a", .attribute = "href",
       .value = "/certificates/cert-a2"},
      {.name = "failed with retry", .xpath = "td[5]/ul/li[1]/ul/li[2]/a[contains(@class,'bg-crit-bg')]",
       .text = "Failed, retry 2026-01-10 16:30"},
      {.name = "failed with retry title", .xpath = "td[5]/ul/li[1]/ul/li[2]/a", .attribute = "title",
       .value = "Failed, retry 2026-01-10 16:30: reload failed"},
      {.name = "failed", .xpath = "td[5]/ul/li[1]/ul/li[3]/a", .text = "Failed"},
      {.name = "failed title", .xpath = "td[5]/ul/li[1]/ul/li[3]/a", .attribute = "title",
       .value = "Failed: reload failed"},
      {.name = "pending", .xpath = "td[5]/ul/li[1]/ul/li[4]/a[contains(@class,'bg-warn-bg')]", .text = "Pending"},
      {.name = "held, failed and pending count as open", .xpath = "td[5]/ul/li[1]/ul/li", .count = 4},
      {.name = "network use not counted", .xpath = "td[1]/div/p", .text = "4 of 9 rolled out"},
  };
  pugi::xml_document doc;
  auto tr = Row(doc, cert);
  ExpectXPath(tr, kOperator);
  // The parser drops blank text nodes, so the spaces between the parts are
  // checked in the markup.
  const std::string markup = RowMarkup(cert);
  EXPECT_NE(markup.find(">host-a1</a> <span class=\"text-slate-400\">nginx \u00b7  <a "), std::string::npos) << markup;
  EXPECT_NE(markup.find(">shop</a>, <a "), std::string::npos) << markup;
  EXPECT_NE(markup.find(">host-a3</a> <span class=\"text-slate-400\"> <a "), std::string::npos) << markup;

  pugi::xml_document viewer_doc;
  auto viewer = Row(viewer_doc, cert, "viewer");
  const XPathCheck kViewer[] = {
      {.name = "no choose link", .xpath = "//a[.='Add deployment']", .count = 0},
      {.name = "task badges stay", .xpath = "td[5]/ul/li[1]/ul/li/a[contains(@class,'badge')]", .count = 4},
      {.name = "agent links stay", .xpath = "td[5]//a[starts-with(@href,'/agents/')]", .count = 4},
  };
  ExpectXPath(viewer, kViewer);
}

TEST(FoundRowTest, German) {
  FoundCert cert = Finding("covered");
  cert.Names = {"a.example.com", "b", "c", "d", "e", "f"};
  cert.Internal = 5;
  cert.Uses = {AgentUse("a1", "nginx", RecentlyDeployed()), AgentUse("a2", "nginx")};
  pugi::xml_document doc;
  const XPathCheck checks[] = {
      {.name = "badge", .xpath = "td[1]/span", .text = "Domain vorhanden"},
      {.name = "progress", .xpath = "td[1]/div/p", .text = "1 von 2 ausgerollt"},
      {.name = "more", .xpath = "td[2]/div/span[contains(@class,'text-slate-400')]", .text = "+ 2 weitere"},
      {.name = "note", .xpath = "td[2]/div/span[contains(@class,'text-warn')]", .text = "5 interne Namen sind ausgelassen"},
      {.name = "date", .xpath = "td[4]", .text = "11.03.2026"},
  };
  ExpectXPath(Row(doc, cert, "operator", "de"), checks);
}

TEST(FoundPageTest, HostileFindingsStayText) {
  const std::string markup = "\"'><script>x</script>" + testing::kBadUTF8;
  FoundCert big = Finding("covered", "AB<&\"");
  big.Subject = big.Issuer = markup;
  big.MatchID = markup;
  big.MatchName = markup;
  for (int i = 0; i < 10'000; i++) big.Names.push_back(markup + std::to_string(i));
  for (int i = 0; i < 1'000; i++) {
    FoundUse u = AgentUse(markup + std::to_string(i % 7), markup, i % 2 == 0 ? std::optional(RecentlyDeployed()) : std::nullopt);
    u.ChooseURL = "javascript:alert(1)";
    big.Uses.push_back(std::move(u));
  }
  big.Uses.push_back(FoundUse{.App = markup, .Endpoint = markup, .EndpointAddr = markup});
  FoundCert missing = Finding("missing", "");
  missing.CreateURL = "javascript:alert(2)";
  FoundData data = Listing({big, missing});
  data.Flash = markup;
  data.Ranges = markup + std::string("\n") + std::string(1, '\0') + "x";
  pugi::xml_document doc;
  auto main = Main(doc, data);
  const XPathCheck checks[] = {
      {.name = "no script from data", .xpath = "//script[contains(.,'x</script>')]", .count = 0},
      {.name = "two rows", .xpath = "//tbody/tr", .count = 2},
      {.name = "four names", .xpath = "//tbody/tr[1]/td[2]/div[1]/span[contains(@class,'text-white')]", .count = 4},
      {.name = "the rest counted", .xpath = "//tbody/tr[1]/td[2]/div[1]/span[contains(@class,'text-xs')]",
       .text = "+ 9997 more"},
      {.name = "seven agents and the endpoint", .xpath = "//tbody/tr[1]/td[5]/ul/li[not(@aria-hidden)]", .count = 8},
      {.name = "unsafe choose links neutralised", .xpath = "//a[starts-with(@href,'javascript:')]", .count = 0},
      {.name = "short thumbprint key", .xpath = "span[@hidden]", .attribute = "data-found-seen", .value = "AB<&\" "},
  };
  ExpectXPath(main, checks);
}

TEST(FoundPageTest, FailureNamesTheSource) {
  const base::FakeClock clock(kNow);
  auto ctx = Lang("en");
  FoundData data = Listing({Finding("missing"), Finding("covered"), Finding("missing")});
  for (std::size_t fail_after : {std::size_t{0}, std::size_t{20'000}}) {
    SCOPED_TRACE(fail_after);
    testing::FailingSink sink(fail_after);
    html::Writer w(sink, ctx);
    FoundCertificatesPage(ctx, clock, As("operator"), data)(w);
    auto done = w.Finish();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().Message(), "found: write page: sink closed");
  }
}

}  // namespace
}  // namespace quorvane::web::views
