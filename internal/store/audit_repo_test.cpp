#include "store/audit_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;

class AuditRepoTest : public testing::RepoTest {
 protected:
  // n entries one minute apart from 10:00, actors cycling through actors.
  void AddEntries(int n, const std::vector<std::string>& actors) {
    for (int i = 0; i < n; ++i) {
      AuditEntry e{.Actor = actors[static_cast<std::size_t>(i) % actors.size()], .Action = "certificate_create",
                   .Target = "t" + std::to_string(i), .CreatedAt = RepoTime("2026-03-01T10:00:00Z") +
                                                                     std::chrono::minutes(i)};
      ASSERT_TRUE(repo_.Add(ctx_, e).has_value());
    }
  }
  AuditRepo repo_{t_.db(), clock_};
};

TEST_F(AuditRepoTest, AddFillsOnlyWhatIsMissing) {
  ASSERT_TRUE(repo_.Add(ctx_, {.Actor = "admin", .Action = "login", .Target = "admin", .Detail = "signed in",
                               .DetailMsg = R"([{"k":"msg.audit.login"}])"})
                  .has_value());
  ASSERT_TRUE(repo_.Add(ctx_, {.ID = "given", .Action = "self_update", .CreatedAt = RepoTime("2026-01-01T00:00:00Z")})
                  .has_value());
  auto list = repo_.List(ctx_, 0).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID.size(), 32u);
  EXPECT_EQ(list[0].Actor, "admin");
  EXPECT_EQ(list[0].Action, "login");
  EXPECT_EQ(list[0].Target, "admin");
  EXPECT_EQ(list[0].Detail, "signed in");
  EXPECT_EQ(list[0].DetailMsg, R"([{"k":"msg.audit.login"}])");
  EXPECT_EQ(list[0].CreatedAt, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_EQ(list[1].ID, "given");
  EXPECT_EQ(list[1].Actor, "");
  EXPECT_EQ(list[1].CreatedAt, RepoTime("2026-01-01T00:00:00Z"));
}

TEST_F(AuditRepoTest, FindFilters) {
  AddEntries(150, {"alice", "bob", ""});
  const struct {
    std::string_view name;
    AuditFilter filter;
    std::size_t want_count;
    std::string_view want_first_target;
  } kCases[] = {
      {.name = "empty filter gives the 100 newest", .filter = {}, .want_count = 100, .want_first_target = "t149"},
      {.name = "negative limit counts as none", .filter = {.Limit = -5}, .want_count = 100,
       .want_first_target = "t149"},
      {.name = "a large limit gives all", .filter = {.Limit = 5000}, .want_count = 150, .want_first_target = "t149"},
      {.name = "a small limit", .filter = {.Limit = 3}, .want_count = 3, .want_first_target = "t149"},
      {.name = "actor matches exactly", .filter = {.Actor = "alice", .Limit = 5000}, .want_count = 50,
       .want_first_target = "t147"},
      {.name = "actor differs in case", .filter = {.Actor = "Alice"}, .want_count = 0},
      {.name = "since is inclusive", .filter = {.Since = RepoTime("2026-03-01T12:20:00Z")}, .want_count = 10,
       .want_first_target = "t149"},
      {.name = "actor and since", .filter = {.Actor = "bob", .Since = RepoTime("2026-03-01T12:20:00Z")},
       .want_count = 3, .want_first_target = "t148"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = repo_.Find(ctx_, c.filter);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_EQ(got->size(), c.want_count);
    if (c.want_count == 0) continue;
    EXPECT_EQ(got->front().Target, c.want_first_target);
    for (std::size_t i = 1; i < got->size(); ++i) EXPECT_GE((*got)[i - 1].CreatedAt, (*got)[i].CreatedAt);
  }
}

TEST_F(AuditRepoTest, NewestByTimeWhateverTheOrderOfArrival) {
  // Times arrive out of order: backwards, shuffled, and with late entries
  // that carry an old time.
  const struct {
    std::string_view name;
    std::function<int(int)> minute_of;  // entry i gets this minute after 10:00
  } kOrders[] = {
      {.name = "backwards", .minute_of = [](int i) { return 300 - i; }},
      {.name = "shuffled", .minute_of = [](int i) { return (i * 37) % 301; }},
      {.name = "late old entries", .minute_of = [](int i) { return i % 50 == 49 ? i / 50 : i; }},
  };
  const AuditFilter kFilters[] = {
      {.Limit = 5}, {.Limit = 100}, {.Limit = 400}, {.Actor = "alice", .Limit = 7},
      {.Since = RepoTime("2026-03-01T12:00:00Z"), .Limit = 30},
      {.Actor = "bob", .Since = RepoTime("2026-03-01T11:00:00Z"), .Limit = 1000},
  };
  for (const auto& order : kOrders) {
    SCOPED_TRACE(order.name);
    t_.MustExec("DELETE FROM audit_log");
    std::vector<AuditEntry> all;
    for (int i = 0; i < 301; ++i) {
      AuditEntry e{.Actor = i % 3 == 0 ? "alice" : "bob", .Action = "a", .Target = "t" + std::to_string(i),
                   .CreatedAt = RepoTime("2026-03-01T10:00:00Z") + std::chrono::minutes(order.minute_of(i))};
      ASSERT_TRUE(repo_.Add(ctx_, e).has_value());
      all.push_back(e);
    }
    for (const auto& f : kFilters) {
      SCOPED_TRACE(f.Actor + "/" + std::to_string(f.Limit));
      std::vector<AuditEntry> want;
      for (const auto& e : all) {
        if ((f.Actor.empty() || e.Actor == f.Actor) && e.CreatedAt >= f.Since) want.push_back(e);
      }
      std::stable_sort(want.begin(), want.end(),
                       [](const AuditEntry& a, const AuditEntry& b) { return a.CreatedAt > b.CreatedAt; });
      if (want.size() > static_cast<std::size_t>(f.Limit)) want.resize(static_cast<std::size_t>(f.Limit));
      auto got = repo_.Find(ctx_, f);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_EQ(got->size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i].CreatedAt, want[i].CreatedAt) << i;
    }
  }
}

TEST_F(AuditRepoTest, FilterTextIsAValueNeverSQL) {
  AddEntries(3, {"alice"});
  auto got = repo_.Find(ctx_, {.Actor = "x' OR '1'='1"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(AuditRepoTest, ListGivesTheNewestEntries) {
  AddEntries(120, {"alice"});
  EXPECT_EQ(repo_.List(ctx_, 0).value().size(), 100u);
  auto three = repo_.List(ctx_, 3).value();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].Target, "t119");
  EXPECT_EQ(three[2].Target, "t117");
}

TEST_F(AuditRepoTest, ActorsOnceEachInByteOrder) {
  AddEntries(9, {"bob", "Alice", "", "alice"});
  EXPECT_EQ(repo_.Actors(ctx_).value(), (std::vector<std::string>{"", "Alice", "alice", "bob"}));
}

TEST_F(AuditRepoTest, EntriesOutliveWhatTheyConcern) {
  InsertCertificate("c1");
  ASSERT_TRUE(repo_.Add(ctx_, {.Actor = "admin", .Action = "certificate_delete", .Target = "c1.example"}).has_value());
  t_.MustExec("DELETE FROM certificates");
  EXPECT_EQ(repo_.List(ctx_, 0).value().size(), 1u);
}

}  // namespace
}  // namespace quorvane::store
