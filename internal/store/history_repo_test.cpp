#include "store/history_repo.h"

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

TEST_F(HistoryRepoTest, HasEventSinceIncludesItsBound) {
  MustAdd({.CertificateID = "c1", .Event = "expiring", .CreatedAt = RepoTime("2026-03-01T06:00:00Z")});
  const struct {
    std::string_view name, cert, event;
    base::Time since;
    bool want;
  } kCases[] = {
      {.name = "bound equals the entry", .cert = "c1", .event = "expiring", .since = RepoTime("2026-03-01T06:00:00Z"),
       .want = true},
      {.name = "bound within the entry's second", .cert = "c1", .event = "expiring",
       .since = RepoTime("2026-03-01T06:00:00.700Z"), .want = true},
      {.name = "bound after the entry", .cert = "c1", .event = "expiring", .since = RepoTime("2026-03-01T06:00:01Z"),
       .want = false},
      {.name = "other event", .cert = "c1", .event = "renewed", .since = RepoTime("2026-03-01T00:00:00Z"),
       .want = false},
      {.name = "other certificate", .cert = "c2", .event = "expiring", .since = RepoTime("2026-03-01T00:00:00Z"),
       .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = repo_.HasEventSince(ctx_, c.cert, c.event, c.since);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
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
