#include "store/account_repo.h"

#include <gtest/gtest.h>

#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;

class AccountRepoTest : public testing::RepoTest {
 protected:
  AccountRepo repo_{t_.db(), clock_};
};

TEST_F(AccountRepoTest, UpsertOfAKnownAccountKeepsItsIdentityAndCreation) {
  ASSERT_TRUE(repo_.Upsert(ctx_, "https://acme.example/dir", "ops@example.com", std::string("key\0one", 7)).has_value());
  std::string id = t_.Scalar("SELECT id FROM acme_accounts");
  clock_.Advance(std::chrono::hours(2));
  ASSERT_TRUE(repo_.Upsert(ctx_, "https://acme.example/dir", "ops@example.com", "key two").has_value());

  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM acme_accounts"), "1");
  EXPECT_EQ(t_.Scalar("SELECT id FROM acme_accounts"), id);
  EXPECT_EQ(repo_.Get(ctx_, "https://acme.example/dir", "ops@example.com").value(), "key two");
  auto list = repo_.List(ctx_).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].CreatedAt, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_EQ(list[0].UpdatedAt, RepoTime("2026-03-01T14:00:00Z"));
}

TEST_F(AccountRepoTest, KeyBytesRoundTrip) {
  const std::string key("\x00\xff\x10 binary", 10);
  ASSERT_TRUE(repo_.Upsert(ctx_, "https://ca.example/dir", "", key).has_value());
  EXPECT_EQ(repo_.Get(ctx_, "https://ca.example/dir", "").value(), key);
  EXPECT_EQ(t_.Scalar("SELECT typeof(private_key_enc) FROM acme_accounts"), "blob");
}

TEST_F(AccountRepoTest, AccountsAreKeyedByDirectoryAndExactEmail) {
  ASSERT_TRUE(repo_.Upsert(ctx_, "https://b.example/dir", "ops@example.com", "k1").has_value());
  ASSERT_TRUE(repo_.Upsert(ctx_, "https://a.example/dir", "ops@example.com", "k2").has_value());
  ASSERT_TRUE(repo_.Upsert(ctx_, "https://a.example/dir", "", "k3").has_value());

  const struct {
    std::string_view name, dir, email;
    std::optional<std::string> want;
  } kCases[] = {
      {.name = "first directory", .dir = "https://b.example/dir", .email = "ops@example.com", .want = "k1"},
      {.name = "same e-mail, other directory", .dir = "https://a.example/dir", .email = "ops@example.com", .want = "k2"},
      {.name = "account without e-mail", .dir = "https://a.example/dir", .email = "", .want = "k3"},
      {.name = "e-mail differs in case", .dir = "https://a.example/dir", .email = "Ops@example.com", .want = {}},
      {.name = "unknown directory", .dir = "https://c.example/dir", .email = "ops@example.com", .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = repo_.Get(ctx_, c.dir, c.email);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }

  auto list = repo_.List(ctx_).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].CADirURL + "|" + list[0].Email, "https://a.example/dir|");
  EXPECT_EQ(list[1].CADirURL + "|" + list[1].Email, "https://a.example/dir|ops@example.com");
  EXPECT_EQ(list[2].CADirURL + "|" + list[2].Email, "https://b.example/dir|ops@example.com");
}

}  // namespace
}  // namespace quorvane::store
