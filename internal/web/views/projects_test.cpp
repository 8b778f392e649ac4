#include "web/views/projects_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/cert_pages.h"
#include "web/views/localca_internal.h"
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

const base::Time kNow = At("2026-03-01T12:00:00Z");

using testing::Operator;
using testing::Viewer;

CertRow Row(std::string id, bool is_ca = false) {
  CertRow r{.ID = std::move(id), .CommonName = "host.example.org", .Status = "active", .NotAfter = kNow + std::chrono::hours(900)};
  r.IsCA = is_ca;
  r.Internal = true;
  return r;
}

ProjectOption Shop() {
  return ProjectOption{.ID = "0123456789abcdef0123456789abcdef",
                       .Name = "Shop & <Co>",
                       .DNSProvider = "hetzner",
                       .DNSCredentialID = "cred1",
                       .DNSCredential = "Hetzner main"};
}

void RenderCard(pugi::xml_document& doc, const User& user, const ProjectGroup& group, bool grouped,
                const base::Context& ctx = Lang("en")) {
  base::FakeClock clock(kNow);
  ASSERT_TRUE(ParsePageForTest(Render(ctx, projectCard(ctx, clock, user, group, grouped)), doc));
}

TEST(ProjectActionTest, UpdateOrCreate) {
  EXPECT_EQ(projectAction(Shop()), "/projects/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(projectAction(ProjectOption{}), "/projects");
}

TEST(ProjectCardTest, TitleCountAndBody) {
  struct Case {
    const char* name;
    ProjectGroup group;
    bool grouped;
    std::string id;
    std::string title;
    std::size_t badges;
    std::size_t tables;
    std::optional<std::string> empty_text;
  };
  ProjectGroup shop{.Project = Shop(), .Rows = {Row("c1"), Row("c2")}};
  const Case cases[] = {
      {"no project, not grouped, empty", ProjectGroup{}, false, "project-", "Managed domains", 0, 0,
       "No domains yet. Add your first one."},
      {"no project, not grouped, with rows", ProjectGroup{.Rows = {Row("c1")}}, false, "project-", "Managed domains", 0, 1,
       std::nullopt},
      {"no project, grouped", ProjectGroup{.Rows = {Row("c1")}}, true, "project-", "Without a project1", 1, 1, std::nullopt},
      {"project, grouped", shop, true, "project-0123456789abcdef0123456789abcdef", "Shop & <Co>2", 1, 1, std::nullopt},
      {"empty project", ProjectGroup{.Project = Shop()}, false, "project-0123456789abcdef0123456789abcdef",
       "Shop & <Co>", 0, 0, "No domain in this project yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    RenderCard(doc, Operator(), c.group, c.grouped);
    const XPathCheck checks[] = {
        {.name = "card id", .xpath = "/section", .attribute = "id", .value = c.id},
        {.name = "title", .xpath = "//h2", .text = c.title},
        {.name = "count badge", .xpath = "//h2/span[contains(@class, 'badge')]", .count = c.badges},
        {.name = "folder icon for a project", .xpath = "//h2/*[local-name()='svg']", .count = c.group.Project.ID.empty() ? 0u : 1u},
        {.name = "table", .xpath = "//table", .count = c.tables},
        {.name = "table with actions", .xpath = "//table/colgroup/col", .count = c.tables * 6},
        {.name = "empty text", .xpath = "/section/p", .count = c.empty_text ? 1u : 0u},
    };
    ExpectXPath(doc, checks);
    if (c.empty_text) {
      EXPECT_EQ(XPathString(doc, "/section/p"), *c.empty_text);
    }
  }
}

TEST(ProjectCardTest, DNSLineAndActionsByRole) {
  ProjectGroup shop{.Project = Shop(), .Rows = {Row("c1")}};
  struct Case {
    const char* name;
    User user;
    ProjectGroup group;
    std::size_t actions;
  };
  ProjectGroup no_project{.Rows = {Row("c1")}};
  no_project.Project.DNSProvider = "hetzner";
  const Case cases[] = {
      {"operator", Operator(), shop, 1},
      {"admin", User{.Role = "admin", .CSRF = "tok-a"}, shop, 1},
      {"viewer", Viewer(), shop, 0},
      {"no project, even for an operator", Operator(), no_project, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    RenderCard(doc, c.user, c.group, true);
    bool dns = c.group.Project.HasDNS();
    const XPathCheck checks[] = {
        {.name = "action block", .xpath = "/section/div[1]/div[2]", .count = c.actions},
        {.name = "DNS line", .xpath = "/section/div[1]/div[1]/div", .count = dns ? 1u : 0u},
    };
    ExpectXPath(doc, checks);
  }
  pugi::xml_document doc;
  RenderCard(doc, Operator(), shop, true);
  const XPathCheck checks[] = {
      {.name = "DNS logo", .xpath = "/section/div[1]/div[1]/div/span[@class='logo-chip']/img", .attribute = "src",
       .value = "/logo/hetzner"},
      {.name = "DNS text", .xpath = "/section/div[1]/div[1]/div/span[2]", .text = "DNS-01 via hetzner \u00b7 Hetzner main"},
      {.name = "add domain first", .xpath = "/section/div[1]/div[2]/*[1]", .attribute = "href",
       .value = "/certificates/new?project=0123456789abcdef0123456789abcdef"},
      {.name = "add domain loads the wizard", .xpath = "/section/div[1]/div[2]/*[1]", .attribute = "hx-boost", .value = "false"},
      {.name = "add domain label", .xpath = "/section/div[1]/div[2]/*[1]", .attribute = "aria-label",
       .value = "Add a domain to this project"},
      {.name = "edit second", .xpath = "/section/div[1]/div[2]/*[2]", .attribute = "href",
       .value = "/projects/0123456789abcdef0123456789abcdef/edit"},
      {.name = "edit title", .xpath = "/section/div[1]/div[2]/*[2]", .attribute = "title", .value = "Edit project"},
      {.name = "delete third", .xpath = "/section/div[1]/div[2]/*[3][self::form]", .attribute = "action",
       .value = "/projects/0123456789abcdef0123456789abcdef/delete"},
      {.name = "delete posts", .xpath = "/section/div[1]/div[2]/form", .attribute = "method", .value = "post"},
      {.name = "delete asks with the name", .xpath = "/section/div[1]/div[2]/form", .attribute = "data-confirm",
       .value = "Delete project Shop & <Co>? Its domains stay, without a project and with the DNS credentials they have."},
      {.name = "delete token", .xpath = "/section/div[1]/div[2]/form/input[@name='csrf_token']", .attribute = "value",
       .value = "tok-9"},
      {.name = "delete label", .xpath = "/section/div[1]/div[2]/form/button[@type='submit']", .attribute = "aria-label",
       .value = "Delete project"},
  };
  ExpectXPath(doc, checks);
}

TEST(ProjectCardTest, LogoCodeOfAProjectIsOneSegment) {
  ProjectGroup g{.Project = Shop()};
  g.Project.DNSProvider = "../admin?x=1";
  pugi::xml_document doc;
  RenderCard(doc, Operator(), g, false);
  EXPECT_EQ(XPathAttribute(doc, "//span[@class='logo-chip']/img", "src"), "/logo/..%2Fadmin%3Fx%3D1");
}

ProjectGroup CACard() {
  LocalCARow root{.ID = "r1", .Name = "Root One", .Root = true, .Purpose = "any", .NotAfter = At("2036-01-01T00:00:00Z"),
                  .HasKey = true};
  LocalCARow sub{.ID = "s1", .Name = "Servers", .Purpose = "tls-server", .NotAfter = At("2031-06-30T12:00:00Z"),
                 .Imported = true, .HasKey = false};
  LocalCARow odd{.ID = "s2", .Name = "Odd", .Purpose = "weird", .NotAfter = At("2030-01-01T00:00:00Z"), .HasKey = true};
  ProjectGroup g;
  g.Rows = {Row("loose")};
  g.CAs = {
      CAGroup{.CA = root, .Depth = 0, .Rows = {Row("ca-sub", true)}, .Expiring = 0},
      CAGroup{.CA = sub, .Depth = 1, .Rows = {Row("l1"), Row("l2"), Row("sub-ca", true)}, .Expiring = 2},
      CAGroup{.CA = odd, .Depth = 2, .Rows = {}, .Expiring = 0},
  };
  return g;
}

TEST(CAGroupCardTest, GroupsPerCA) {
  base::FakeClock clock(kNow);
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), caGroupCard(Lang("en"), clock, Operator(), CACard())), doc));
  const XPathCheck checks[] = {
      {.name = "card id", .xpath = "/section", .attribute = "id", .value = "local-ca"},
      {.name = "title", .xpath = "//h2/span[1]", .text = "Your CAs & certificates"},
      {.name = "header counts every row, CA certificates too", .xpath = "//h2/span[2]", .text = "5"},
      {.name = "hint", .xpath = "/section/div[1]/div/p", .text =
           "Certificates of your own CAs, by issuing CA. Unfold a CA to see it with its targets and its certificates."},
      {.name = "open CA link", .xpath = "/section/div[1]/a", .attribute = "href", .value = "/ca"},
      {.name = "open CA label", .xpath = "/section/div[1]/a", .attribute = "aria-label", .value = "Open CA"},
      {.name = "one group per CA", .xpath = "//details", .count = 3},
      {.name = "closed", .xpath = "//details[@open]", .count = 0},
      {.name = "root not indented", .xpath = "//details[1]", .attribute = "class",
       .value = "ca-group rounded-lg border border-white/10"},
      {.name = "sub CA indented", .xpath = "//details[2]", .attribute = "class",
       .value = "ca-group ml-6 rounded-lg border border-white/10"},
      {.name = "chevron", .xpath = "//details[1]/summary/*[local-name()='svg'][1][contains(@class, 'ca-tree-chevron')]",
       .count = 1},
      {.name = "name", .xpath = "//details[1]/summary/span[1]", .text = "Root One"},
      {.name = "root badge", .xpath = "//details[1]/summary/span[2]", .text = "Root CA"},
      {.name = "purpose badge", .xpath = "//details[2]/summary/span[2]", .text = "TLS server (web servers, services)"},
      {.name = "purpose without text shows the key", .xpath = "//details[3]/summary/span[2]", .text = "localca.purpose.weird"},
      {.name = "root count leaves the CA certificate out", .xpath = "//details[1]/summary/span[3]",
       .text = "0 certificates \u00b7 valid until 2036-01-01"},
      {.name = "no badges for a CA with its key", .xpath = "//details[1]/summary/span", .count = 3},
      {.name = "imported badge", .xpath = "//details[2]/summary/span[3]", .text = "Imported"},
      {.name = "offline badge", .xpath = "//details[2]/summary/span[4]", .text = "No key"},
      {.name = "offline tone", .xpath = "//details[2]/summary/span[4]", .attribute = "class",
       .value = "badge whitespace-nowrap bg-warn-bg text-warn"},
      {.name = "sub count", .xpath = "//details[2]/summary/span[5]", .text = "2 certificates \u00b7 valid until 2031-06-30"},
      {.name = "expiring badge", .xpath = "//details[2]/summary/span[6]", .text = "2 expiring soon"},
      {.name = "no expiring badge at 0", .xpath = "//details[3]/summary/span", .count = 3},
      {.name = "tables with actions", .xpath = "//details/div/div/table/colgroup[count(col)=6]", .count = 3},
      {.name = "rows of the sub CA", .xpath = "//details[2]//tbody/tr", .count = 3},
      {.name = "the card's own rows are not listed", .xpath = "//a[@href='/certificates/loose']", .count = 0},
  };
  ExpectXPath(doc, checks);
}

// The expiring badge of a CA group agrees with its count in both languages.
TEST(CAGroupCardTest, ExpiringBadgeCountsInBothLanguages) {
  const struct {
    std::string_view lang;
    std::int64_t expiring;
    std::string_view want;
  } kCases[] = {
      {"en", 1, "1 expiring soon"},
      {"en", 3, "3 expiring soon"},
      {"de", 1, "1 l\u00e4uft bald ab"},
      {"de", 3, "3 laufen bald ab"},
  };
  base::FakeClock clock(kNow);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.expiring));
    ProjectGroup g = CACard();
    g.CAs[1].Expiring = c.expiring;
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang(c.lang), caGroupCard(Lang(c.lang), clock, Operator(), g)), doc));
    const XPathCheck checks[] = {{.name = "badge", .xpath = "//details[2]/summary/span[6]", .text = c.want}};
    ExpectXPath(doc, checks);
  }
}

TEST(CABadgesTest, ImportedAndOffline) {
  struct Case {
    bool imported, has_key;
    std::string lang;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {false, true, "en", {}},
      {true, true, "en", {"Imported"}},
      {false, false, "en", {"No key"}},
      {true, false, "de", {"Importiert", "Kein Schl\u00fcssel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.size());
    LocalCARow ca{.ID = "x", .Imported = c.imported, .HasKey = c.has_key};
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest("<root>" + Render(Lang(c.lang), caBadges(Lang(c.lang), ca)) + "</root>", doc));
    std::vector<std::string> texts;
    for (const auto& n : doc.select_nodes("/root/span[@title]")) texts.push_back(n.node().text().get());
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(DomainCountTest, RowsAndCARows) {
  std::vector<ProjectGroup> groups = {ProjectGroup{.Rows = {Row("a"), Row("b")}}, CACard(), ProjectGroup{}};
  EXPECT_EQ(domainCount(groups), 2 + 5);
  EXPECT_EQ(domainCount({}), 0);
}

TEST(ProjectCardTest, BadInputStaysText) {
  ProjectGroup g{.Project = Shop(), .Rows = {Row("c1")}};
  g.Project.ID = "\"><b>x</b>";
  g.Project.Name = "<b>n</b>\u2028" + testing::kBadUTF8 + testing::kLong;
  g.Project.DNSCredential = "<b>c</b>";
  pugi::xml_document doc;
  RenderCard(doc, Operator(), g, true);
  EXPECT_EQ(XPathCount(doc, "//b"), 0u);
  EXPECT_EQ(XPathAttribute(doc, "/section", "id"), "project-\"><b>x</b>");
  ProjectGroup ca = CACard();
  ca.CAs[0].CA.Name = "<b>ca</b>";
  ca.CAs[0].CA.Purpose = "<b>";
  base::FakeClock clock(kNow);
  pugi::xml_document doc2;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), caGroupCard(Lang("en"), clock, Viewer(), ca)), doc2));
  EXPECT_EQ(XPathCount(doc2, "//b"), 0u);
}

TEST(ProjectSelectTest, OptionsAndSelection) {
  ProjectOption plain{.ID = "fedcba9876543210fedcba9876543210", .Name = "Intranet"};
  struct Case {
    const char* name;
    std::vector<ProjectOption> projects;
    std::string selected;
    std::size_t roots;
    std::size_t options;
    std::optional<std::string_view> marked;
  };
  const Case cases[] = {
      {"no projects write nothing", {}, "0123456789abcdef0123456789abcdef", 0, 0, std::nullopt},
      {"no selection", {Shop(), plain}, "", 3, 3, std::nullopt},
      {"the matching ID", {Shop(), plain}, "fedcba9876543210fedcba9876543210", 3, 3, "fedcba9876543210fedcba9876543210"},
      {"an unmatched ID marks nothing", {Shop(), plain}, "ffffffffffffffffffffffffffffffff", 3, 3, std::nullopt},
      {"only an exact match", {Shop(), plain}, "FEDCBA9876543210FEDCBA9876543210", 3, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = Lang("en");
    std::string out = Render(ctx, projectSelect(ctx, c.projects, c.selected));
    if (c.roots == 0) {
      EXPECT_EQ(out, "");
      continue;
    }
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(out, doc));
    const XPathCheck checks[] = {
        {.name = "block, island, script", .xpath = "/*", .count = c.roots},
        {.name = "label", .xpath = "/div/label[@for='project_id']", .text = "Project"},
        {.name = "select", .xpath = "/div/select[@id='project_id' and @name='project_id' and @data-project-select]", .count = 1},
        {.name = "project choice label", .xpath = "//select", .attribute = "data-l-cred", .value = "Credentials of the project"},
        {.name = "hint", .xpath = "//select", .attribute = "title",
         .value = "With a project the domain takes over its DNS credentials and defaults."},
        {.name = "options", .xpath = "//option", .count = c.options},
        {.name = "no project first", .xpath = "//option[1][@value='']", .text = "No project"},
        {.name = "in the given order", .xpath = "//option[3]", .text = "Intranet"},
        {.name = "marked", .xpath = "//option[@selected]", .count = c.marked ? 1u : 0u},
        {.name = "marked value", .xpath = "//option[@selected]", .attribute = "value", .value = c.marked},
        {.name = "island after the block", .xpath = "/div/following-sibling::*[1][self::script]", .attribute = "id",
         .value = "quorvane-projects"},
        {.name = "island type", .xpath = "/script[@id='quorvane-projects']", .attribute = "type", .value = "application/json"},
        {.name = "script after the island", .xpath = "/script[@id='quorvane-projects']/following-sibling::script[not(@id)]",
         .count = 1},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(ProjectSelectTest, IslandHasEveryKeyAndCannotEndTheElement) {
  ProjectOption hostile{.ID = "fedcba9876543210fedcba9876543210",
                        .Name = "</script><script>alert(1)</script> & \u2028\u2029" + testing::kBadUTF8};
  base::Context ctx = Lang("en");
  std::string out = Render(ctx, projectSelect(ctx, {Shop(), hostile}, ""));
  EXPECT_EQ(out.find("<script>alert"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  EXPECT_EQ(XPathCount(doc, "//script"), 2u) << "the island and the script, nothing a value opened";
  std::string island = XPathString(doc, "//script[@id='quorvane-projects']");
  for (std::string_view raw : {"<", ">", "&", "\u2028", "\u2029"}) EXPECT_EQ(island.find(raw), std::string::npos) << raw;
  auto list = nlohmann::ordered_json::parse(island);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& p : list) {
    std::vector<std::string> keys;
    for (const auto& item : p.items()) {
      keys.push_back(item.key());
      EXPECT_TRUE(item.value().is_string()) << item.key();
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "dns_provider", "dns_credential_id", "dns_credential", "ca",
                                              "account_email"}));
  }
  EXPECT_EQ(list[0]["dns_credential"], "Hetzner main");
  EXPECT_EQ(list[1]["dns_provider"], "");
  EXPECT_TRUE(list[1]["name"].get<std::string>().starts_with("</script><script>alert(1)</script> & \u2028\u2029"));
}


ProjectFormData FormData(ProjectOption project) {
  return ProjectFormData{.Project = std::move(project),
                         .Providers = {{.Code = "hetzner", .Name = "Hetzner", .Keys = {"HETZNER_API_TOKEN"}}},
                         .Creds = {{.ID = "cred1", .Name = "Hetzner main", .Provider = "hetzner"}}};
}

TEST(ProjectFormPageTest, NewAndStoredProjects) {
  struct Case {
    const char* name;
    ProjectOption project;
    const char* heading;
    const char* action;
    const char* selected_ca;  // "" for no selected option
    std::size_t islands;
  };
  ProjectOption stored = Shop();
  stored.CA = "zerossl";
  stored.AccountEmail = "ops@example.org";
  ProjectOption odd_ca = Shop();
  odd_ca.CA = "buypass";
  const Case cases[] = {
      {"new", ProjectOption{}, "New project", "/projects", "", 0},
      {"stored, markup in the name", stored, "Shop & <Co>", "/projects/0123456789abcdef0123456789abcdef", "zerossl", 1},
      {"stored CA not offered", odd_ca, "Shop & <Co>", "/projects/0123456789abcdef0123456789abcdef", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Lang("en");
    pugi::xml_document doc;
    pugi::xml_node main = testing::RenderMain(ctx, ProjectFormPage(ctx, FormData(c.project), Operator()), doc);
    EXPECT_EQ(XPathString(doc, "/html/head/title"), "Project \u2013 Quorvane");
    const XPathCheck checks[] = {
        {.name = "back link", .xpath = "div[1]/a[@href='/certificates']", .text = "\u2190 Domains"},
        {.name = "heading", .xpath = "div[1]/h1", .text = c.heading},
        {.name = "subtitle", .xpath = "div[1]/p[starts-with(., 'A project groups domains')]", .count = 1},
        {.name = "action", .xpath = ".//form", .attribute = "action", .value = c.action},
        {.name = "post", .xpath = ".//form", .attribute = "method", .value = "post"},
        {.name = "not boosted", .xpath = ".//form", .attribute = "hx-boost", .value = "false"},
        {.name = "fetch submit", .xpath = ".//form[@data-fetch-submit]", .count = 1},
        {.name = "csrf", .xpath = ".//form/input[1][@name='csrf_token']", .attribute = "value", .value = "tok-9"},
        {.name = "name value", .xpath = ".//input[@id='name'][@name='name'][@required]", .attribute = "value",
         .value = c.project.Name},
        {.name = "name placeholder", .xpath = ".//input[@id='name']", .attribute = "placeholder", .value = "IT group"},
        {.name = "dns fields", .xpath = ".//form//*[@data-dns-fields]", .count = 1},
        {.name = "provider empty", .xpath = ".//input[@data-dns-provider][@name='dns_provider'][@value]", .count = 0},
        {.name = "credential not selected", .xpath = ".//select[@data-dns-cred]/option[@selected]", .count = 0},
        {.name = "five CA choices", .xpath = ".//select[@id='ca'][@name='ca']/option", .count = 5},
        {.name = "no default first", .xpath = ".//select[@id='ca']/option[1][@value='']", .text = "No default"},
        {.name = "choice order",
         .xpath = ".//select[@id='ca']/option[2][@value='staging']/following-sibling::option[1][@value='production']"
                  "/following-sibling::option[1][@value='zerossl']/following-sibling::option[1][@value='google']",
         .count = 1},
        {.name = "selected options", .xpath = ".//select[@id='ca']/option[@selected]",
         .count = *c.selected_ca == '\0' ? 0u : 1u},
        {.name = "account e-mail", .xpath = ".//input[@id='account_email'][@type='email']", .attribute = "value",
         .value = c.project.AccountEmail},
        {.name = "error box", .xpath = ".//form//*[@data-form-error][@role='alert']", .count = 1},
        {.name = "save", .xpath = ".//form/button[@type='submit']", .text = "Save"},
        {.name = "island", .xpath = ".//form/script[@id='quorvane-project-prefill'][@type='application/json']",
         .count = c.islands},
        {.name = "prefill script after the island",
         .xpath = ".//form/script[@id='quorvane-project-prefill']/following-sibling::script[1][not(@type)]",
         .count = c.islands},
    };
    ExpectXPath(main, checks);
    if (*c.selected_ca != '\0') {
      EXPECT_EQ(XPathAttribute(main, ".//select[@id='ca']/option[@selected]", "value"), c.selected_ca);
    }
    if (c.islands == 1) {
      auto island = nlohmann::json::parse(XPathString(main, ".//script[@id='quorvane-project-prefill']"));
      EXPECT_EQ(island, nlohmann::json::parse(R"({"id":"0123456789abcdef0123456789abcdef","name":"Shop & <Co>",)"
                                              R"("dns_provider":"hetzner","dns_credential_id":"cred1",)"
                                              R"("dns_credential":"Hetzner main","ca":")" +
                                              c.project.CA + R"(","account_email":")" + c.project.AccountEmail +
                                              R"("})"));
    }
  }
}

TEST(ProjectFormPageTest, IslandKeepsMarkupInsideItsElement) {
  ProjectOption p = Shop();
  p.Name = "</script><script>alert(1)</script>";
  p.DNSProvider = "\u2028</script>";
  auto ctx = Lang("en");
  std::string page = testing::Render(ctx, ProjectFormPage(ctx, FormData(p), Operator()));
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page, doc));
  EXPECT_EQ(XPathString(doc, "//h1"), p.Name);
  auto island = nlohmann::json::parse(XPathString(doc, "//script[@id='quorvane-project-prefill']"));
  EXPECT_EQ(island["name"], p.Name);
  EXPECT_EQ(island["dns_provider"], p.DNSProvider);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::web::views
