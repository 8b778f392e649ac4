#include "store/history_repo.h"

#include <map>

#include <gtest/gtest.h>

#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;

class HistoryRepoTest : public testing::RepoTest {
 protected:
  void SetUp() override { InsertCertificate("c1"); }
  void MustAdd(HistoryEntry e) {
    auto added = repo_.Add(ctx_, std::move(e));
    ASSERT_TRUE(added.has_value()) << added.error().Message();
  }
  HistoryRepo repo_{t_.db(), clock_};
};

TEST_F(HistoryRepoTest, AddFillsOnlyWhatIsMissing) {
  HistoryEntry given{.ID = "given", .CertificateID = "c1", .Event = std::string(kEventRenewed),
                     .Detail = "renewed", .DetailMsg = R"([{"k":"msg.renewed"}])",
                     .NotAfter = RepoTime("2026-06-01T00:00:00Z"), .CreatedAt = RepoTime("2026-02-01T08:00:00Z")};
  MustAdd(given);
  HistoryEntry bare{.CertificateID = "c1", .Event = std::string(kEventExpiring)};
  MustAdd(bare);
  EXPECT_TRUE(bare.ID.empty());  // the caller's record stays as it was

  auto list = repo_.ListByCertificate(ctx_, "c1").value();
  ASSERT_EQ(list.size(), 2u);
  const HistoryEntry& fresh = list[0];
  EXPECT_EQ(fresh.ID.size(), 32u);
  EXPECT_EQ(fresh.Event, "expiring");
  EXPECT_EQ(fresh.CreatedAt, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_TRUE(base::IsZero(fresh.NotAfter));
  EXPECT_EQ(t_.Scalar("SELECT quote(not_after) FROM cert_history WHERE id = '" + fresh.ID + "'"), "NULL");

  const HistoryEntry& old = list[1];
  EXPECT_EQ(old.ID, "given");
  EXPECT_EQ(old.Detail, "renewed");
  EXPECT_EQ(old.DetailMsg, R"([{"k":"msg.renewed"}])");
  EXPECT_EQ(old.NotAfter, RepoTime("2026-06-01T00:00:00Z"));
  EXPECT_EQ(old.CreatedAt, RepoTime("2026-02-01T08:00:00Z"));
}

TEST_F(HistoryRepoTest, AnEntryNeedsItsCertificate) {
  auto added = repo_.Add(ctx_, HistoryEntry{.CertificateID = "missing", .Event = "issued"});
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().Message().starts_with("insert history: ")) << added.error().Message();
  EXPECT_TRUE(added.error().Is(ErrConstraint));
}

TEST_F(HistoryRepoTest, LatestEventsSinceIncludeTheirBound) {
  InsertCertificate("c2");
  InsertCertificate("c3");
  MustAdd({.CertificateID = "c1", .Event = "expiring", .CreatedAt = RepoTime("2026-02-01T06:00:00Z")});
  MustAdd({.CertificateID = "c1", .Event = "expiring", .CreatedAt = RepoTime("2026-03-01T06:00:00Z")});
  MustAdd({.CertificateID = "c2", .Event = "renewed", .CreatedAt = RepoTime("2026-03-02T00:00:00Z")});
  MustAdd({.CertificateID = "c3", .Event = "expiring", .CreatedAt = RepoTime("2026-01-01T00:00:00Z")});
  const auto c1 = RepoTime("2026-03-01T06:00:00Z");
  const struct {
    std::string_view name, event;
    base::Time since;
    std::map<std::string, base::Time> want;
  } kCases[] = {
      {.name = "bound equals the newest entry", .event = "expiring", .since = c1, .want = {{"c1", c1}}},
      {.name = "bound within the entry's second", .event = "expiring", .since = RepoTime("2026-03-01T06:00:00.700Z"),
       .want = {{"c1", c1}}},
      {.name = "bound after every entry", .event = "expiring", .since = RepoTime("2026-03-01T06:00:01Z"), .want = {}},
      {.name = "the newest of each certificate", .event = "expiring", .since = RepoTime("2025-12-01T00:00:00Z"),
       .want = {{"c1", c1}, {"c3", RepoTime("2026-01-01T00:00:00Z")}}},
      {.name = "other event", .event = "renewed", .since = RepoTime("2026-03-01T00:00:00Z"),
       .want = {{"c2", RepoTime("2026-03-02T00:00:00Z")}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = repo_.LatestEventsSince(ctx_, c.event, c.since);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const std::map<std::string, base::Time> sorted(got->begin(), got->end());
    EXPECT_EQ(sorted, c.want);
  }
}

TEST_F(HistoryRepoTest, EntriesGoWithTheirCertificateOnly) {
  InsertCertificate("c2");
  MustAdd({.CertificateID = "c1", .Event = "issued"});
  MustAdd({.CertificateID = "c2", .Event = "issued"});
  t_.MustExec("DELETE FROM certificates WHERE id = 'c1'");
  EXPECT_TRUE(repo_.ListByCertificate(ctx_, "c1").value().empty());
  EXPECT_EQ(repo_.ListByCertificate(ctx_, "c2").value().size(), 1u);
}

}  // namespace
}  // namespace quorvane::store
