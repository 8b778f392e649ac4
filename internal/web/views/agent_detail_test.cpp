#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "i18n/message.h"
#include "html/testing.h"
#include "web/views/agent_detail_internal.h"
#include "web/views/agents.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::At;
using testing::Lang;
using testing::Render;

const std::string kID = "0123456789abcdef0123456789abcdef";
const base::FakeClock kClock{At("2026-03-01T12:00:00Z")};

using testing::As;

AgentRow Agent() {
  return AgentRow{.ID = kID,
                  .Number = 7,
                  .Hostname = "web1",
                  .Status = "online",
                  .Capabilities = {"restart", "scan", "update", "remove"},
                  .LastSeen = At("2026-03-01T11:00:00Z"),
                  .CreatedAt = At("2026-01-01T11:00:00Z"),
                  .Addresses = {"192.0.2.7"},
                  .Version = "v1.0.14.1",
                  .Platform = "linux-amd64",
                  .CanRestart = true,
                  .CanScan = true,
                  .CanUpdate = true,
                  .ServerVersion = "v1.0.15.2",
                  .CanRemove = true};
}


AgentApp App(std::string name) {
  return AgentApp{.Kind = "nginx", .Label = "nginx", .LogoCode = "nginx", .Name = std::move(name), .TLS = true,
                  .Scan = "1772366400000000000", .Key = "nginx|" + std::string("k")};
}

AgentDetail Detail(std::vector<AgentApp> apps = {}, int domains = 0) {
  AgentDetail d{.Agent = Agent(), .ScannedAt = At("2026-03-01T10:00:00Z")};
  for (std::size_t i = 0; i < apps.size(); i++) apps[i].Index = static_cast<std::int64_t>(i);
  d.Apps = std::move(apps);
  d.CertCount = static_cast<std::size_t>(domains);
  if (domains > 0) {
    d.FirstCert = DomainOption{.ID = "c0", .Name = "d0.example.com"};
    d.FirstTemplate = d.FirstCert;
  }
  return d;
}

pugi::xml_node Main(pugi::xml_document& doc, const AgentDetail& d, std::string role = "admin",
                    std::string_view lang = "en") {
  auto ctx = Lang(lang);
  return testing::RenderMain(ctx, AgentDetailPage(ctx, kClock, As(std::move(role)), d), doc);
}

// One component's output inside a root element, parsed.
template <class F>
pugi::xml_node Fragment(pugi::xml_document& doc, F write, std::string_view lang = "en") {
  auto ctx = Lang(lang);
  std::string out = Render(ctx, [&](html::Writer& w) {
    w.Element("div", {{"id", "root"}}, [&] { write(ctx, w); });
  });
  EXPECT_TRUE(html::ParsePageForTest(out, doc));
  return doc.child("div");
}

pugi::xml_node Row(pugi::xml_document& doc, const AgentDetail& d, const AgentApp& app, std::string role = "operator",
                   std::string_view lang = "en") {
  return Fragment(
      doc, [&](const base::Context& ctx, html::Writer& w) { appRow(ctx, kClock, w, As(role), d, app); }, lang);
}

TEST(AgentDetailPageTest, RolesSeeTheirFormsAndButtons) {
  AgentDetail d = Detail({App("a"), App("b")}, 2);
  d.Apps[0].Bulk = "deploy";
  d.Apps[1].Bulk = "create";
  d.Apps[1].CreateURL = "/certificates/new?names=b";
  d.Tasks = {{.ID = "t1", .CertID = "c0", .Domain = "d0.example.com", .Type = "nginx", .Label = "NGINX (local)"}};
  const struct {
    std::string role;
    std::size_t admin, operate;
  } kRoles[] = {{.role = "viewer", .admin = 0, .operate = 0},
                {.role = "operator", .admin = 0, .operate = 1},
                {.role = "admin", .admin = 1, .operate = 1}};
  for (const auto& r : kRoles) {
    SCOPED_TRACE(r.role);
    pugi::xml_document doc;
    auto main = Main(doc, d, r.role);
    const XPathCheck checks[] = {
        {.name = "header", .xpath = "//h1[.='WEB1']", .count = 1},
        {.name = "outdated version", .xpath = "//dl/div[dt[.='Version']]/dd", .text = "v1.0.14-1 (server: v1.0.15-2)"},
        {.name = "identity", .xpath = "//div[@data-identity]", .count = 1},
        {.name = "deployments table", .xpath = "//div[@data-deployments]//tbody/tr", .count = 1},
        {.name = "update and restart", .xpath = "//form[contains(@action,'/restart') or contains(@action,'/update')]",
         .count = 2 * r.admin},
        {.name = "scan form", .xpath = "//form[@action=$a]", .vars = {{"a", "/agents/" + kID + "/scan"}},
         .count = r.operate},
        {.name = "bulk form", .xpath = "//form[@id='bulk-setup']", .count = r.operate},
        {.name = "new deployment form: starts with the first certificate, offers all",
         .xpath = "//div[@data-deployments]//label[@for='agent_deploy_cert']/following-sibling::div[@data-cert-picker]"
                  "[@data-cert-list='all'][@data-cert-selected='c0'][@data-cert-source=$src]"
                  "[input[@id='agent_deploy_cert'][@role='combobox'][@required][@value='d0.example.com']]"
                  "[input[@type='hidden'][@name='cert'][@value='c0']]",
         .vars = {{"src", "/agents/" + kID + "/certificates/options"}},
         .count = r.operate},
        {.name = "name card", .xpath = "//div[@data-name-card]//input[@name='name']", .count = r.admin},
        {.name = "removal card", .xpath = "//div[@data-remove-card]", .count = r.admin},
        {.name = "no list of certificates", .xpath = "//option | //template", .count = 0},
        {.name = "the pickers' script once", .xpath = "//script[contains(., 'data-cert-picker')]", .count = r.operate},
        {.name = "any form of a viewer", .xpath = ".//form", .count = r.operate ? std::nullopt
                                                                                                  : std::optional<std::size_t>(0)},
        {.name = "any button of a viewer", .xpath = ".//button",
         .count = r.operate ? std::nullopt : std::optional<std::size_t>(0)},
    };
    ExpectXPath(main, checks);
  }
}

// A refused submission: the text that was typed stays, with nothing chosen
// behind it, and the reason stands beside the box that it describes.
TEST(AgentDetailPageTest, RefusedDeploymentShowsWhyBesideTheField) {
  AgentDetail d = Detail({}, 2);
  d.DeployError = "No domain is called \u201c<x>&\u201d.";
  d.DeployTyped = "<x>&";
  pugi::xml_document doc;
  auto main = Main(doc, d, "operator");
  const XPathCheck checks[] = {
      {.name = "typed text kept", .xpath = "//input[@id='agent_deploy_cert']", .attribute = "value", .value = "<x>&"},
      {.name = "posted under its own name", .xpath = "//input[@id='agent_deploy_cert']", .attribute = "name",
       .value = "domain"},
      {.name = "nothing chosen", .xpath = "//form[input or div]//input[@type='hidden'][@name='cert']", .attribute = "value",
       .value = ""},
      {.name = "marked invalid and described",
       .xpath = "//input[@id='agent_deploy_cert'][@aria-invalid='true'][@aria-describedby='agent_deploy_error']", .count = 1},
      {.name = "reason beside it", .xpath = "//div[@data-cert-picker]/following-sibling::p[@id='agent_deploy_error'][@role='alert']",
       .text = "No domain is called \u201c<x>&\u201d."},
  };
  ExpectXPath(main, checks);

  d.DeployError.clear();
  d.DeployTyped.clear();
  pugi::xml_document plain;
  auto fresh = Main(plain, d, "operator");
  const XPathCheck kFresh[] = {
      {.name = "no reason", .xpath = "//*[@id='agent_deploy_error'] | //input[@aria-invalid]", .count = 0},
      {.name = "the row pickers post no text", .xpath = "//input[@name='domain']", .count = 1},
  };
  ExpectXPath(fresh, kFresh);
}

TEST(AgentDetailPageTest, HeaderIdentityAndDeployments) {
  AgentDetail d = Detail({}, 0);
  d.Agent.Name = "Front <door> & co";
  d.Agent.Capabilities = {"certified-app", "glimmerant", "remove"};
  d.Agent.OnServer = true;
  d.Flash = "Saved <b>&";
  d.Tasks = {{.ID = "t1", .CertID = "c1", .Domain = "a&b.example.com", .Type = "mystery", .Label = ""}};
  for (std::string_view lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    pugi::xml_document doc;
    auto main = Main(doc, d, "admin", lang);
    const XPathCheck checks[] = {
        {.name = "title", .xpath = "/html/head/title[starts-with(.,'Front <door> & co \u2013 Agent')]", .count = 1},
        {.name = "code badge", .xpath = "//span[contains(@class,'font-mono')][.='A007']", .count = 1},
        {.name = "name as text", .xpath = "//h1", .text = "Front <door> & co"},
        {.name = "only the certified badge", .xpath = "//h1/following-sibling::span[@class='badge']", .count = 2},
        {.name = "flash as text", .xpath = "//div[@data-flash]", .text = "Saved <b>&"},
        {.name = "raw type of an unknown deployer", .xpath = "//tbody/tr/td[2]/span", .text = "mystery"},
        {.name = "link to the task's state", .xpath = "//tbody/tr/td[2]/a[@data-task-state]", .attribute = "href",
         .value = "/certificates/c1#task-t1"},
        {.name = "domain link", .xpath = "//tbody//a[@href='/certificates/c1']", .text = "a&b.example.com"},
        {.name = "no new deployment form without domains", .xpath = "//*[@id='agent_deploy_cert']", .count = 0},
        {.name = "own versions are never outdated", .xpath = "//dl/div[dt[.='Version']]/dd",
         .text = lang == "en" ? "v1.0.14-1" : std::optional<std::string_view>()},
        {.name = "agent ID row", .xpath = "//dl/div/dd[contains(@class,'font-mono')]", .text = kID},
        {.name = "rename keeps the name", .xpath = "//input[@id='name']", .attribute = "value",
         .value = "Front <door> & co"},
        {.name = "host as placeholder", .xpath = "//input[@id='name']", .attribute = "placeholder", .value = "web1"},
    };
    ExpectXPath(main, checks);
  }

  AgentDetail bare = Detail();
  bare.Agent = AgentRow{.ID = kID, .Status = "lost", .Capabilities = {"glimmerant"}, .ServerVersion = "v2"};
  pugi::xml_document doc;
  auto main = Main(doc, bare);
  const XPathCheck kBare[] = {
      {.name = "no code badge", .xpath = "//span[contains(@class,'font-mono')][starts-with(.,'A')]", .count = 0},
      {.name = "heading still named", .xpath = "//h1", .text = kID},
      {.name = "raw status in crit colours", .xpath = "//span[@data-status='lost'][contains(@class,'text-crit')]",
       .text = "lost"},
      {.name = "glimmerant badge", .xpath = "//span[@class='badge'][.='Glimmerant']", .count = 1},
      {.name = "no version row", .xpath = "//dl/div[dt[.='Version']]", .count = 0},
      {.name = "no deployments text", .xpath = "//div[@data-deployments]/p[starts-with(.,'No deployment')]", .count = 1},
      {.name = "enrolled dash", .xpath = "//dl/div[dt[.='Enrolled']]/dd", .text = "\u2014"},
  };
  ExpectXPath(main, kBare);
  auto ctx = Lang("en");
  EXPECT_NE(Render(ctx, AgentDetailPage(ctx, kClock, As("viewer"), bare)).find("data-agent-host=\"data-agent-host\"> </p>"),
            std::string::npos);

  bare.Agent.Addresses = {"198.51.100.4"};
  bare.Agent.Platform = "windows-amd64";
  pugi::xml_document doc2;
  EXPECT_EQ(XPathString(Main(doc2, bare), "//p[@data-agent-host]"), " \u00b7 198.51.100.4 \u00b7 windows-amd64");
}

TEST(AgentDetailPageTest, RemovalCardStates) {
  const std::string no_details = i18n::TextOf("msg.agent.remove_no_details").Encode();
  const std::string long_error(500, 'x');
  const struct {
    std::string_view name, lang;
    bool can_remove, pending;
    std::string error;
    std::size_t uninstall, disabled, withdraw;
    std::string_view failure;
  } kStates[] = {
      {.name = "idle", .lang = "en", .can_remove = true, .uninstall = 1},
      {.name = "unsupported", .lang = "en", .can_remove = false, .disabled = 1},
      {.name = "pending without capability", .lang = "en", .can_remove = false, .pending = true, .withdraw = 1},
      {.name = "failed without details, German", .lang = "de", .can_remove = true, .error = no_details, .uninstall = 1,
       .failure = "Die letzte Deinstallation ist auf dem Host fehlgeschlagen: der Agent hat einen Fehler ohne Details "
                  "gemeldet"},
      {.name = "failed plain", .lang = "en", .can_remove = true, .error = long_error, .uninstall = 1},
  };
  for (const auto& s : kStates) {
    SCOPED_TRACE(s.name);
    AgentRow a = Agent();
    a.CanRemove = s.can_remove;
    a.RemovePending = s.pending;
    a.RemoveError = s.error;
    pugi::xml_document doc;
    auto root = Fragment(
        doc, [&](const base::Context& ctx, html::Writer& w) { removeCard(ctx, w, As("admin"), a); }, s.lang);
    std::string failure(s.failure);
    if (s.error == long_error) failure = "The last uninstall failed on the host: " + long_error;
    const XPathCheck checks[] = {
        {.name = "uninstall form", .xpath = "//form[@action=$a][@data-confirm]", .vars = {{"a", "/agents/" + kID + "/uninstall"}},
         .count = s.uninstall},
        {.name = "disabled button", .xpath = "//button[@disabled][@title]", .count = s.disabled},
        {.name = "hint below", .xpath = "//button[@disabled]/following-sibling::p", .count = s.disabled},
        {.name = "withdraw form", .xpath = "//form[@action=$a][not(@data-confirm)]",
         .vars = {{"a", "/agents/" + kID + "/uninstall/cancel"}}, .count = s.withdraw},
        {.name = "spinner", .xpath = "//p[contains(@class,'text-warn')]/*[local-name()='svg']", .count = s.withdraw},
        {.name = "help", .xpath = "//p[@class='mb-3 text-sm text-slate-400']", .count = s.pending ? 0u : 1u},
        {.name = "delete record", .xpath = "//form[@action=$a][@class='mt-3'][@data-confirm]",
         .vars = {{"a", "/agents/" + kID + "/delete"}}, .count = 1},
        {.name = "failure box", .xpath = "//div[contains(@class,'bg-crit-bg')]", .count = s.error.empty() ? 0u : 1u},
        {.name = "failure text", .xpath = "//div[contains(@class,'bg-crit-bg')]",
         .text = failure.empty() ? std::optional<std::string_view>() : std::optional<std::string_view>(failure)},
        {.name = "no back field", .xpath = "//input[@name='back']", .count = 0},
    };
    ExpectXPath(root, checks);
  }
  pugi::xml_document doc;
  auto root = Fragment(doc, [&](const base::Context& ctx, html::Writer& w) { removeCard(ctx, w, As("admin"), Agent()); });
  EXPECT_EQ(html::XPathAttribute(root, "//form[contains(@action,'/uninstall')]", "data-confirm"),
            "Uninstall WEB1 completely from its host? This cannot be undone; a new installation is needed afterwards.");
  EXPECT_EQ(XPathString(root, "//h2"), "Remove agent");
}

// A stored removal error cut inside a UTF-8 character is shown without
// breaking the page.
TEST(AgentDetailPageTest, RemovalErrorCutInsideACharacter) {
  AgentDetail d = Detail();
  d.Agent.RemoveError = std::string(499, 'a') + "\xc3";
  pugi::xml_document doc;
  auto main = Main(doc, d);
  EXPECT_EQ(XPathCount(main, "//div[@data-remove-card]/div[contains(@class,'bg-crit-bg')]"), 1u);
}

TEST(AppsCardTest, ScanStatesFoldsAndNotes) {
  AgentApp internal = App("int");
  internal.Internal = true;
  AgentApp ignored = App("ign");
  ignored.Ignored = true;
  ignored.Internal = true;
  const struct {
    std::string_view name;
    AgentDetail d;
    std::string role;
    std::size_t scan_form, pending, cannot, main_rows, internal_fold, ignored_fold;
    std::string_view body;
  } kCases[] = {
      {.name = "no scan yet",
       .d = [] { AgentDetail d = Detail(); d.ScannedAt = {}; return d; }(),
       .role = "operator",
       .scan_form = 1,
       .body = "No scan yet. The agent scans after it starts and regularly after that, or right away with \"Scan now\"."},
      {.name = "no scan, viewer",
       .d = [] { AgentDetail d = Detail(); d.ScannedAt = {}; return d; }(),
       .role = "viewer",
       .body = "No scan yet. The agent scans after it starts and regularly after that, or right away with \"Scan now\"."},
      {.name = "cannot scan",
       .d = [] { AgentDetail d = Detail(); d.ScannedAt = {}; d.Agent.CanScan = false; return d; }(),
       .role = "admin",
       .cannot = 1,
       .body = "This agent version cannot scan its system yet. Update the agent."},
      {.name = "pending",
       .d = [] { AgentDetail d = Detail({App("a")}); d.ScanPending = true; return d; }(),
       .role = "operator",
       .pending = 1,
       .main_rows = 1},
      {.name = "empty scan", .d = Detail(), .role = "operator", .scan_form = 1, .body = "No applications with TLS found."},
      {.name = "only folded",
       .d = Detail({internal, ignored}),
       .role = "operator",
       .scan_form = 1,
       .internal_fold = 1,
       .ignored_fold = 1,
       .body = "Only internal or ignored applications found."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto root = Fragment(doc, [&](const base::Context& ctx, html::Writer& w) {
      appsCard(ctx, kClock, w, As(c.role), c.d);
    });
    const XPathCheck checks[] = {
        {.name = "scan form", .xpath = "//form[contains(@action,'/scan')]", .count = c.scan_form},
        {.name = "pending button", .xpath = "//button[@disabled][contains(@class,'cursor-wait')][.='Scanning \u2026']",
         .count = c.pending},
        {.name = "cannot-scan button", .xpath = "//button[@disabled][@title][.='Scan now']", .count = c.cannot},
        {.name = "main rows", .xpath = "//div[@data-apps-card]/ul/li", .count = c.main_rows},
        {.name = "internal fold", .xpath = "//details[@data-fold='internal']/summary[.='Internal (1)']",
         .count = c.internal_fold},
        {.name = "ignored fold", .xpath = "//details[@data-fold='ignored']/summary[.='Ignored (1)']",
         .count = c.ignored_fold},
        {.name = "ignored and internal only in ignored", .xpath = "//details[@data-fold='internal']/ul/li",
         .count = c.internal_fold},
        {.name = "body text", .xpath = "//div[@data-apps-card]/p",
         .text = c.body.empty() ? std::optional<std::string_view>() : c.body},
        {.name = "scan line", .xpath = "//p[@data-scanned]",
         .text = base::IsZero(c.d.ScannedAt) ? std::optional<std::string_view>() : "Scanned 2026-03-01 11:00"},
    };
    ExpectXPath(root, checks);
  }

  // Notes without a scan, one without a stored message.
  AgentDetail notes = Detail();
  notes.ScannedAt = {};
  notes.ScanErrors = {"every user", "plain <note>"};
  notes.ScanErrorsMsg = {i18n::TextOf("msg.scan.untrusted.everyone").Encode()};
  pugi::xml_document doc;
  auto root = Fragment(
      doc, [&](const base::Context& ctx, html::Writer& w) { appsCard(ctx, kClock, w, As("viewer"), notes); }, "de");
  EXPECT_EQ(XPathString(root, "//details/summary"), "Scan-Hinweise (2)");
  EXPECT_EQ(XPathCount(root, "//details[not(@open)]/ul/li"), 2u);
  EXPECT_EQ(XPathString(root, "//details/ul/li[2]"), "plain <note>");
  EXPECT_NE(XPathString(root, "//details/ul/li[1]"), "every user");
}

// A list longer than a page shows one page of it and links to the pages
// beside it; short lists stay whole, a fold turned to another page is open,
// and the bulk boxes are those of the rows shown.
TEST(AppsCardTest, LongListsShowAPageAndLinkToTheOthers) {
  auto apps = [](int main, int internal) {
    std::vector<AgentApp> out;
    for (int i = 0; i < main + internal; i++) {
      out.push_back(App("app" + std::to_string(i)));
      out.back().Internal = i >= main;
      out.back().Bulk = "deploy";
    }
    return out;
  };
  const std::string base = "/agents/" + kID + "?page=";
  const struct {
    std::string_view name;
    int main, internal;
    std::int64_t page;
    std::string_view lang;
    std::size_t main_rows, internal_rows, pagers, open_folds;
    std::string_view range, first_row, prev, next, prev_text, next_text, select_all;
  } kCases[] = {
      {.name = "first page", .main = 120, .page = 1, .lang = "en", .main_rows = 50, .pagers = 1,
       .range = "1\u201350 of 120", .first_row = "app0", .next = "2", .next_text = "Next page \u2192",
       .select_all = " Select all (50)"},
      {.name = "middle page in German", .main = 120, .page = 2, .lang = "de", .main_rows = 50, .pagers = 1,
       .range = "51\u2013100 von 120", .first_row = "app50", .prev = "1", .next = "3",
       .prev_text = "\u2190 Vorherige Seite", .next_text = "N\u00e4chste Seite \u2192"},
      {.name = "last page", .main = 120, .page = 3, .lang = "en", .main_rows = 20, .pagers = 1,
       .range = "101\u2013120 of 120", .first_row = "app100", .prev = "2", .prev_text = "\u2190 Previous page",
       .select_all = " Select all (20)"},
      {.name = "past the last page", .main = 120, .page = 9, .lang = "en", .main_rows = 20, .pagers = 1,
       .range = "101\u2013120 of 120", .first_row = "app100", .prev = "2"},
      {.name = "one page exactly", .main = 50, .page = 1, .lang = "en", .main_rows = 50, .first_row = "app0",
       .select_all = " Select all (50)"},
      {.name = "a short list stays whole on a later page", .main = 5, .internal = 60, .page = 2, .lang = "en",
       .main_rows = 5, .internal_rows = 10, .pagers = 1, .open_folds = 1, .range = "51\u201360 of 60",
       .first_row = "app0", .prev = "1", .select_all = " Select all (15)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentDetail d = Detail(apps(c.main, c.internal), 2);
    d.AppsPage = c.page;
    pugi::xml_document doc;
    auto root = Fragment(
        doc, [&](const base::Context& ctx, html::Writer& w) { appsCard(ctx, kClock, w, As("operator"), d); }, c.lang);
    auto opt = [](std::string_view v) { return v.empty() ? std::optional<std::string_view>() : v; };
    const std::string prev = base + std::string(c.prev), next = base + std::string(c.next);
    const XPathCheck checks[] = {
        {.name = "main rows", .xpath = "//div[@data-apps-card]/ul/li", .count = c.main_rows},
        {.name = "first main row", .xpath = "//div[@data-apps-card]/ul/li[1]//span[contains(@class,'break-all')]",
         .text = c.first_row},
        {.name = "internal rows", .xpath = "//details[@data-fold='internal']/ul/li", .count = c.internal_rows},
        {.name = "open folds", .xpath = "//details[@open]", .count = c.open_folds},
        {.name = "pagers", .xpath = "//div[@data-apps-pager]", .count = c.pagers},
        {.name = "range", .xpath = "//div[@data-apps-pager]/span[@data-apps-range]", .text = opt(c.range)},
        {.name = "previous", .xpath = "//a[@data-apps-prev]", .attribute = "href",
         .value = c.prev.empty() ? std::optional<std::string_view>() : std::string_view(prev)},
        {.name = "previous text", .xpath = "//a[@data-apps-prev]", .text = opt(c.prev_text)},
        {.name = "next", .xpath = "//a[@data-apps-next]", .attribute = "href",
         .value = c.next.empty() ? std::optional<std::string_view>() : std::string_view(next)},
        {.name = "next text", .xpath = "//a[@data-apps-next]", .text = opt(c.next_text)},
        {.name = "bulk boxes of the rows shown", .xpath = "//li//input[@name='app'][@form='bulk-setup']",
         .count = c.main_rows + c.internal_rows},
        {.name = "select-all label", .xpath = "//label[input[@data-bulk-all]]", .text = opt(c.select_all)},
    };
    ExpectXPath(root, checks);
  }
}

TEST(BulkSetupFormTest, PresenceAndTemplate) {
  const struct {
    std::string_view name;
    std::vector<std::string> bulk;
    std::string role;
    std::size_t form, cells, boxes, templ;
  } kCases[] = {
      {.name = "one bulk app", .bulk = {"deploy", ""}, .role = "operator"},
      {.name = "two deploys", .bulk = {"deploy", "deploy", ""}, .role = "operator", .form = 1, .cells = 3, .boxes = 2},
      {.name = "with a create", .bulk = {"deploy", "create"}, .role = "admin", .form = 1, .cells = 2, .boxes = 2,
       .templ = 1},
      {.name = "viewer", .bulk = {"deploy", "create"}, .role = "viewer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<AgentApp> apps;
    for (const std::string& b : c.bulk) {
      apps.push_back(App("a" + std::to_string(apps.size())));
      apps.back().Bulk = b;
    }
    AgentDetail d = Detail(apps, 3);
    const std::string stamp = d.ScanStamp();
    pugi::xml_document doc;
    auto main = Main(doc, d, c.role);
    const XPathCheck checks[] = {
        {.name = "form", .xpath = "//form[@id='bulk-setup'][@data-bulk-form][@method='post']", .count = c.form},
        {.name = "stamp", .xpath = "//form[@id='bulk-setup']/input[@name='scan']", .attribute = "value",
         .value = c.form ? std::optional<std::string_view>(stamp) : std::nullopt},
        {.name = "script after it", .xpath = "//form[@id='bulk-setup']/following-sibling::*[1][local-name()='script']",
         .count = c.form},
        {.name = "select-all label", .xpath = "//label[input[@data-bulk-all]]", .text = c.form ? " Select all (2)" : ""},
        {.name = "bulk cells", .xpath = "//li/span[contains(@class,'w-4')]", .count = c.cells},
        {.name = "boxes", .xpath = "//li//input[@type='checkbox'][@name='app'][@form='bulk-setup']", .count = c.boxes},
        {.name = "template: starts with the first",
         .xpath = "//div[@data-bulk-template][label[@for='bulk_template']]/div[@data-cert-picker]"
                  "[@data-cert-list='templates'][@data-cert-selected='c0']"
                  "[input[@id='bulk_template'][@value='d0.example.com'][not(@required)]]"
                  "[input[@type='hidden'][@name='template'][@value='c0']]",
         .count = c.templ},
        {.name = "no list of templates", .xpath = "//option | //template", .count = 0},
        {.name = "template hint", .xpath = "//form[@id='bulk-setup']/p", .count = c.templ},
        {.name = "submit disabled", .xpath = "//button[@data-bulk-submit][@disabled]/span[@data-bulk-count]",
         .text = c.form ? "(0)" : ""},
    };
    ExpectXPath(main, checks);
  }
}

// The eight cases of the action column, for the roles and the number of
// managed certificates.
TEST(AppRowTest, ActionCases) {
  AgentApp deployed = App("deployed");
  deployed.Deployed = true;
  deployed.MatchID = "c0";
  deployed.MatchName = "d0.example.com";
  deployed.DeployURL = "/certificates/c0/tasks/new?agent=x";
  AgentApp deploy = App("deploy");
  deploy.MatchID = "c0";
  deploy.MatchName = "d0.example.com";
  deploy.DeployURL = "/certificates/c0/tasks/new?agent=x&app=1";
  deploy.SuggestType = "nginx";
  AgentApp choose = deploy;
  choose.DeployURL.clear();
  choose.ChooseURL = "/certificates/c0/tasks/new?agent=x";
  AgentApp matched = App("matched");
  matched.MatchID = "c1";
  matched.MatchName = "d1.example.com";
  AgentApp pick = App("pick");
  pick.CreateURL = "/certificates/new?names=p.example.com";
  pick.SuggestType = "nginx";
  AgentApp pick_no_create = pick;
  pick_no_create.CreateURL.clear();
  AgentApp nothing = App("nothing");
  nothing.Key.clear();

  // What the action column shows, per case, for viewer/operator and 0, 1 and 2 certificates.
  const struct {
    std::string_view name;
    AgentApp app;
    const char* want[2][3];
  } kCases[] = {
      {.name = "deployed", .app = deployed,
       .want = {{"deployed", "deployed", "deployed"}, {"deployed", "deployed", "deployed"}}},
      {.name = "deploy", .app = deploy, .want = {{"deploy", "deploy", "deploy"}, {"deploy", "deploy", "form"}}},
      {.name = "choose", .app = choose, .want = {{"choose", "choose", "choose"}, {"choose", "choose", "form"}}},
      {.name = "matched", .app = matched, .want = {{"matched", "matched", "matched"}, {"matched", "matched", "matched"}}},
      {.name = "pick", .app = pick, .want = {{"create", "create", "create"}, {"create", "pick", "pick"}}},
      {.name = "pick without create", .app = pick_no_create, .want = {{"", "", ""}, {"", "pick", "pick"}}},
      {.name = "nothing", .app = nothing, .want = {{"", "", ""}, {"", "", ""}}},
  };
  const char* kShows[][2] = {
      {"deployed", "//a[contains(@class,'bg-ok-bg')][.='Deployment set up']"},
      {"deploy", "//a[@class='btn btn-primary'][.='Add deployment']"},
      {"choose", "//a[@class='btn btn-ghost'][.='Choose deployment']"},
      {"matched", "//a[contains(@class,'text-xs')][.='d1.example.com']"},
      {"create", "//a[@class='btn btn-ghost'][.='Add domain']"},
      {"pick", "//form[@method='get'][button[.='Choose certificate']]"},
      {"form", "//form[@method='get'][@autocomplete='off']"},
  };
  for (const auto& c : kCases) {
    for (int op = 0; op < 2; op++) {
      for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(std::string(c.name) + (op ? " operator " : " viewer ") + std::to_string(n));
        AgentDetail d = Detail({c.app}, n);
        pugi::xml_document doc;
        auto action = Row(doc, d, d.Apps[0], op ? "operator" : "viewer").select_node("//div[@data-app-action]").node();
        ASSERT_TRUE(action);
        for (const auto& [shows, xpath] : kShows) {
          SCOPED_TRACE(shows);
          EXPECT_EQ(XPathCount(action, xpath), std::string_view(c.want[op][n]) == shows ? 1u : 0u);
        }
        const bool ignore = op && !c.app.Deployed && !c.app.Key.empty();
        EXPECT_EQ(XPathCount(action, "//form[contains(@action,'/apps/ignore')]"), ignore ? 1u : 0u);
      }
    }
  }
}

TEST(AppRowTest, LinesAndBadges) {
  AgentApp docker = App("");
  docker.Kind = "docker";
  docker.TLS = false;
  docker.Listen = {"8443"};
  AgentApp plain = App("site");
  plain.TLS = false;
  plain.Hosts = {"a.example.com", "b.example.com"};
  plain.Listen = {"443", "8443"};
  plain.Managed = "certbot";
  plain.ManagedBy = "certbot renews /etc/letsencrypt";
  plain.Container = "web";
  plain.RenewedBy = "unknown";
  plain.RenewalDetail = "changed 2026-02-01";
  plain.CertFile = "/etc/ssl/a.pem";
  plain.KeyFile = "/etc/ssl/a.key";
  plain.Thumbprint = "ABCDEF";
  plain.SharedWith = {"other"};
  plain.Missing = {"c.example.com"};
  plain.MatchName = "a.example.com";
  plain.PartialName = "part.example.com";
  plain.AddNamesURL = "/certificates/c0/edit?add=c.example.com";
  plain.Untrusted = true;
  plain.UntrustedReason = "folder writable by every user";
  plain.Source = "/etc/nginx/sites-enabled/site";
  AgentApp thumb = App("thumb");
  thumb.Thumbprint = "ABCDEF";
  thumb.ManagedBy = "Windows";
  thumb.Kind = "rdp";

  pugi::xml_document d1;
  auto docker_row = Row(d1, Detail({docker}), docker);
  const XPathCheck kDocker[] = {
      {.name = "no no-TLS badge for docker", .xpath = "//span[@class='badge']", .count = 0},
      {.name = "ports without separator", .xpath = "//div[contains(@class,'text-sm')]/span", .text = "port 8443"},
      {.name = "title alone", .xpath = "//div[contains(@class,'items-baseline')]/span", .count = 1},
  };
  ExpectXPath(docker_row, kDocker);

  for (std::string role : {"viewer", "operator"}) {
    SCOPED_TRACE(role);
    pugi::xml_document doc;
    auto row = Row(doc, Detail({plain}), plain, role);
    const XPathCheck checks[] = {
        {.name = "no TLS", .xpath = "//span[@class='badge'][.='no TLS']", .count = 1},
        {.name = "manager as title", .xpath = "//span[@class='badge'][.='certbot']", .attribute = "title",
         .value = "certbot renews /etc/letsencrypt"},
        {.name = "no manager line", .xpath = "//div[.='certbot renews /etc/letsencrypt']", .count = 0},
        {.name = "container", .xpath = "//span[@class='badge'][.='container web']", .count = 1},
        {.name = "renewed unknown", .xpath = "//span[contains(@class,'text-warn')][@title='changed 2026-02-01']",
         .text = "replaced recently, no renewal found (by hand or from elsewhere?)"},
        {.name = "untrusted without title", .xpath = "//span[contains(@class,'text-crit')][not(@title)]",
         .text = "untrusted location"},
        {.name = "addresses", .xpath = "//div[contains(@class,'text-sm')]",
         .text = "a.example.com, b.example.com \u00b7 port 443, 8443"},
        {.name = "file line with key as title", .xpath = "//div[contains(@class,'font-mono')][@title='/etc/ssl/a.key']",
         .text = "/etc/ssl/a.pem"},
        {.name = "no thumbprint", .xpath = "//div[.='ABCDEF']", .count = 0},
        {.name = "source", .xpath = "//div[.='from /etc/nginx/sites-enabled/site']", .count = 1},
        {.name = "trust lines", .xpath = "//div[starts-with(.,'The suggestion for this find')]", .count = 1},
        {.name = "shared", .xpath = "//div[.='Certificate file shared with other']", .count = 1},
        {.name = "shared-file wording",
         .xpath = "//div[starts-with(.,'part.example.com does not cover all names of the shared file, missing: c.example.com')]",
         .count = 1},
        {.name = "add names only for operators", .xpath = "//a[.='Add names']", .count = role == "operator" ? 1u : 0u},
    };
    ExpectXPath(row, checks);
  }

  pugi::xml_document d3;
  auto thumb_row = Row(d3, Detail({thumb}), thumb, "operator", "de");
  const XPathCheck kThumb[] = {
      {.name = "thumbprint line", .xpath = "//div[contains(@class,'font-mono')][not(@title)]", .text = "ABCDEF"},
      {.name = "manager line", .xpath = "//div[.='Windows']", .count = 1},
      {.name = "kind label", .xpath = "//div[contains(@class,'items-baseline')]/span[1]", .text = "Remotedesktop (RDP)"},
  };
  ExpectXPath(thumb_row, kThumb);

  const struct {
    std::string_view name;
    std::chrono::hours ahead;
    std::string_view cls;
  } kExpiry[] = {{.name = "30 days", .ahead = std::chrono::hours(24 * 30), .cls = "text-slate-200"},
                 {.name = "29 days", .ahead = std::chrono::hours(24 * 29), .cls = "text-warn"},
                 {.name = "past", .ahead = std::chrono::hours(-1), .cls = "text-crit"}};
  for (const auto& e : kExpiry) {
    SCOPED_TRACE(e.name);
    AgentApp a = App("x");
    a.HasCert = true;
    a.CertSubject = "CN=x";
    a.CertIssuer = "R3";
    a.CertExpires = kClock.Now() + e.ahead;
    pugi::xml_document doc;
    auto row = Row(doc, Detail({a}), a);
    EXPECT_EQ(html::XPathAttribute(row, "//div[starts-with(.,'Certificate: ')]/span[2]", "class"), e.cls);
    EXPECT_EQ(XPathCount(row, "//div[starts-with(.,'Certificate: CN=x \u00b7 R3 \u00b7 valid until ')]"), 1u);
  }
}

TEST(AppRowFormsTest, IgnoreDeployAndCertSelect) {
  AgentApp ign = App("i");
  ign.Ignored = true;
  const struct {
    std::string_view name;
    AgentApp app;
    std::string_view value, label;
    bool title;
  } kIgnore[] = {{.name = "ignored", .app = ign, .value = "0", .label = "Show again", .title = false},
                 {.name = "shown", .app = App("s"), .value = "1", .label = "Ignore", .title = true}};
  for (const auto& c : kIgnore) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto root = Fragment(doc, [&](const base::Context& ctx, html::Writer& w) {
      appIgnoreForm(ctx, w, As("operator"), Detail(), c.app);
    });
    EXPECT_EQ(html::XPathAttribute(root, "//input[@name='ignore']", "value"), c.value);
    EXPECT_EQ(html::XPathAttribute(root, "//input[@name='key']", "value"), c.app.Key);
    EXPECT_EQ(XPathString(root, "//button"), c.label);
    EXPECT_EQ(XPathCount(root, "//button[@title]"), c.title ? 1u : 0u);
  }

  AgentApp deploy = App("d");
  deploy.MatchID = "c1";
  deploy.MatchName = "d1.example.com";
  deploy.DeployURL = "/x";
  deploy.RenewedBy = "certbot";
  AgentApp choose = App("c");
  choose.MatchID = "c1";
  choose.MatchName = "d1.example.com";
  choose.ChooseURL = "/x";
  choose.RenewedBy = "certbot";
  choose.SuggestType = "nginx";
  const struct {
    std::string_view name;
    AgentApp app;
    std::size_t preset, primary, warn, ghost;
  } kDeploy[] = {{.name = "deploy with renewal", .app = deploy, .primary = 1, .warn = 1},
                 {.name = "choose", .app = choose, .preset = 1, .ghost = 1}};
  for (const auto& c : kDeploy) {
    SCOPED_TRACE(c.name);
    AgentDetail d = Detail({c.app}, 3);
    pugi::xml_document doc;
    auto root = Fragment(doc, [&](const base::Context& ctx, html::Writer& w) { appDeployForm(ctx, w, d, d.Apps[0]); });
    const XPathCheck checks[] = {
        {.name = "preset", .xpath = "//input[@name='preset']", .count = c.preset},
        {.name = "primary", .xpath = "//button[@class='btn btn-primary'][.='Add deployment']", .count = c.primary},
        {.name = "warning", .xpath = "//div[contains(@class,'text-warn')]", .count = c.warn},
        {.name = "ghost", .xpath = "//button[@class='btn btn-ghost'][.='Choose deployment']", .count = c.ghost},
        {.name = "preselected certificate", .xpath = "//div[@data-cert-picker][@data-cert-selected='c1']/input[@role]",
         .attribute = "value", .value = "d1.example.com"},
        {.name = "its ID posted", .xpath = "//input[@type='hidden'][@name='cert']", .attribute = "value", .value = "c1"},
    };
    ExpectXPath(root, checks);
  }
  pugi::xml_document preset_doc;
  AgentDetail pd = Detail({choose}, 3);
  auto preset_root =
      Fragment(preset_doc, [&](const base::Context& ctx, html::Writer& w) { appDeployForm(ctx, w, pd, pd.Apps[0]); });
  EXPECT_EQ(html::XPathAttribute(preset_root, "//input[@name='preset']", "value"), "app=0&scan=1772366400000000000");

  // A row's picker: the preselected certificate's name and ID, else empty.
  AgentDetail d = Detail({}, 3);
  const struct {
    std::string_view name;
    std::string preselect, match_name;
    std::string_view label, value;
  } kPicker[] = {
      {.name = "none", .preselect = ""},
      {.name = "a certificate", .preselect = "c2", .match_name = "d2.example.com", .label = "d2.example.com",
       .value = "c2"},
      {.name = "an ID without a name", .preselect = "zz"},
  };
  for (const auto& c : kPicker) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    auto root = Fragment(doc, [&](const base::Context& ctx, html::Writer& w) { rowCertPicker(ctx, w, c.preselect, c.match_name, d); });
    const XPathCheck checks[] = {
        {.name = "picker", .xpath = "/div/div[@data-cert-picker][@data-cert-list='']", .count = 1},
        {.name = "box", .xpath = "//input[@type='text'][@role='combobox'][@aria-expanded='false'][@required]"
                                 "[@aria-label='Choose certificate'][@placeholder='\u2013 Choose domain \u2013']",
         .count = 1},
        {.name = "shown name", .xpath = "//input[@type='text']", .attribute = "value", .value = c.label},
        {.name = "posted ID", .xpath = "//input[@type='hidden'][@name='cert']", .attribute = "value", .value = c.value},
        {.name = "selected for the server", .xpath = "//div[@data-cert-picker]", .attribute = "data-cert-selected",
         .value = c.value},
        {.name = "empty list", .xpath = "//div[@role='listbox'][@data-cert-options][not(node())]", .count = 1},
        {.name = "texts of the list", .xpath = "//div[@data-cert-picker][@data-cert-more][@data-cert-none]", .count = 1},
    };
    ExpectXPath(root, checks);
  }
  pugi::xml_document de_doc;
  auto de = Fragment(
      de_doc, [&](const base::Context& ctx, html::Writer& w) { rowCertPicker(ctx, w, "", "", d); }, "de");
  EXPECT_EQ(html::XPathAttribute(de, "//div[@data-cert-picker]", "data-cert-none"), "Kein Zertifikat passt.");
  EXPECT_EQ(html::XPathAttribute(de, "//input[@role]", "aria-label"), "Zertifikat w\u00e4hlen");
}

// Report fields are text: markup, quotes, bad addresses and invalid UTF-8
// come out escaped or replaced, and the page grows with its rows alone.
TEST(AgentDetailPageTest, HostileReportFieldsAndSize) {
  AgentApp evil = App("<script>alert(1)</script>\"'");
  evil.Hosts = std::vector<std::string>(500, "h\"<>.example.com");
  evil.Source = std::string(10 * 1024, '&');
  evil.CertSubject = "CN=\xff\xfe";
  evil.HasCert = true;
  evil.CreateURL = "javascript:alert(1)";
  evil.DeployURL = "javascript:alert(2)";
  evil.AddNamesURL = "javascript:alert(3)";
  evil.Missing = {"x"};
  evil.Container = "<b>";
  AgentDetail d = Detail({evil}, 1);
  pugi::xml_document doc;
  auto main = Main(doc, d, "operator");
  EXPECT_EQ(XPathCount(main, "//script[contains(.,'alert(1)')]"), 0u);
  EXPECT_EQ(XPathCount(main, "//a[starts-with(@href,'javascript:')]"), 0u);
  EXPECT_EQ(XPathCount(main, "//span[.=$n]", {{"n", evil.Name}}), 1u);

  auto bytes = [](int apps, int certs) {
    std::vector<AgentApp> list;
    for (int i = 0; i < apps; i++) {
      AgentApp a = App("app" + std::to_string(i));
      a.MatchID = "c0";
      a.ChooseURL = "/certificates/c0/tasks/new";
      list.push_back(a);
    }
    AgentDetail big = Detail(list, certs);
    auto ctx = Lang("en");
    return Render(ctx, AgentDetailPage(ctx, kClock, As("operator"), big)).size();
  };
  // The pickers ask the server for the certificates, so the page carries
  // none of them but the ones it starts with.
  EXPECT_EQ(bytes(200, 2000), bytes(200, 200));
}

}  // namespace
}  // namespace quorvane::web::views
