#include "web/views/found.h"

#include <gtest/gtest.h>

#include <chrono>

#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using std::chrono::hours;
using testing::At;

const base::Time kFoundNow = At("2026-01-10T12:00:00Z");

TaskRow OkTask() { return TaskRow{.LastDeployAt = kFoundNow - hours(1)}; }

FoundUse Use(std::string agent, std::string app, std::optional<TaskRow> task = std::nullopt) {
  return FoundUse{.AgentID = std::move(agent), .AgentName = "n", .App = std::move(app), .Task = std::move(task)};
}

TEST(FoundCertTest, NamesShort) {
  const struct {
    std::string_view name;
    std::vector<std::string> names;
    std::vector<std::string> shown;
    std::int64_t more;
  } kCases[] = {
      {.name = "five names show four", .names = {"a", "b", "c", "d", "e"}, .shown = {"a", "b", "c", "d"}, .more = 1},
      {.name = "four names all", .names = {"a", "b", "c", "d"}, .shown = {"a", "b", "c", "d"}, .more = 0},
      {.name = "one name", .names = {"a"}, .shown = {"a"}, .more = 0},
      {.name = "none", .names = {}, .shown = {}, .more = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = (FoundCert{.Names = c.names}).NamesShort();
    EXPECT_EQ(got.Names, c.shown);
    EXPECT_EQ(got.More, c.more);
  }
}

TEST(FoundCertTest, ProgressCountsAgentUses) {
  TaskRow held = OkTask();
  held.HeldUntil = kFoundNow + hours(1);
  TaskRow failed = OkTask();
  failed.LastDeployError = "x";
  const struct {
    std::string_view name;
    std::vector<FoundUse> uses;
    std::int64_t done, total, percent;
  } kCases[] = {
      {.name = "two of three", .uses = {Use("a1", "nginx", OkTask()), Use("a2", "nginx", OkTask()), Use("a3", "iis")},
       .done = 2, .total = 3, .percent = 66},
      {.name = "held use is not deployed", .uses = {Use("a1", "nginx", held)}, .done = 0, .total = 1, .percent = 0},
      {.name = "failed use is not deployed", .uses = {Use("a1", "nginx", failed)}, .done = 0, .total = 1,
       .percent = 0},
      {.name = "network uses do not count",
       .uses = {FoundUse{.App = "tls", .Endpoint = "h:443", .Task = OkTask()}}, .done = 0, .total = 0, .percent = 0},
      {.name = "no uses", .uses = {}, .done = 0, .total = 0, .percent = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FoundCert cert{.Uses = c.uses};
    auto p = cert.Progress();
    EXPECT_EQ(p.Done, c.done);
    EXPECT_EQ(p.Total, c.total);
    EXPECT_EQ(cert.ProgressPercent(), c.percent);
  }
}

TEST(FoundUseTest, KindNameAndOrigin) {
  FoundUse named{.App = "nginx \u00b7 shop \u00b7 v2"};
  EXPECT_EQ(named.UseKind(), "nginx");
  EXPECT_EQ(named.UseName(), "shop \u00b7 v2");
  FoundUse bare{.App = "IIS"};
  EXPECT_EQ(bare.UseKind(), "IIS");
  EXPECT_EQ(bare.UseName(), "");
  EXPECT_TRUE((FoundUse{.Endpoint = "h:443"}).FromScan());
  EXPECT_FALSE((FoundUse{.AgentID = "a", .Endpoint = "h:443"}).FromScan());
  EXPECT_FALSE((FoundUse{}).FromScan());
}

TEST(FoundCertTest, UseGroups) {
  FoundCert cert{.Uses = {
                     Use("a1", "nginx \u00b7 shop", OkTask()),
                     Use("a2", "iis \u00b7 Default"),
                     Use("a1", "nginx \u00b7 blog", OkTask()),
                     Use("a1", "postfix", OkTask()),
                     FoundUse{.App = "tls", .Endpoint = "h:443"},
                     FoundUse{.App = "tls", .Endpoint = "h:8443"},
                     Use("a3", "apache", OkTask()),
                 }};
  auto groups = cert.UseGroups();
  ASSERT_EQ(groups.size(), 5u);
  // Groups with open uses first, in first-use order; then the settled ones.
  EXPECT_EQ(groups[0].AgentID, "a2");
  EXPECT_EQ(groups[1].AgentID, "");
  EXPECT_EQ(groups[1].Open[0].Endpoint, "h:443");
  EXPECT_EQ(groups[2].Open[0].Endpoint, "h:8443");
  EXPECT_EQ(groups[3].AgentID, "a1");
  EXPECT_EQ(groups[4].AgentID, "a3");
  const auto& a1 = groups[3];
  EXPECT_TRUE(a1.Open.empty());
  ASSERT_EQ(a1.Deployed.size(), 2u);
  EXPECT_EQ(a1.Deployed[0].Kind, "nginx");
  ASSERT_EQ(a1.Deployed[0].Uses.size(), 2u);
  EXPECT_EQ(a1.Deployed[0].Prefix(), "nginx \u00b7 ");
  EXPECT_EQ(a1.Deployed[0].Label(a1.Deployed[0].Uses[1]), "blog");
  EXPECT_EQ(a1.Deployed[1].Kind, "postfix");
  EXPECT_EQ(a1.Deployed[1].Prefix(), "");
  EXPECT_EQ(a1.Deployed[1].Label(a1.Deployed[1].Uses[0]), "postfix");
}

TEST(FoundDataTest, VisibilityAndURLs) {
  FoundData d{.Certs = {{.Status = "missing"}, {.Status = "covered"}, {.Status = "done"}, {.Status = "quorvane"},
                        {.Status = "internal"}, {.Status = "unknown"}},
              .Counts = {{"done", 2}, {"quorvane", 3}, {"missing", 1}}};
  EXPECT_EQ(d.VisibleCount(), 3);
  d.ShowDone = true;
  EXPECT_EQ(d.VisibleCount(), 5);
  d.ShowAll = true;
  EXPECT_EQ(d.VisibleCount(), 6);
  EXPECT_EQ(d.Settled(), 5);
  EXPECT_EQ((FoundData{}).Settled(), 0);
  EXPECT_FALSE(d.HasLastScan());
  EXPECT_TRUE((FoundData{.LastScan = kFoundNow}).HasLastScan());
  EXPECT_EQ(d.FilterURL(false, false), "/certificates/found");
  EXPECT_EQ(d.FilterURL(true, false), "/certificates/found?all=1");
  EXPECT_EQ(d.FilterURL(false, true), "/certificates/found?done=1");
  EXPECT_EQ(d.FilterURL(true, true), "/certificates/found?all=1&done=1");
  EXPECT_TRUE((FoundCert{.Status = "quorvane"}).Settled());
  EXPECT_FALSE((FoundCert{.Status = "covered"}).Settled());
}

TEST(FoundTest, StampAndQuery) {
  EXPECT_EQ(ScanStamp(At("2026-01-10T12:00:00.123456789Z")), "1768046400123456789");
  EXPECT_EQ(ScanStamp(base::Time{}), "0");
  EXPECT_EQ(FindQuery(0, "1768046400123456789"), "app=0&scan=1768046400123456789");
  EXPECT_EQ(FindQuery(12, "a b&c=d"), "app=12&scan=a+b%26c%3Dd");
}

TEST(FoundTest, BadgeAndExpiryClasses) {
  base::FakeClock clock(kFoundNow);
  const struct {
    std::string_view name, got, want;
  } kCases[] = {
      {.name = "done", .got = foundBadgeClass("done"), .want = "bg-ok-bg text-ok"},
      {.name = "quorvane", .got = foundBadgeClass("quorvane"), .want = "bg-ok-bg text-ok"},
      {.name = "covered", .got = foundBadgeClass("covered"), .want = "bg-warn-bg text-warn"},
      {.name = "missing", .got = foundBadgeClass("missing"), .want = "bg-crit-bg text-crit"},
      {.name = "internal", .got = foundBadgeClass("internal"), .want = "bg-white/10 text-slate-300"},
      {.name = "unset expiry", .got = foundExpiryClass(FoundCert{}, clock), .want = ""},
      {.name = "exactly 14 days", .got = foundExpiryClass(FoundCert{.NotAfter = kFoundNow + hours(24 * 14)}, clock),
       .want = "text-warn"},
      {.name = "13 days 23 hours",
       .got = foundExpiryClass(FoundCert{.NotAfter = kFoundNow + hours(24 * 13 + 23)}, clock), .want = "text-crit"},
      {.name = "expired", .got = foundExpiryClass(FoundCert{.NotAfter = kFoundNow - hours(1)}, clock),
       .want = "text-crit"},
      {.name = "29 days", .got = foundExpiryClass(FoundCert{.NotAfter = kFoundNow + hours(24 * 29)}, clock),
       .want = "text-warn"},
      {.name = "30 days", .got = foundExpiryClass(FoundCert{.NotAfter = kFoundNow + hours(24 * 30)}, clock),
       .want = "text-slate-300"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace quorvane::web::views

namespace quorvane::web::views {
namespace {

TEST(FoundOpenKeysTest, OpenStatusesInOrderWithRepeats) {
  const std::vector<FoundCert> certs = {
      {.Thumbprint = "AAAAAAAAAAAA11111111", .Status = "missing"},
      {.Thumbprint = "BBBBBBBBBBBB22222222", .Status = "done"},
      {.Thumbprint = "CCCCCCCCCCCC33333333", .Status = "covered"},
      {.Thumbprint = "DDDDDDDDDDDD44444444", .Status = "quorvane"},
      {.Thumbprint = "EEEEEEEEEEEE55555555", .Status = "internal"},
      {.Thumbprint = "AAAAAAAAAAAA99999999", .Status = "covered"},
      {.Thumbprint = "SHORT", .Status = "missing"},
  };
  EXPECT_EQ(FoundOpenKeys(certs),
            (std::vector<std::string>{"AAAAAAAAAAAA", "CCCCCCCCCCCC", "AAAAAAAAAAAA", "SHORT"}));
  EXPECT_TRUE(FoundOpenKeys({}).empty());
  EXPECT_TRUE(FoundOpenKeys({{.Thumbprint = "AB", .Status = "done"}}).empty());
}

TEST(FoundBadgeTest, OneSpanWithCountKeysAndTitle) {
  const std::string out = testing::Render(testing::Lang("en"), FoundBadge(testing::Lang("en"), {"AAAA", "BBBB", "AAAA"}));
  EXPECT_EQ(out,
            "<span class=\"found-badge\" data-found-open=\"AAAA BBBB AAAA\" title=\"3 open: a domain covers them but "
            "the service uses another certificate, or no domain covers them\">3</span>");
  const std::string de = testing::Render(testing::Lang("de"), FoundBadge(testing::Lang("de"), {"AAAA"}));
  EXPECT_TRUE(de.starts_with("<span class=\"found-badge\" data-found-open=\"AAAA\" title=\"1 ")) << de;
  EXPECT_TRUE(de.ends_with(">1</span>")) << de;
}

}  // namespace
}  // namespace quorvane::web::views
