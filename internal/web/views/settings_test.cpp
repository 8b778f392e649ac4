#include "web/views/settings.h"

#include <gtest/gtest.h>

#include <chrono>

#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using std::chrono::hours;
using testing::At;

TEST(SettingsSectionsTest, NavigationOrderAndLabels) {
  const struct {
    std::string_view id, label;
    bool config;
  } kWant[] = {
      {"update", "settings.nav.update", true}, {"web", "cfg.g.web", true},
      {"server", "cfg.g.server", true},       {"https", "settings.nav.https", false},
      {"challenge", "cfg.g.challenge", true}, {"crl", "settings.nav.crl", false},
      {"dns", "settings.nav.dns", false},     {"auth", "cfg.g.auth", true},
      {"account", "settings.nav.account", false}, {"ldap", "settings.nav.ldap", false},
      {"agents", "cfg.g.agents", true},       {"proxy", "cfg.g.proxy", true},
      {"logging", "cfg.g.logging", true},
  };
  ASSERT_EQ(kSettingsSections.size(), std::size(kWant));
  for (std::size_t i = 0; i < std::size(kWant); i++) {
    SCOPED_TRACE(kWant[i].id);
    EXPECT_EQ(kSettingsSections[i].ID, kWant[i].id);
    EXPECT_EQ(kSettingsSections[i].Label, kWant[i].label);
    EXPECT_EQ(kSettingsSections[i].Config, kWant[i].config);
    // Every navigation label has a text in both languages.
    EXPECT_TRUE(i18n::Lookup("de", kSettingsSections[i].Label).has_value());
    EXPECT_TRUE(i18n::Lookup("en", kSettingsSections[i].Label).has_value());
  }
}

TEST(LDAPFieldsTest, TablesCoverTheDirectoryKeysInOrder) {
  std::vector<std::string> keys;
  for (const auto& f : ldapConnectionFields()) keys.push_back(f.Key + "|" + f.Kind + "|" + f.ID);
  for (const auto& f : ldapAccessFields()) keys.push_back(f.Key + "|" + f.Kind + "|" + f.ID);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "auth.ldap.url|text|ldap-url",
                      "auth.ldap.start_tls|bool|ldap-starttls",
                      "auth.ldap.insecure_skip_verify|bool|ldap-insecure",
                      "auth.ldap.bind_dn|text|ldap-binddn",
                      "auth.ldap.bind_password|secret|ldap-bindpw",
                      "auth.ldap.base_dn|text|ldap-basedn",
                      "auth.ldap.user_filter|text|ldap-filter",
                      "auth.ldap.admin_group|text|ldap-admin",
                      "auth.ldap.viewer_group|text|ldap-viewer",
                      "auth.ldap.default_role|select|ldap-default",
                  }));
  EXPECT_TRUE(ldapConnectionFields()[0].Wide);
  EXPECT_FALSE(ldapConnectionFields()[1].Wide);
  EXPECT_EQ(ldapAccessFields()[2].Options, (std::vector<std::string>{"none", "viewer"}));
}

TEST(LocalCAFormTest, IssuePurposes) {
  const struct {
    std::string_view purpose;
    std::vector<std::string> want;
  } kCases[] = {
      {"any", {"tls-server", "tls-client", "tls", "email", "codesign"}},
      {"tls", {"tls-server", "tls-client", "tls"}},
      {"email", {"email"}},
      {"tls-server", {"tls-server"}},
      {"codesign", {"codesign"}},
      {"", {}},
      {"weird", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.purpose);
    EXPECT_EQ(IssuePurposes(c.purpose), c.want);
  }
}

TEST(LocalCAFormTest, IntermediateMaxYears) {
  auto now = At("2026-01-10T12:00:00Z");
  const struct {
    std::string_view name;
    base::Time root_expiry;
    std::int64_t want;
  } kCases[] = {
      {.name = "4 years 11 months", .root_expiry = now + hours(24 * (365 * 4 + 334)), .want = 4},
      {.name = "3 months", .root_expiry = now + hours(24 * 90), .want = 1},
      {.name = "20 years", .root_expiry = now + hours(24 * 365 * 20), .want = 10},
      {.name = "exactly 5 years of 365 days", .root_expiry = now + hours(24 * 365 * 5), .want = 5},
      {.name = "already expired", .root_expiry = now - hours(24), .want = 1},
      {.name = "unset", .root_expiry = base::Time{}, .want = 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IntermediateMaxYears(c.root_expiry, now), c.want);
  }
  EXPECT_EQ(LocalCAFormData{}.KeyTypes, (std::vector<std::string>{"ec256", "ec384", "rsa2048", "rsa3072", "rsa4096"}));
}

}  // namespace
}  // namespace quorvane::web::views
