#include "web/views/cert_pages.h"

#include <gtest/gtest.h>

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
      {"certificates", CertificatesPage(ctx, clock, user, {}, {}, {}, {}, {})},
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
        CertificatesPage(ctx, clock, user, {ProjectGroup{.Project = project, .Rows = {row}}}, {project},
                         {{.ID = name, .Name = name, .Provider = name}}, testing::SmallProviders(),
                         {{.ID = name, .Name = name}}),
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

}  // namespace
}  // namespace quorvane::web::views
