#include "web/views/localca_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "i18n/catalog.h"
#include "web/views/localca_internal.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using testing::At;
using testing::Lang;
using testing::Render;

User Someone(std::string role) { return User{.Username = "u", .Role = std::move(role), .CSRF = "tok-1"}; }

const base::FakeClock kClock{At("2026-03-01T12:00:00Z")};

CertRow Cert(std::string id, std::string cn) {
  return CertRow{.ID = std::move(id), .CommonName = std::move(cn), .Status = "active",
                 .NotAfter = At("2027-01-01T00:00:00Z"), .Internal = true};
}

std::vector<CertRow> Certs(int n) {
  std::vector<CertRow> out;
  for (int i = 0; i < n; ++i) out.push_back(Cert("c" + std::to_string(i), "h" + std::to_string(i) + ".corp.example"));
  return out;
}

LocalCARow Root(std::string id, bool imported = false, bool key = true) {
  return LocalCARow{.ID = std::move(id), .Name = "Example Root CA", .Root = true, .KeyType = "rsa4096",
                    .NotAfter = At("2036-01-01T00:00:00Z"), .FileBase = "example-root-ca", .Imported = imported,
                    .HasKey = key};
}

LocalCARow Sub(std::string id, int certs, bool key = true) {
  return LocalCARow{.ID = std::move(id), .Name = "TLS CA " + std::to_string(certs), .Purpose = "tls-server",
                    .KeyType = "rsa3072", .NotAfter = At("2031-01-01T00:00:00Z"), .Issued = certs,
                    .Certs = Certs(certs), .FileBase = "tls-ca", .HasKey = key};
}

pugi::xml_document Parse(const std::string& out) {
  pugi::xml_document doc;
  EXPECT_TRUE(ParsePageForTest(out, doc));
  return doc;
}

TEST(LocalCATreeTest, RolesNodesAndEmptyStore) {
  LocalCARow root = Root("r1");
  root.Constraints = {"corp.example", "lab.example"};
  root.Children = {Sub("s0", 0), Sub("s10", 10), Sub("s11", 11), Sub("snokey", 1, false)};
  LocalCARow single = Root("r2", /*imported=*/true);
  single.Certs = Certs(2);
  const LocalCAListData full{.Roots = {root, single}, .Flash = "3 certificate(s) imported."};
  const struct {
    std::string_view name;
    std::string role;
    LocalCAListData data;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "empty store, operator",
       .role = "operator",
       .data = {},
       .checks = {{.name = "no certificate import", .xpath = "//a[@href='/ca/certificates/import']", .count = 0},
                  {.name = "no root link", .xpath = "//a[@href='/ca/new']", .count = 0},
                  {.name = "steps", .xpath = "//main//ol/li", .count = 4},
                  {.name = "tree written empty", .xpath = "//div[@data-ca-tree]/*", .count = 0},
                  {.name = "no flash", .xpath = "//div[@role='status']", .count = 0}}},
      {.name = "administrator",
       .role = "admin",
       .data = full,
       .checks = {{.name = "import certificates", .xpath = "//a[@href='/ca/certificates/import'][@hx-boost='false']", .count = 1},
                  {.name = "import CA", .xpath = "//a[@href='/ca/import']", .count = 1},
                  {.name = "new root", .xpath = "//a[@href='/ca/new']", .text = "Create root CA"},
                  {.name = "flash", .xpath = "//div[@role='status']", .text = "3 certificate(s) imported."},
                  {.name = "no steps", .xpath = "//main//ol", .count = 0},
                  {.name = "constraints", .xpath = "//section[1]//p[1]",
                   .text = "valid until 2036-01-01 \u00b7 only corp.example, lab.example"},
                  {.name = "intermediate links on both roots", .xpath = "//a[contains(@href,'/intermediate')]", .count = 2},
                  {.name = "created root does not issue", .xpath = "//a[@href='/ca/r1/issue']", .count = 0},
                  {.name = "imported root issues", .xpath = "//a[@href='/ca/r2/issue']", .count = 1},
                  {.name = "keyless intermediate does not issue", .xpath = "//a[@href='/ca/snokey/issue']", .count = 0},
                  {.name = "no-key badge", .xpath = "//span[contains(@class,'text-warn')]", .text = "No key"},
                  {.name = "plain row without certificates", .xpath = "//div[@class='ca-tree-row'][.//a[@href='/ca/s0']]", .count = 1},
                  {.name = "no chevron without certificates", .xpath = "//div[@class='ca-tree-row'][.//a[@href='/ca/s0']]//*[contains(@class,'ca-tree-chevron')]", .count = 0},
                  {.name = "10 open", .xpath = "//details[@open='open'][.//a[@href='/ca/s10']]", .count = 1},
                  {.name = "11 closed", .xpath = "//details[not(@open)][.//a[@href='/ca/s11']]", .count = 1},
                  {.name = "delete returns to the tree", .xpath = "//form[@action='/certificates/c0/delete']/input[@name='next']",
                   .attribute = "value", .value = "/ca"},
                  {.name = "root's own rows before its children",
                   .xpath = "//section[2]//ul[@class='ca-tree mt-4']/li[1]//a[@href='/certificates/c0']", .count = 1},
                  {.name = "issued badge", .xpath = "(//ul[@class='ca-tree']//span[@title])[1]", .text = "Renewed automatically"}}},
      {.name = "operator",
       .role = "operator",
       .data = full,
       .checks = {{.name = "import certificates", .xpath = "//a[@href='/ca/certificates/import']", .count = 1},
                  {.name = "no CA import", .xpath = "//a[@href='/ca/import']", .count = 0},
                  {.name = "no intermediate link", .xpath = "//a[contains(@href,'/intermediate')]", .count = 0},
                  {.name = "imported root issues", .xpath = "//a[@href='/ca/r2/issue']", .count = 1},
                  {.name = "delete forms", .xpath = "//form[contains(@action,'/delete')]", .count = 24}}},
      {.name = "viewer",
       .role = "viewer",
       .data = full,
       .checks = {{.name = "no action link", .xpath = "//main//a[@hx-boost='false']", .count = 0},
                  {.name = "no form", .xpath = "//main//form", .count = 0},
                  {.name = "tree complete", .xpath = "//a[starts-with(@href,'/certificates/c')]", .count = 24}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx = Lang("en");
    auto doc = Parse(Render(ctx, LocalCAPage(ctx, kClock, Someone(c.role), c.data)));
    ExpectXPath(doc, c.checks);
  }
}

TEST(LocalCATreeTest, RevokedCertificateIsShownRevokedNotRenewed) {
  LocalCARow sub = Sub("s1", 2);
  sub.Certs[0].Status = "revoked";
  LocalCARow root = Root("r1");
  root.Children = {sub};
  const struct {
    std::string_view lang;
    std::string revoked, not_renewed, auto_renewed;
  } kCases[] = {
      {.lang = "en", .revoked = "revoked", .not_renewed = "no longer renewed", .auto_renewed = "Renewed automatically"},
      {.lang = "de", .revoked = i18n::T("de", "status.revoked"), .not_renewed = i18n::T("de", "crl.ca.not_renewed"),
       .auto_renewed = i18n::T("de", "localca.certs.auto")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lang);
    const base::Context ctx = Lang(c.lang);
    auto doc = Parse(Render(ctx, LocalCAPage(ctx, kClock, Someone("operator"), {.Roots = {root}})));
    const std::string date = c.lang == "de" ? "01.01.2027" : "2027-01-01";
#define REVOKED_ROW "//li[.//a[@href='/certificates/c0']]/div[@class='ca-tree-row']"
#define LIVE_ROW "//li[.//a[@href='/certificates/c1']]/div[@class='ca-tree-row']"
    ExpectXPath(doc, std::vector<XPathCheck>{
        {.name = "revoked badge", .xpath = REVOKED_ROW "//span[contains(@class,'text-crit')]", .text = c.revoked},
        {.name = "no renewal badge", .xpath = REVOKED_ROW "//span[@title]", .count = 0},
        {.name = "no longer renewed instead of the date", .xpath = REVOKED_ROW "/div[2]/span", .text = c.not_renewed},
        {.name = "the live one renews", .xpath = LIVE_ROW "//span[@title]", .text = c.auto_renewed},
        {.name = "the live one shows its date", .xpath = LIVE_ROW "/div[2]/span", .text = date},
#undef REVOKED_ROW
#undef LIVE_ROW
    });
  }
}

TEST(LocalCATreeTest, RootWithoutChildrenEndsWithTheNote) {
  const base::Context ctx = Lang("de");
  auto doc = Parse(Render(ctx, LocalCAPage(ctx, kClock, Someone("admin"), {.Roots = {Root("r1")}})));
  const std::string note = i18n::T("de", "localca.no_intermediates");
  ExpectXPath(doc, std::vector<XPathCheck>{
                       {.name = "no list", .xpath = "//ul[contains(@class,'ca-tree')]", .count = 0},
                       {.name = "note", .xpath = "//section/p[last()]", .text = note},
                   });
}

TEST(LocalCADetailTest, KindsAndRoles) {
  LocalCARow created = Root("r1");
  created.CertificateID = "row-r1";
  LocalCARow offline = Root("r2", /*imported=*/true, /*key=*/false);
  LocalCARow sub = Sub("s1", 2);
  sub.InUse = true;
  CertRow revoked = Cert("rv", "old.corp.example");
  revoked.Status = "revoked";
  std::vector<CertRow> issued = {Cert("a", "a.corp.example"), revoked};
  const std::string windows_hint = i18n::T("en", "localca.hint.windows.body", "example-root-ca");
  const std::string intro = i18n::T("en", "localca.trust_intro_intermediate", "Example Root CA");
  const LocalCADetailData root_data{.CA = created, .Root = created};
  const LocalCADetailData offline_data{.CA = offline, .Root = offline};
  const LocalCADetailData sub_data{.CA = sub, .Root = created, .Issued = issued, .CRL = CRLInfo{.Signed = true}};
  const struct {
    std::string_view name;
    std::string role;
    const LocalCADetailData& data;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "created root, administrator",
       .role = "admin",
       .data = root_data,
       .checks = {{.name = "root badge", .xpath = "//h1/following-sibling::span[1]", .text = "Root CA"},
                  {.name = "new intermediate", .xpath = "//a[@href='/ca/r1/intermediate']", .count = 1},
                  {.name = "no issue", .xpath = "//a[@href='/ca/r1/issue']", .count = 0},
                  {.name = "no import", .xpath = "//a[@href='/ca/certificates/import']", .count = 0},
                  {.name = "delete sent by fetch", .xpath = "//form[@action='/ca/r1/delete'][@data-fetch-submit]", .count = 1},
                  {.name = "delete shows its refusal", .xpath = "//form[@action='/ca/r1/delete']//div[@data-form-error]", .count = 1},
                  {.name = "constraint row with dash", .xpath = "//dt[.='Name constraint']/following-sibling::dd[1]", .text = "\u2014"},
                  {.name = "no chain download", .xpath = "//a[@href='/ca/r1/download/chain']", .count = 0},
                  {.name = "cer download", .xpath = "//a[@href='/ca/r1/download/cer'][@download]", .text = "example-root-ca.cer"},
                  {.name = "no issued section", .xpath = "//h2[.='Issued certificates']", .count = 0},
                  {.name = "agents link", .xpath = "//a[@href='/certificates/row-r1']", .count = 1},
                  {.name = "nine hints closed", .xpath = "//main//section[2]//details[not(@open)]/summary", .count = 9},
                  {.name = "hint names the file", .xpath = "//main//section[2]//details[3]/p", .text = windows_hint}}},
      {.name = "offline imported root, operator",
       .role = "operator",
       .data = offline_data,
       .checks = {{.name = "no intermediate", .xpath = "//a[contains(@href,'/intermediate')]", .count = 0},
                  {.name = "no issue", .xpath = "//a[contains(@href,'/issue')]", .count = 0},
                  {.name = "import offered", .xpath = "//a[@href='/ca/certificates/import']", .count = 1},
                  {.name = "key row", .xpath = "//dt[.='Private key']/following-sibling::dd[1]", .text = "not here (CA offline)"},
                  {.name = "issued section", .xpath = "//p[.='None yet.']", .count = 1},
                  {.name = "no delete for an operator", .xpath = "//form[@action='/ca/r2/delete']", .count = 0},
                  {.name = "no agents link", .xpath = "//a[contains(@href,'/certificates/row')]", .count = 0}}},
      {.name = "intermediate in use, administrator",
       .role = "admin",
       .data = sub_data,
       .checks = {{.name = "purpose badge", .xpath = "//h1/following-sibling::span[2]", .text = "TLS server (web servers, services)"},
                  {.name = "chain download", .xpath = "//a[@href='/ca/s1/download/chain']", .count = 1},
                  {.name = "no delete while in use", .xpath = "//form[@action='/ca/s1/delete']", .count = 0},
                  {.name = "revoke link on the valid row", .xpath = "//a[@href='/certificates/a#revoke']", .count = 1},
                  {.name = "no revoke link on the revoked row", .xpath = "//a[@href='/certificates/rv#revoke']", .count = 0},
                  {.name = "revoked text", .xpath = "//li[.//a[@href='/certificates/rv']]//span[.='no longer renewed']", .count = 1},
                  {.name = "delete returns here", .xpath = "//form[@action='/certificates/rv/delete']/input[@name='next']",
                   .attribute = "value", .value = "/ca/s1"},
                  {.name = "hints use the root's base", .xpath = "//main//section[2]//details[5]/p[contains(.,'example-root-ca.pem')]", .count = 1},
                  {.name = "trust intro names the root", .xpath = "//section[2]/p[1]",
                   .text = intro}}},
      {.name = "intermediate, viewer",
       .role = "viewer",
       .data = sub_data,
       .checks = {{.name = "no action", .xpath = "//main//a[@hx-boost='false'][not(@download)]", .count = 0},
                  {.name = "no form", .xpath = "//main//form", .count = 0},
                  {.name = "no revoke link", .xpath = "//a[contains(@href,'#revoke')]", .count = 0},
                  {.name = "downloads", .xpath = "//a[@download][not(contains(@href, '/download/crl'))]", .count = 3},
                  {.name = "the list's download", .xpath = "//div[@id='crl']//a[@download][contains(@href, '/download/crl')]", .count = 1},
                  {.name = "no download boosted", .xpath = "//a[@download][not(@hx-boost='false')]", .count = 0},
                  {.name = "hints", .xpath = "//main//section[2]//details", .count = 9}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx = Lang("en");
    auto doc = Parse(Render(ctx, LocalCADetailPage(ctx, kClock, Someone(c.role), c.data)));
    ExpectXPath(doc, c.checks);
  }
}

TEST(LocalCAFormTest, Modes) {
  LocalCARow root = Root("r1");
  LocalCARow tls = Sub("s1", 0);
  const struct {
    std::string_view name;
    LocalCAFormData data;
    std::vector<XPathCheck> checks;
  } kCases[] = {
      {.name = "root",
       .data = {.Mode = "root", .DefaultKey = "rsa4096", .MaxYears = 10},
       .checks = {{.name = "target", .xpath = "//main//form[@data-fetch-submit][@hx-boost='false']", .attribute = "action", .value = "/ca"},
                  {.name = "back", .xpath = "//main//a[@href='/ca']", .count = 1},
                  {.name = "fields", .xpath = "//form//*[@name][not(@type='hidden')]", .count = 5},
                  {.name = "years 10 to 1", .xpath = "//select[@name='years']/option", .count = 10},
                  {.name = "10 chosen", .xpath = "//select[@name='years']/option[@selected]", .attribute = "value", .value = "10"},
                  {.name = "rsa4096 chosen", .xpath = "//select[@name='key_type']/option[@selected]", .attribute = "value", .value = "rsa4096"},
                  {.name = "no purpose", .xpath = "//input[@name='purpose']", .count = 0},
                  {.name = "error box", .xpath = "//form//div[@data-form-error]", .count = 1}}},
      {.name = "intermediate with 3 years left",
       .data = {.Mode = "intermediate", .Parent = root, .Purposes = {"tls-server", "tls-client", "tls", "email", "codesign", "any"},
                .DefaultKey = "rsa3072", .MaxYears = 3},
       .checks = {{.name = "target", .xpath = "//main//form", .attribute = "action", .value = "/ca/r1/intermediate"},
                  {.name = "back to the root", .xpath = "//main//a[@href='/ca/r1']", .text = "\u2190 Example Root CA"},
                  {.name = "years", .xpath = "//select[@name='years']/option", .count = 3},
                  {.name = "3 chosen", .xpath = "//select[@name='years']/option[@selected]", .attribute = "value", .value = "3"},
                  {.name = "six purposes", .xpath = "//input[@name='purpose']", .count = 6},
                  {.name = "first checked", .xpath = "//input[@name='purpose'][@checked]", .attribute = "value", .value = "tls-server"}}},
      {.name = "intermediate with 7 years left",
       .data = {.Mode = "intermediate", .Parent = root, .DefaultKey = "rsa3072", .MaxYears = 7},
       .checks = {{.name = "5 chosen", .xpath = "//select[@name='years']/option[@selected]", .attribute = "value", .value = "5"}}},
      {.name = "issue for a codesign CA, no projects",
       .data = {.Mode = "issue", .Parent = tls, .Purposes = {"codesign"}, .DefaultKey = "rsa2048"},
       .checks = {{.name = "target", .xpath = "//main//form", .attribute = "action", .value = "/ca/s1/issue"},
                  {.name = "names", .xpath = "//textarea[@name='names'][@required][@rows='3']", .count = 1},
                  {.name = "days", .xpath = "//input[@name='days'][@min='1'][@max='3650']", .attribute = "value", .value = "397"},
                  {.name = "one purpose checked", .xpath = "//input[@name='purpose'][@checked]", .attribute = "value", .value = "codesign"},
                  {.name = "no name, years, permitted", .xpath = "//*[@name='name' or @name='years' or @name='permitted' or @name='organization']", .count = 0},
                  {.name = "no project", .xpath = "//*[@name='project_id']", .count = 0},
                  {.name = "rsa2048 chosen", .xpath = "//select[@name='key_type']/option[@selected]", .attribute = "value", .value = "rsa2048"}}},
      {.name = "issue with projects and no purpose",
       .data = {.Mode = "issue", .Parent = tls, .DefaultKey = "rsa2048", .Projects = {{.ID = "p1", .Name = "Web"}}},
       .checks = {{.name = "no purpose group", .xpath = "//fieldset", .count = 0},
                  {.name = "project choice", .xpath = "//select[@name='project_id']/option", .count = 2}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Context ctx = Lang("en");
    auto doc = Parse(Render(ctx, LocalCAFormPage(ctx, c.data, Someone("admin"))));
    ExpectXPath(doc, c.checks);
  }
}

TEST(LocalCAFormTest, YearsAndActions) {
  EXPECT_EQ(caYears(5), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  EXPECT_TRUE(caYears(0).empty());
  EXPECT_EQ(caFormAction({.Mode = "other", .Parent = Root("r")}), "/ca");
}

TEST(LocalCAImportPageTest, TheUploadFormInBothLanguages) {
  for (std::string lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    const base::Context ctx = Lang(lang);
    auto doc = Parse(Render(ctx, LocalCAImportPage(ctx, Someone("admin"))));
    std::string title = i18n::T(lang, "localca.import_title");
    std::string submit = i18n::T(lang, "localca.import_submit");
    std::string back = "\u2190 " + i18n::T(lang, "localca.title");
    ExpectXPath(doc, std::vector<XPathCheck>{
        {.name = "back", .xpath = "//main//a[@href='/ca']", .text = back},
        {.name = "title", .xpath = "//main//h1", .text = title},
        {.name = "multipart fetch form",
         .xpath = "//main//form[@method='post'][@enctype='multipart/form-data'][@hx-boost='false'][@data-fetch-submit]",
         .attribute = "action", .value = "/ca/import"},
        {.name = "CSRF first", .xpath = "//main//form/*[1][@type='hidden'][@name='csrf_token']", .attribute = "value", .value = "tok-1"},
        {.name = "files", .xpath = "//input[@id='files'][@name='files'][@type='file'][@multiple]", .attribute = "accept",
         .value = ".pem,.crt,.cer,.der,.key,.pfx,.p12,.txt"},
        {.name = "pem", .xpath = "//textarea[@id='pem'][@name='pem'][@rows='6'][@spellcheck='false']", .attribute = "placeholder",
         .value = "-----BEGIN CERTIFICATE-----"},
        {.name = "password", .xpath = "//input[@id='password'][@type='password'][@autocomplete='off']", .count = 1},
        {.name = "four notes", .xpath = "//main//form/ul/li", .count = 4},
        {.name = "offline note second", .xpath = "//main//form/ul/li[2]", .text = i18n::T(lang, "localca.import_note_offline")},
        {.name = "nothing required", .xpath = "//main//form//*[@required]", .count = 0},
        {.name = "error box", .xpath = "//main//form//div[@data-form-error]", .count = 1},
        {.name = "submit", .xpath = "//main//form//button[@type='submit']", .text = submit},
    });
  }
}

}  // namespace
}  // namespace quorvane::web::views
