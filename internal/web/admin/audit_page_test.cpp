// The audit log page: areas, periods across a change of summer time, the
// row limit, labels and search, and the page over a real database.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "base/timefmt.h"
#include "base/zone_testing.h"
#include "html/testing.h"
#include "i18n/casefold.h"
#include "i18n/catalog.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "web/admin/audit_internal.h"
#include "web/records_testing.h"
#include "web/views/text.h"

namespace quorvane::web {
namespace {

using testing::RecordsServer;

base::Time Parsed(std::string_view text) { return base::ParseRFC3339(text).value(); }
using testing::TestSession;

TEST(AuditCategoryTest, FirstMatchingPrefix) {
  const struct {
    std::string_view action, want;
  } kCases[] = {
      {"certificate_create", "domains"},   {"certificate.renewed", "domains"}, {"https_certificate_set", "domains"},
      {"renewal_check", "domains"},        {"project_create", "domains"},      {"task_redeploy", "deployments"},
      {"agent_rename", "agents"},          {"credential_create", "credentials"},
      {"dns_resolvers_updated", "credentials"},
      {"login", "security"},               {"login_failed", "security"},       {"login_2fa_failed", "security"},
      {"password_change", "security"},     {"two_factor_enabled", "security"}, {"ldap_save", "security"},
      {"channel_test", "notifications"},   {"rule_update", "notifications"},   {"config_save", "system"},
      {"localca_root", "system"},          {"self_update", "system"},          {"", "system"},
      {"Login", "system"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(auditCategory(c.action), c.want);
  }
}

TEST(AuditSinceTest, CalendarDaysAcrossSummerTime) {
  // Central European time: summer time began on 29 March 2026 at 02:00.
  base::testing::ZoneForTest zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const base::Time now = Parsed("2026-04-02T10:00:00.5Z");  // 12:00:00.5 local
  const struct {
    std::string_view period;
    std::string want;  // empty: no start
  } kCases[] = {
      {"24h", "2026-04-01T10:00:00.5Z"},
      {"7d", "2026-03-26T11:00:00.5Z"},   // 12:00:00.5 local, winter time
      {"30d", "2026-03-03T11:00:00.5Z"},
      {"", ""},
      {"7D", ""},
      {"1y", ""},
      {std::string_view("7d\0", 3), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.period);
    auto got = auditSince(c.period, now);
    if (c.want.empty()) {
      EXPECT_TRUE(base::IsZero(got));
    } else {
      EXPECT_EQ(got, Parsed(c.want));
    }
  }
}

std::vector<store::AuditEntry> Entries(int n, std::string_view action) {
  std::vector<store::AuditEntry> out;
  for (int i = 0; i < n; i++) out.push_back({.Actor = "ann", .Action = std::string(action), .Target = std::to_string(i)});
  return out;
}

TEST(AuditRowsTest, LimitAndLabels) {
  base::Context en = i18n::WithLang(base::Context::Background(), "en");
  const struct {
    std::string_view name;
    int entries;
    std::size_t rows;
    bool limited;
  } kCases[] = {{"600 matches", 600, 500, true}, {"exactly 500", 500, 500, false}, {"fewer", 3, 3, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = auditRows(en, Entries(c.entries, "login"), "", "", {});
    EXPECT_EQ(got.Rows.size(), c.rows);
    EXPECT_EQ(got.Limited, c.limited);
  }
  // Area filters count only their own rows.
  auto mixed = Entries(600, "config_save");
  mixed.push_back({.Actor = "ann", .Action = "login"});
  auto security = auditRows(en, mixed, "security", "", {});
  EXPECT_EQ(security.Rows.size(), 1u);
  EXPECT_FALSE(security.Limited);

  auditNames names{.Certificates = {{"c1", "shop.example.com"}}, .Agents = {{"a1", "Agent 001 (web)"}, {"c1", "x"}}};
  std::vector<store::AuditEntry> targets = {{.Action = "certificate_create", .Target = "c1"},
                                            {.Action = "agent_rename", .Target = "a1"},
                                            {.Action = "config_save", .Target = "config.yaml"}};
  auto labelled = auditRows(en, targets, "", "", names);
  ASSERT_EQ(labelled.Rows.size(), 3u);
  EXPECT_EQ(labelled.Rows[0].TargetLabel, "shop.example.com");
  EXPECT_EQ(labelled.Rows[0].TargetURL, "/certificates/c1");
  EXPECT_EQ(labelled.Rows[1].TargetURL, "/agents/a1");
  EXPECT_EQ(labelled.Rows[2].TargetLabel, "");
  EXPECT_EQ(labelled.Rows[2].TargetURL, "");

  auto by_name = auditRows(en, targets, "", "SHOP.example", names);
  ASSERT_EQ(by_name.Rows.size(), 1u);
  EXPECT_EQ(by_name.Rows[0].Target, "c1");
}

TEST(AuditRowsTest, SearchUsesTheReadersLabels) {
  base::Context de = i18n::WithLang(base::Context::Background(), "de");
  std::vector<store::AuditEntry> entries = {{.Actor = "Admin", .Action = "config_save"},
                                            {.Actor = "bob", .Action = "login_failed"}};
  std::string label = views::AuditActionLabel(de, "login_failed");
  ASSERT_NE(label, "login failed") << "the German catalogue labels the action";
  auto by_actor = auditRows(de, entries, "", "admin", {});
  ASSERT_EQ(by_actor.Rows.size(), 1u);
  EXPECT_EQ(by_actor.Rows[0].Actor, "Admin");
  auto by_label = auditRows(de, entries, "", i18n::ToLower(label), {});
  ASSERT_EQ(by_label.Rows.size(), 1u);
  EXPECT_EQ(by_label.Rows[0].Action, "login_failed");
}

class AuditPageTest : public ::testing::Test {
 protected:
  void Add(std::string actor, std::string action, std::string target, base::Time at) {
    ASSERT_TRUE(t_.audit().Add(t_.ctx(), {.Actor = std::move(actor), .Action = std::move(action),
                                          .Target = std::move(target), .Detail = "d", .CreatedAt = at}));
  }

  RecordsServer t_;
  TestSession admin_ = t_.Session("ann", "admin");
};

TEST_F(AuditPageTest, EmptyLog) {
  auto got = t_.Get(admin_, "/audit");
  EXPECT_EQ(got.Status, 200);
  EXPECT_NE(got.Body.find("No audit entries yet."), std::string::npos) << got.Body;
}

TEST_F(AuditPageTest, Filters) {
  auto now = std::chrono::system_clock::now();
  Add("ann", "login", "", now - std::chrono::hours(1));
  Add("ann", "login_failed", "", now - std::chrono::hours(23));
  Add("bob", "config_save", "config.yaml", now - std::chrono::hours(25));
  Add("bob", "two_factor_enabled", "", now - std::chrono::hours(200));
  const struct {
    std::string_view name;
    std::string query;
    std::size_t rows;
    std::string note;
  } kCases[] = {
      {"all", "", 4, "4 entries"},
      {"security", "?cat=security", 3, "3 entries"},
      {"unknown area", "?cat=other", 0, "No entries match the filters."},
      {"24 hours", "?period=24h", 2, "2 entries"},
      {"7 days", "?period=7d", 3, "3 entries"},
      {"odd period is all time", "?period=%00%ff", 4, "4 entries"},
      {"odd area matches nothing", "?cat=%ff%00security", 0, "No entries match the filters."},
      {"actor", "?actor=bob", 2, "2 entries"},
      {"unknown actor", "?actor=carl", 0, "No entries match the filters."},
      {"search trimmed, any case", "?q=%20%20CONFIG%20", 1, "1 entry"},
      {"long search", "?q=" + std::string(100 * 1024, 'x'), 0, "No entries match the filters."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = t_.Get(admin_, "/audit" + c.query);
    ASSERT_EQ(got.Status, 200);
    EXPECT_NE(got.Body.find(c.note), std::string::npos) << got.Body.substr(0, 200);
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
    EXPECT_EQ(html::XPathCount(doc, "//*[@id='audit-results']//tbody/tr"), c.rows);
  }
  auto page = t_.Get(admin_, "/audit");
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
  EXPECT_EQ(html::XPathCount(doc, "//select[@name='actor']/option[@value='bob']"), 1u);
}

TEST_F(AuditPageTest, TargetsLinkToTheirPages) {
  store::Certificate cert{.CommonName = "shop.example.com"};
  ASSERT_TRUE(t_.certs().Create(t_.ctx(), cert));
  Add("ann", "certificate_create", cert.ID, std::chrono::system_clock::now());
  auto got = t_.Get(admin_, "/audit?q=shop.example");
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
  EXPECT_EQ(html::XPathCount(doc, "//a[@href=$h]", {{"h", "/certificates/" + cert.ID}}), 1u) << got.Body;
}

TEST_F(AuditPageTest, FailedReadIs500) {
  t_.db().MustExec("DROP TABLE audit_log");
  auto got = t_.Get(admin_, "/audit");
  EXPECT_EQ(got.Status, 500);
  EXPECT_EQ(got.Body, "internal error\n");
}

}  // namespace
}  // namespace quorvane::web
