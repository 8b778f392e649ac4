#include "web/views/certs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "i18n/message.h"
#include "web/views/frame.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using std::chrono::hours;
using testing::At;
using testing::Lang;

const base::Time kCertNow = At("2026-01-10T12:00:00Z");

TaskRow Pending() { return TaskRow{.ID = "p", .Type = "file"}; }
TaskRow Ok() { return TaskRow{.ID = "o", .Type = "file", .LastDeployAt = kCertNow - hours(2)}; }
TaskRow Failed() {
  return TaskRow{.ID = "f", .Type = "file", .LastDeployAt = kCertNow - hours(1), .LastDeployError = "permission denied"};
}

TEST(CertRowTest, ExpiryByWholeDaysLeft) {
  base::FakeClock clock(kCertNow);
  const struct {
    std::string_view name;
    base::Time not_after;
    std::string en, de;
    std::string_view urgency;
  } kCases[] = {
      {.name = "unset", .not_after = {}, .en = "\u2014", .de = "\u2014", .urgency = "text-slate-500"},
      {.name = "expired 10 h ago counts as today", .not_after = kCertNow - hours(10), .en = "expires today",
       .de = "läuft heute ab", .urgency = "text-crit"},
      {.name = "expired 30 h ago", .not_after = kCertNow - hours(30), .en = "expired", .de = "abgelaufen",
       .urgency = "text-crit font-semibold"},
      {.name = "23 h left", .not_after = kCertNow + hours(23), .en = "expires today", .de = "läuft heute ab",
       .urgency = "text-crit"},
      {.name = "exactly one day", .not_after = kCertNow + hours(24), .en = "in 1 day", .de = "in 1 Tag",
       .urgency = "text-crit"},
      {.name = "14 days", .not_after = kCertNow + hours(24 * 14 + 5), .en = "in 14 days", .de = "in 14 Tagen",
       .urgency = "text-crit"},
      {.name = "15 days and 23 hours count as 15", .not_after = kCertNow + hours(24 * 15 + 23), .en = "in 15 days",
       .de = "in 15 Tagen", .urgency = "text-warn"},
      {.name = "30 days", .not_after = kCertNow + hours(24 * 30 + 1), .en = "in 30 days", .de = "in 30 Tagen",
       .urgency = "text-warn"},
      {.name = "31 days", .not_after = kCertNow + hours(24 * 31), .en = "in 31 days", .de = "in 31 Tagen",
       .urgency = "text-slate-300"},
      {.name = "earliest instant saturates", .not_after = base::Time::min(), .en = "expired", .de = "abgelaufen",
       .urgency = "text-crit font-semibold"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertRow row{.NotAfter = c.not_after};
    EXPECT_EQ(row.ExpiryRelativeIn(Lang("en"), clock), c.en);
    EXPECT_EQ(row.ExpiryRelativeIn(Lang("de"), clock), c.de);
    EXPECT_EQ(row.ExpiryUrgencyClass(clock), c.urgency);
  }
  EXPECT_EQ((CertRow{.NotAfter = base::Time::max()}).ExpiryUrgencyClass(clock), "text-slate-300");
}

TEST(CertRowTest, ExpiryLabelAndOtherFlags) {
  CertRow none;
  EXPECT_EQ(none.ExpiryLabelIn(Lang("de")), "\u2014");
  EXPECT_FALSE(none.HasExpiry());
  CertRow late{.NotAfter = At("2026-03-31T23:30:00Z")};
  EXPECT_EQ(late.ExpiryLabelIn(Lang("de")), "01.04.2026");
  EXPECT_EQ(late.ExpiryLabelIn(Lang("en")), "2026-04-01");

  EXPECT_EQ((CertRow{.Challenge = "dns-01", .DNSProvider = "hetzner"}).ChallengeLogoCode(), "hetzner");
  EXPECT_EQ((CertRow{.Challenge = "http-01", .DNSProvider = "hetzner"}).ChallengeLogoCode(), "");
  EXPECT_EQ((CertRow{.Challenge = "dns-01"}).ChallengeLogoCode(), "");

  EXPECT_TRUE((CertRow{.Status = "pending"}).Issuing());
  EXPECT_FALSE((CertRow{.Status = "pending", .LastError = "boom"}).Issuing());
  EXPECT_FALSE((CertRow{.Status = "active"}).Issuing());
}

TEST(CertRowTest, AgentLabel) {
  const struct {
    std::string_view name;
    std::int64_t count;
    std::string en, de;
  } kCases[] = {
      {.name = "none uses the plural", .count = 0, .en = "0 agents", .de = "0 Agents"},
      {.name = "one", .count = 1, .en = "1 agent", .de = "1 Agent"},
      {.name = "many", .count = 12, .en = "12 agents", .de = "12 Agents"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertRow row{.AgentCount = c.count};
    EXPECT_EQ(row.AgentLabelIn(Lang("en")), c.en);
    EXPECT_EQ(row.AgentLabelIn(Lang("de")), c.de);
  }
}

TEST(CertRowTest, DeploySummaryInAnyTaskOrder) {
  const struct {
    std::string_view name;
    std::vector<TaskRow> tasks;
    std::int64_t deployed;
    std::string_view summary;
  } kCases[] = {
      {.name = "no tasks", .tasks = {}, .deployed = 0, .summary = "bg-ok-bg text-ok"},
      {.name = "failed then pending", .tasks = {Failed(), Pending()}, .deployed = 0, .summary = "bg-crit-bg text-crit"},
      {.name = "pending then failed", .tasks = {Pending(), Failed()}, .deployed = 0, .summary = "bg-crit-bg text-crit"},
      {.name = "ok and pending", .tasks = {Ok(), Pending()}, .deployed = 1, .summary = "bg-warn-bg text-warn"},
      {.name = "all ok", .tasks = {Ok(), Ok()}, .deployed = 2, .summary = "bg-ok-bg text-ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertRow row{.Tasks = c.tasks};
    EXPECT_EQ(row.DeployedCount(), c.deployed);
    EXPECT_EQ(row.DeploySummaryClass(), c.summary);
  }
}

TEST(TaskRowTest, StatusClassesAndTexts) {
  auto en = Lang("en");
  auto de = Lang("de");
  TaskRow held = Ok();
  held.HeldUntil = At("2026-01-10T15:00:00Z");
  TaskRow retry = Failed();
  retry.NextRetryAt = At("2026-01-10T13:00:00Z");
  TaskRow stored = Failed();
  stored.LastDeployErrorMsg = i18n::TextOf("msg.install.failed", "disk full").Encode();
  stored.LastDeployError = "failed: disk full";
  const struct {
    std::string_view name;
    TaskRow task;
    std::string_view status, cls;
    std::string label_en, short_en, short_de;
  } kCases[] = {
      {.name = "pending", .task = Pending(), .status = "pending", .cls = "bg-warn-bg text-warn ring-warn/25",
       .label_en = "Pending", .short_en = "Pending", .short_de = "Ausstehend"},
      {.name = "ok", .task = Ok(), .status = "ok", .cls = "bg-ok-bg text-ok ring-ok/25",
       .label_en = "Deployed 2026-01-10 11:00", .short_en = "Deployed 2026-01-10 11:00",
       .short_de = "Bereitgestellt 10.01.2026, 11:00"},
      {.name = "held after success", .task = held, .status = "ok", .cls = "bg-warn-bg text-warn ring-warn/25",
       .label_en = "Deployed 2026-01-10 11:00", .short_en = "Waiting until 2026-01-10 16:00 (DAG: one server per hour)",
       .short_de = "Wartet bis 10.01.2026, 16:00 (DAG: ein Server pro Stunde)"},
      {.name = "failed", .task = Failed(), .status = "failed", .cls = "bg-crit-bg text-crit ring-crit/25",
       .label_en = "Failed: permission denied", .short_en = "Failed", .short_de = "Fehlgeschlagen"},
      {.name = "failed with retry", .task = retry, .status = "failed", .cls = "bg-crit-bg text-crit ring-crit/25",
       .label_en = "Failed, retry 2026-01-10 14:00: permission denied", .short_en = "Failed, retry 2026-01-10 14:00",
       .short_de = "Fehlgeschlagen, neuer Versuch 10.01.2026, 14:00"},
      {.name = "stored localisable error", .task = stored, .status = "failed",
       .cls = "bg-crit-bg text-crit ring-crit/25", .label_en = "Failed: failed: disk full", .short_en = "Failed",
       .short_de = "Fehlgeschlagen"},
      {.name = "error without a run stays pending",
       .task = TaskRow{.LastDeployError = "stale"}, .status = "pending", .cls = "bg-warn-bg text-warn ring-warn/25",
       .label_en = "Pending", .short_en = "Pending", .short_de = "Ausstehend"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.task.DeployStatus(), c.status);
    EXPECT_EQ(c.task.DeployStatusClass(), c.cls);
    EXPECT_EQ(c.task.DeployLabelIn(en), c.label_en);
    EXPECT_EQ(c.task.DeployShortIn(en), c.short_en);
    EXPECT_EQ(c.task.DeployShortIn(de), c.short_de);
  }
  EXPECT_EQ(stored.DeployErrorIn(de), "fehlgeschlagen: disk full");
  EXPECT_EQ(stored.DeployLabelIn(de), "Fehlgeschlagen: fehlgeschlagen: disk full");
}

TEST(TaskRowTest, OnlySelfIsNotEditable) {
  for (std::string_view type : {"file", "iis", "nginx-ssh", "certified-app", ""}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE((TaskRow{.Type = std::string(type)}).Editable());
  }
  EXPECT_FALSE((TaskRow{.Type = "self"}).Editable());
}

TEST(CertDetailTest, Steps) {
  auto steps = [](std::string status, bool issued, std::vector<TaskRow> tasks) {
    CertDetail d;
    d.Cert.Status = std::move(status);
    if (issued) d.Cert.NotAfter = kCertNow + hours(24 * 60);
    d.Tasks = std::move(tasks);
    return d.Steps();
  };
  const struct {
    std::string_view name;
    std::vector<Step> got, want;
  } kCases[] = {
      {.name = "error before any issuance",
       .got = steps("error", false, {}),
       .want = {{"defined", true, false}, {"issued", false, true}, {"active", false, true}, {"deployed", false, false}}},
      {.name = "error before any issuance with a failed task",
       .got = steps("error", false, {Failed()}),
       .want = {{"defined", true, false}, {"issued", false, true}, {"active", false, true}, {"deployed", false, true}}},
      {.name = "renewal failed after an issuance",
       .got = steps("error", true, {Ok()}),
       .want = {{"defined", true, false}, {"issued", true, false}, {"active", false, true}, {"deployed", false, false}}},
      {.name = "active and deployed",
       .got = steps("active", true, {Pending(), Ok()}),
       .want = {{"defined", true, false}, {"issued", true, false}, {"active", true, false}, {"deployed", true, false}}},
      {.name = "active with a failed task",
       .got = steps("active", true, {Ok(), Failed()}),
       .want = {{"defined", true, false}, {"issued", true, false}, {"active", true, false}, {"deployed", true, true}}},
      {.name = "pending",
       .got = steps("pending", false, {}),
       .want = {{"defined", true, false}, {"issued", false, false}, {"active", false, false}, {"deployed", false, false}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(AuditDataTest, FilteredByAnyFilter) {
  const struct {
    std::string_view name;
    AuditData data;
    bool want;
  } kCases[] = {
      {.name = "nothing", .data = {}, .want = false},
      {.name = "period only", .data = {.Period = "7d"}, .want = true},
      {.name = "query only", .data = {.Query = "x"}, .want = true},
      {.name = "category only", .data = {.Category = "security"}, .want = true},
      {.name = "actor only", .data = {.Actor = "admin"}, .want = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.data.Filtered(), c.want);
  }
}

TEST(DetailTest, HistoryAndAuditDetailsFallBack) {
  auto de = Lang("de");
  std::string stored = i18n::TextOf("expiry.today").Encode();
  EXPECT_EQ((HistoryRow{.Detail = "expires today", .DetailMsg = stored}).DetailIn(de), "läuft heute ab");
  EXPECT_EQ((HistoryRow{.Detail = "edited by hand", .DetailMsg = stored}).DetailIn(de), "edited by hand");
  EXPECT_EQ((AuditRow{.Detail = "expires today", .DetailMsg = stored}).DetailIn(de), "läuft heute ab");
  EXPECT_EQ((AuditRow{.Detail = testing::kLong, .DetailMsg = testing::kBadUTF8}).DetailIn(de), testing::kLong);
  EXPECT_EQ((CertRow{.LastError = "x", .LastErrorMsg = "[{\"k\":1}]"}).LastErrorIn(de), "x");
}

TEST(UserTest, Roles) {
  const struct {
    std::string_view role;
    bool admin, operate;
  } kCases[] = {
      {"admin", true, true}, {"operator", false, true}, {"viewer", false, false}, {"Admin", false, false}, {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.role);
    User u{.Role = std::string(c.role)};
    EXPECT_EQ(u.IsAdmin(), c.admin);
    EXPECT_EQ(u.CanOperate(), c.operate);
  }
}

}  // namespace
}  // namespace quorvane::web::views
