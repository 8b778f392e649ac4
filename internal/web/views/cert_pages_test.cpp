#include "web/views/cert_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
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

}  // namespace
}  // namespace quorvane::web::views
