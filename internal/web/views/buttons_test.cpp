#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "base/clock.h"
#include "html/testing.h"
#include "web/views/agents.h"
#include "web/views/audit.h"
#include "web/views/cert_pages.h"
#include "web/views/credentials_page.h"
#include "web/views/dashboard.h"
#include "web/views/layout.h"
#include "web/views/localca_pages.h"
#include "web/views/notifications.h"
#include "web/views/settings.h"
#include "web/views/signin.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using testing::At;
using testing::Lang;
using testing::Render;

const base::FakeClock kButtonClock{At("2026-03-01T12:00:00Z")};

User ButtonAdmin() { return User{.Username = "ann", .Role = "admin", .CSRF = "tok-1", .Version = "1.2.3"}; }

CertRow ButtonCert(std::string id) {
  return CertRow{.ID = std::move(id), .CommonName = "www.example.com", .SANs = {"example.com"}, .Status = "active",
                 .Challenge = "http-01", .NotAfter = At("2026-05-01T00:00:00Z"),
                 .Tasks = {TaskRow{.ID = "t1", .Type = "file", .Config = "{}", .Agent = "web01"}}};
}

LocalCARow ButtonCA(std::string id, bool root) {
  return LocalCARow{.ID = std::move(id), .Name = root ? "Root CA" : "TLS CA", .Root = root, .KeyType = "rsa3072",
                    .NotAfter = At("2031-01-01T00:00:00Z"), .FileBase = root ? "root-ca" : "tls-ca", .HasKey = true};
}

// The data each settings section shows its controls with.
SettingsData ButtonSettings(std::string_view section) {
  SettingsData data{.Section = std::string(section), .HasConfig = true};
  ConfigPageData config{.Path = "/etc/quorvane/config.yaml"};
  for (const auto& row : kSettingsSections) {
    if (!row.Config) continue;
    config.Groups.push_back({.ID = std::string(row.ID),
                             .Fields = {{.Key = "proxy.url", .Kind = "text"}, {.Key = "proxy.password", .Kind = "secret"}}});
  }
  data.Config = config;
  data.LDAP = LDAPPageData{.Editable = true};
  data.DNS.Available = true;
  data.CRL = CRLSettings{.Available = true, .Enabled = true, .BaseURL = "http://crl.example:8080",
                         .Suggestion = "http://srv01.example", .Port = 8080, .Listening = true};
  data.Update = UpdateStatus{.Mode = "notify", .Enabled = true, .Current = "1.2.3", .Latest = "9.9.9", .Available = true};
  data.LocalAdminUser = "ann";
  return data;
}

// Every page the views can render, each with data that shows its buttons.
std::vector<std::pair<std::string, html::Component>> ButtonPages(const base::Context& ctx) {
  std::vector<std::pair<std::string, html::Component>> pages;
  const User admin = ButtonAdmin();
  pages.emplace_back("sign-in", Login(ctx, "", "", "", "", "tok-1"));
  pages.emplace_back("setup", Setup(ctx, SetupData{.Local = true, .URL = "http://127.0.0.1/setup", .User = "admin"}));
  pages.emplace_back("password", PasswordPage(ctx, admin, PasswordData{.Local = true, .Supported = true}));
  pages.emplace_back("dashboard", DashboardPage(ctx, kButtonClock, DashboardData{.Total = 1, .Recent = {ButtonCert("c1")}}, admin));
  pages.emplace_back("certificates",
                     CertificatesPage(ctx, kButtonClock, admin, CertificatesPageData{.Groups = {{.Rows = {ButtonCert("c1")}}}}));
  pages.emplace_back("certificate", CertificateDetailPage(ctx, kButtonClock, CertDetail{.Cert = ButtonCert("c1")}, admin));
  pages.emplace_back("audit", AuditPage(ctx, admin, AuditData{.Rows = {AuditRow{.Action = "login"}}, .Query = "renew"}));
  pages.emplace_back("credentials", CredentialsPage(ctx, admin, {CredentialRow{.ID = "k1", .Name = "Hetzner", .Provider = "hetzner"}},
                                                    std::nullopt, {DNSProviderOption{.Code = "hetzner", .Name = "Hetzner"}}, {}));
  pages.emplace_back("notifications", NotificationsPage(ctx, admin, NotificationsData{}));
  pages.emplace_back("agents", AgentsPage(ctx, admin, AgentsPageData{}));
  LocalCARow root = ButtonCA("r1", true);
  LocalCARow sub = ButtonCA("s1", false);
  sub.Certs = {ButtonCert("c2")};
  root.Children = {sub};
  pages.emplace_back("local CAs", LocalCAPage(ctx, kButtonClock, admin, LocalCAListData{.Roots = {root}}));
  pages.emplace_back("local CA", LocalCADetailPage(ctx, kButtonClock, admin,
                                                   LocalCADetailData{.CA = sub, .Root = ButtonCA("r1", true),
                                                                     .Issued = {ButtonCert("c2")},
                                                                     .CRL = CRLInfo{.Signed = true, .URL = "http://crl.example/crl/s1.crl",
                                                                                    .Served = true}}));
  pages.emplace_back("local CA form", LocalCAFormPage(ctx, LocalCAFormData{.Mode = "root"}, admin));
  pages.emplace_back("local CA import", LocalCAImportPage(ctx, admin));
  pages.emplace_back("not found", NotFoundPage(ctx, admin));
  for (const auto& row : kSettingsSections) {
    pages.emplace_back("settings " + std::string(row.ID), SettingsPage(ctx, admin, ButtonSettings(row.ID)));
  }
  SettingsData setup = ButtonSettings("account");
  setup.TwoFactorSetup = TwoFactorSetup{.Secret = "JBSWY3DPEHPK3PXP", .QRDataURI = "data:image/png;base64,AA=="};
  pages.emplace_back("settings two-factor set-up", SettingsPage(ctx, admin, setup));
  SettingsData enabled = ButtonSettings("account");
  enabled.TwoFactorEnabled = true;
  pages.emplace_back("settings two-factor on", SettingsPage(ctx, admin, enabled));
  return pages;
}

// A tone class ("btn-primary", "btn-ghost", "btn-danger", "btn-icon") only
// sizes and colours; the box itself comes with "btn".
TEST(ButtonClassTest, EveryToneClassComesWithTheBaseClass) {
  for (const char* lang : {"en", "de"}) {
    const base::Context ctx = Lang(lang);
    for (const auto& [name, page] : ButtonPages(ctx)) {
      SCOPED_TRACE(std::string(lang) + " " + name);
      pugi::xml_document doc;
      ASSERT_TRUE(html::ParsePageForTest(Render(ctx, page), doc));
      std::size_t toned = 0;
      for (const auto& hit : doc.select_nodes("//*[contains(concat(' ', normalize-space(@class)), ' btn-')]")) {
        std::string cls = hit.node().attribute("class").value();
        std::string padded = " " + cls + " ";
        toned++;
        EXPECT_NE(padded.find(" btn "), std::string::npos)
            << "<" << hit.node().name() << " class=\"" << cls << "\">" << hit.node().text().get();
      }
      // Each page shows at least one button, so a page that renders no
      // buttons at all is noticed rather than passing empty.
      EXPECT_GT(toned, 0u);
    }
  }
}

}  // namespace
}  // namespace quorvane::web::views
