#include "web/views/import_internal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/cert_pages.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::XPathCheck;
using html::XPathCount;
using testing::Lang;
using testing::RenderMain;

using testing::Operator;

std::vector<ProjectOption> TwoProjects() {
  return {{.ID = "p1", .Name = "Shop"}, {.ID = "p2", .Name = "Intranet"}};
}

ImportPageData Replace() {
  return ImportPageData{.Cert = CertRow{.ID = "c7", .CommonName = "old & <new>.example.org", .Imported = true},
                        .Projects = TwoProjects(),
                        .ForCA = true,
                        .CanRenew = true};
}

TEST(CertificateImportPageTest, ThreeUses) {
  struct Case {
    const char* name;
    ImportPageData data;
    const char* back_href;
    const char* back_text;
    const char* nav_href;
    const char* heading;
    const char* files_hint;
    const char* submit;
    std::size_t note_paragraphs;
    std::size_t note_items;
  };
  const Case cases[] = {
      {"import", ImportPageData{.Projects = TwoProjects(), .CanRenew = true}, "/certificates", "\u2190 Domains", "/certificates",
       "Import certificate", "PEM (.pem", "Import", 1, 0},
      {"replace, flags ignored", Replace(), "/certificates/c7", "\u2190 old & <new>.example.org", "/certificates", "Import a new file",
       "PEM (.pem", "Replace", 1, 0},
      {"local CA", ImportPageData{.Projects = TwoProjects(), .ForCA = true, .CanRenew = true}, "/ca",
       "\u2190 Local CA", "/ca", "Import certificates of your CA", "", "Import certificates", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Lang("en");
    pugi::xml_document doc;
    pugi::xml_node main = RenderMain(ctx, CertificateImportPage(ctx, c.data, Operator()), doc);
    EXPECT_EQ(html::XPathString(doc, "/html/head/title"), "Import certificate \u2013 Quorvane");
    EXPECT_EQ(html::XPathString(doc, "//nav//a[@aria-current='page']/@href"), c.nav_href);
    std::string action = importAction(c.data);
    const XPathCheck checks[] = {
        {.name = "back link", .xpath = "div[1]/a", .attribute = "href", .value = c.back_href},
        {.name = "back text", .xpath = "div[1]/a", .text = c.back_text},
        {.name = "one heading", .xpath = ".//h1", .count = 1},
        {.name = "heading", .xpath = "div[1]/h1", .text = c.heading},
        {.name = "one form", .xpath = ".//form", .count = 1},
        {.name = "action", .xpath = ".//form", .attribute = "action", .value = action},
        {.name = "multipart", .xpath = ".//form", .attribute = "enctype", .value = "multipart/form-data"},
        {.name = "not boosted", .xpath = ".//form", .attribute = "hx-boost", .value = "false"},
        {.name = "fetch submit", .xpath = ".//form[@data-fetch-submit]", .count = 1},
        {.name = "csrf first", .xpath = ".//form/*[1][@name='csrf_token']", .attribute = "value", .value = "tok-9"},
        {.name = "files multiple", .xpath = ".//input[@id='files'][@name='files'][@type='file'][@multiple]", .count = 1},
        {.name = "accepted files", .xpath = ".//input[@id='files']", .attribute = "accept",
         .value = ".pem,.crt,.cer,.der,.key,.pfx,.p12,.txt"},
        {.name = "pem area", .xpath = ".//textarea[@id='pem'][@name='pem'][@rows='6'][@spellcheck='false']", .count = 1},
        {.name = "pem placeholder", .xpath = ".//textarea[@id='pem']", .attribute = "placeholder",
         .value = "-----BEGIN CERTIFICATE-----"},
        {.name = "password", .xpath = ".//input[@id='password'][@type='password'][@autocomplete='off']", .count = 1},
        {.name = "note list items", .xpath = ".//form/ul/li", .count = c.note_items},
        {.name = "ca hint paragraphs",
         .xpath = ".//form/p[starts-with(., 'A CA certificate without a key')]", .count = c.note_paragraphs},
        {.name = "error box before the button", .xpath = ".//form/div[@data-form-error][following-sibling::*[1][self::button]]",
         .count = 1},
        {.name = "submit last", .xpath = ".//form/*[last()][self::button][@type='submit']", .text = c.submit},
    };
    ExpectXPath(main, checks);
    if (*c.files_hint != '\0') {
      EXPECT_EQ(XPathCount(main, ".//input[@id='files']/following-sibling::p[starts-with(., $t)]", {{"t", c.files_hint}}),
                1u);
    }
  }
}

TEST(CertificateImportPageTest, ProjectChoiceAndRenewOption) {
  struct Case {
    const char* name;
    ImportPageData data;
    std::size_t project_selects;
    std::size_t renew;
  };
  const Case cases[] = {
      {"projects and renew", ImportPageData{.Projects = TwoProjects(), .CanRenew = true}, 1, 1},
      {"no projects: no choice, no label", ImportPageData{.CanRenew = true}, 0, 1},
      {"cannot renew", ImportPageData{.Projects = TwoProjects()}, 1, 0},
      {"local CA", ImportPageData{.Projects = TwoProjects(), .ForCA = true, .CanRenew = true}, 1, 1},
      {"replace never", Replace(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Lang("en");
    pugi::xml_document doc;
    pugi::xml_node main = RenderMain(ctx, CertificateImportPage(ctx, c.data, Operator()), doc);
    const XPathCheck checks[] = {
        {.name = "project select", .xpath = ".//select[@name='project_id']", .count = c.project_selects},
        {.name = "project label", .xpath = ".//label[@for='project_id']", .count = c.project_selects},
        {.name = "no preselection", .xpath = ".//option[@selected]", .count = 0},
        {.name = "renew checked", .xpath = ".//input[@type='checkbox'][@name='renew'][@value='1'][@checked]",
         .count = c.renew},
        {.name = "renew label bold",
         .xpath = ".//label[input[@name='renew']]//span[contains(@class, 'font-semibold')]", .count = c.renew},
    };
    ExpectXPath(main, checks);
    if (c.project_selects == 1) {
      EXPECT_EQ(html::XPathString(main, ".//select[@name='project_id']/option[1]"), "No project");
      EXPECT_EQ(XPathCount(main, ".//select[@name='project_id']/option[1][@value='']"), 1u);
    }
  }
}

}  // namespace
}  // namespace quorvane::web::views
