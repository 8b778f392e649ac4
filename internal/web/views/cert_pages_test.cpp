#include "web/views/cert_pages.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <pugixml.hpp>

#include "base/clock.h"
#include "html/testing.h"
#include "web/views/credentials_test_internal.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using testing::FailingSink;
using testing::Lang;

TEST(CertPagesTest, FailedWriteNamesThePage) {
  base::FakeClock clock(testing::At("2026-03-01T12:00:00Z"));
  User user{.Username = "olga", .Role = "operator", .CSRF = "tok"};
  auto ctx = Lang("en");
  struct Case {
    const char* source;
    html::Component page;
  };
  const Case cases[] = {
      {"certificates", CertificatesPage(ctx, clock, user, {})},
      {"certificates", CertificateEditPage(ctx, CertFormValues{.ID = "c1"}, user, {}, {}, {}, {})},
      {"detail", CertificateDetailPage(ctx, clock, CertDetail{}, user)},
      {"import", CertificateImportPage(ctx, ImportPageData{}, user)},
      {"deploypicker", DeployPickerPage(ctx, DeployPickerData{}, user)},
      {"projects", ProjectFormPage(ctx, ProjectFormData{}, user)},
      {"wizard", WizardPage(ctx, user, WizardData{})},
  };
  for (std::size_t fail_after : {std::size_t{0}, std::size_t{40'000}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.source) + " after " + std::to_string(fail_after));
      FailingSink sink(fail_after);
      html::Writer w(sink, ctx);
      c.page(w);
      auto done = w.Finish();
      if (fail_after > 0 && done.has_value()) continue;  // the page was shorter
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().Message(), std::string(c.source) + ": write page: sink closed");
    }
  }
}


TEST(CertPagesTest, HostileTextStaysText) {
  base::FakeClock clock(testing::At("2026-03-01T12:00:00Z"));
  auto ctx = Lang("en");
  const std::string markup = "\"'><script>x</script>&amp;";
  const std::string names[] = {markup, testing::kBadUTF8, testing::kLong};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 20));
    User user{.Username = name, .Role = "operator", .CSRF = name};
    ProjectOption project{.ID = name, .Name = name, .DNSProvider = name, .DNSCredentialID = name, .CA = name,
                          .AccountEmail = name};
    CertRow row{.ID = name, .CommonName = name, .SANs = {name, name}, .Status = name, .LastError = name,
                .Imported = true};
    TaskRow task{.ID = name, .Type = name, .Agent = name, .LastDeployError = name, .Label = name, .Logo = name};
    CertDetail detail{.Cert = row, .Issuer = name, .History = {{.Event = name, .Detail = name}}, .Tasks = {task},
                      .Flash = name};
    DeployCard card{.Type = name, .Label = name, .Description = name, .LogoCode = name, .Compatible = true,
                    .AgentOK = true, .Fields = {{.Key = name, .Label = name, .Placeholder = name, .Help = name}}};
    DeployPickerData picker{.CertID = name, .CommonName = name, .Cards = {card}, .Agents = {{.ID = name, .Name = name}},
                            .Preset = DeployPreset{.Type = name, .AgentID = name, .Config = {{name, name}},
                                                   .UntrustedReason = name},
                            .EditTaskID = name, .AgentFixed = true, .Suggested = true};
    CertFormValues values{.ID = name, .Title = name, .CommonName = name, .SANs = name, .ProjectID = name};
    const html::Component pages[] = {
        CertificatesPage(ctx, clock, user,
                         {.Groups = {ProjectGroup{.Project = project, .Rows = {row}}},
                          .Projects = {project},
                          .Creds = {{.ID = name, .Name = name, .Provider = name}},
                          .Providers = testing::SmallProviders(),
                          .Agents = {{.ID = name, .Name = name}}}),
        CertificateEditPage(ctx, values, user, {project}, {}, {}, {}),
        CertificateDetailPage(ctx, clock, detail, user),
        CertificateImportPage(ctx, ImportPageData{.Cert = row}, user),
        CertificateImportPage(ctx, ImportPageData{.Projects = {project}, .CanRenew = true}, user),
        DeployPickerPage(ctx, picker, user),
        ProjectFormPage(ctx, ProjectFormData{.Project = project}, user),
        WizardPage(ctx, user, WizardData{.CommonName = name, .Projects = {project}, .ProjectID = name, .SANs = name,
                                         .AgentID = name, .Preset = name}),
    };
    for (const html::Component& page : pages) {
      std::string out = testing::Render(ctx, page);
      pugi::xml_document doc;
      ASSERT_TRUE(html::ParsePageForTest(out, doc));
      EXPECT_EQ(out.find("<script>x"), std::string::npos);
      EXPECT_EQ(testing::ScriptEnds(out), html::XPathCount(doc, "//script"));
    }
  }
}


// Every text a page shows comes from the catalogue: no bare message key
// in a text node or in a shown attribute, in either language.
TEST(CertPagesTest, NoMessageKeyShows) {
  base::FakeClock clock(testing::At("2026-03-01T12:00:00Z"));
  const std::regex key(R"(^(certs|import|localca|projects|picker|wizard|edit|detail|form|common|settings|nav|found|ca|challenge|status|history|title|deploy)\.[a-z_.]+$)");
  User op{.Username = "olga", .Role = "operator", .CSRF = "tok"};
  ProjectOption project{.ID = "p1", .Name = "Shop"};
  CertRow row{.ID = "c1", .CommonName = "www.example.org", .SANs = {"a.example.org"}, .Status = "active",
              .Challenge = "http-01", .Imported = true};
  CertDetail detail{.Cert = row, .Tasks = {{.ID = "t1", .Type = "nginx", .Agent = "web-01", .Label = "NGINX", .Logo = "nginx"}},
                    .Flash = "Sent."};
  DeployCard card{.Type = "nginx", .Label = "NGINX", .LogoCode = "nginx", .Compatible = true, .AgentOK = true,
                  .Fields = {{.Key = "reload", .Label = "Reload", .Switch = true}}};
  DeployCard off{.Type = "iis", .Label = "IIS", .LogoCode = "iis", .Reason = "picker.no_agent_support"};
  DeployPickerData picker{.CertID = "c1", .CommonName = "www.example.org", .Cards = {card, off},
                          .Agents = {{.ID = "a1", .Name = "web-01"}},
                          .Preset = DeployPreset{.Type = "nginx", .AgentID = "a1", .UntrustedReason = "open folder"},
                          .AgentFixed = true, .Suggested = true};
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    auto ctx = Lang(lang);
    const html::Component pages[] = {
        CertificatesPage(ctx, clock, op, {.Groups = {ProjectGroup{.Project = project, .Rows = {row}}}, .Projects = {project}}),
        CertificateEditPage(ctx, CertFormValues{.ID = "c1", .Title = "www.example.org"}, op, {project}, {}, {}, {}),
        CertificateDetailPage(ctx, clock, detail, op),
        CertificateImportPage(ctx, ImportPageData{.Cert = row}, op),
        CertificateImportPage(ctx, ImportPageData{.Projects = {project}, .ForCA = true, .CanRenew = true}, op),
        DeployPickerPage(ctx, picker, op),
        ProjectFormPage(ctx, ProjectFormData{.Project = project}, op),
        WizardPage(ctx, op, WizardData{.Self = true, .AgentID = "a1"}),
    };
    for (const html::Component& page : pages) {
      pugi::xml_document doc;
      ASSERT_TRUE(html::ParsePageForTest(testing::Render(ctx, page), doc));
      for (pugi::xpath_node n : doc.select_nodes("//text()[not(parent::script)] | //@title | //@aria-label | "
                                                 "//@placeholder | //@data-confirm | //@*[starts-with(name(), 'data-l-')] | "
                                                 "//@*[starts-with(name(), 'data-msg-')]")) {
        std::string text = n.attribute() ? n.attribute().value() : n.node().value();
        std::string trimmed = text.substr(0, text.find_last_not_of(" \n") + 1);
        trimmed.erase(0, trimmed.find_first_not_of(" \n"));
        EXPECT_FALSE(std::regex_match(trimmed, key)) << trimmed;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::web::views
