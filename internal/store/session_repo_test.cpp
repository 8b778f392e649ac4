#include "store/session_repo.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;
using namespace std::chrono_literals;

std::string SHA256Hex(std::string_view text) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool LowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class SessionRepoTest : public testing::RepoTest {
 protected:
  std::string MustCreate(std::string_view user, base::Duration lifetime = 1h, std::string_view role = "admin") {
    auto created = repo_.Create(ctx_, user, role, lifetime);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return created ? std::string(created->Token.View()) : "";
  }
  bool Found(std::string_view token) {
    auto got = repo_.Get(ctx_, token);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.has_value() && got->has_value();
  }
  SessionRepo repo_{t_.db(), clock_};
};

TEST_F(SessionRepoTest, StoresOnlyTheDigestOfTheToken) {
  auto created = repo_.Create(ctx_, "admin", "admin", 12h).value();
  std::string token(created.Token.View());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(LowerHex(token));
  EXPECT_EQ(created.Session.CSRFToken.size(), 64u);
  EXPECT_TRUE(LowerHex(created.Session.CSRFToken));
  EXPECT_NE(created.Session.CSRFToken, token);

  EXPECT_EQ(t_.Scalar("SELECT id FROM sessions"), SHA256Hex(token));
  EXPECT_EQ(t_.Scalar("SELECT instr(id || username || role || csrf_token || created_at || expires_at, '" + token +
                      "') FROM sessions"),
            "0");
  EXPECT_EQ(t_.Scalar("SELECT created_at || ' ' || expires_at FROM sessions"),
            "2026-03-01T12:00:00Z 2026-03-02T00:00:00Z");

  auto got = repo_.Get(ctx_, token).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Username, "admin");
  EXPECT_EQ(got->Role, "admin");
  EXPECT_EQ(got->CSRFToken, created.Session.CSRFToken);
  EXPECT_EQ(got->ExpiresAt, created.Session.ExpiresAt);
  EXPECT_EQ(got->ExpiresAt, RepoTime("2026-03-02T00:00:00Z"));
}

TEST_F(SessionRepoTest, TokensThatOpenNothing) {
  std::string token = MustCreate("admin");
  const struct {
    std::string_view name;
    std::string token;
  } kCases[] = {
      {.name = "never issued", .token = std::string(64, 'a')},
      {.name = "the stored digest itself", .token = SHA256Hex(token)},
      {.name = "empty", .token = ""},
      {.name = "token in upper case", .token = [&] {
         std::string up = token;
         for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Found(c.token));
  }
  EXPECT_TRUE(Found(token));
}

TEST_F(SessionRepoTest, ValidUpToAndIncludingItsExpirySecond) {
  // Created at 12:00:00.250 for 10 s: expires at 12:00:10.
  std::string token = MustCreate("admin", 10s);
  const struct {
    std::string_view name;
    base::Time now;
    bool found;
  } kSteps[] = {
      {.name = "just before", .now = RepoTime("2026-03-01T12:00:09.999Z"), .found = true},
      {.name = "in the expiry second", .now = RepoTime("2026-03-01T12:00:10.900Z"), .found = true},
      {.name = "one second later", .now = RepoTime("2026-03-01T12:00:11Z"), .found = false},
      {.name = "gone for good", .now = RepoTime("2026-03-01T12:00:00Z"), .found = false},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    clock_.Set(s.now);
    EXPECT_EQ(Found(token), s.found);
  }
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM sessions"), "0");
}

TEST_F(SessionRepoTest, UnreadableExpiryCountsAsExpired) {
  std::string token = MustCreate("admin");
  t_.MustExec("UPDATE sessions SET expires_at = 'next tuesday'");
  EXPECT_FALSE(Found(token));
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM sessions"), "0");
}

TEST_F(SessionRepoTest, DeleteEndsOneSessionAndIgnoresUnknownTokens) {
  std::string a = MustCreate("admin");
  std::string b = MustCreate("admin");
  ASSERT_TRUE(repo_.Delete(ctx_, a).has_value());
  ASSERT_TRUE(repo_.Delete(ctx_, "unknown").has_value());
  EXPECT_FALSE(Found(a));
  EXPECT_TRUE(Found(b));
}

TEST_F(SessionRepoTest, DeleteOthersAndDeleteAllExcept) {
  struct Sessions {
    std::string a1, a2, b1, b2, c1;
  };
  const struct {
    std::string_view name;
    bool all_except;
    std::string_view user;
    std::string Sessions::*keep;
    std::int64_t want_deleted;
    bool a1, a2, b1, b2, c1;
  } kCases[] = {
      {.name = "others of A keep A's current and every other user's",
       .all_except = false, .user = "alice", .keep = &Sessions::a1, .want_deleted = 1,
       .a1 = true, .a2 = false, .b1 = true, .b2 = true, .c1 = true},
      {.name = "all except A with one of B's tokens keeps A's and that one",
       .all_except = true, .user = "alice", .keep = &Sessions::b2, .want_deleted = 2,
       .a1 = true, .a2 = true, .b1 = false, .b2 = true, .c1 = false},
      {.name = "others of a user without sessions delete nothing",
       .all_except = false, .user = "nobody", .keep = &Sessions::a1, .want_deleted = 0,
       .a1 = true, .a2 = true, .b1 = true, .b2 = true, .c1 = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    t_.MustExec("DELETE FROM sessions");
    Sessions s{.a1 = MustCreate("alice"), .a2 = MustCreate("alice"), .b1 = MustCreate("bob"),
               .b2 = MustCreate("bob"), .c1 = MustCreate("carol")};
    auto deleted = c.all_except ? repo_.DeleteAllExcept(ctx_, c.user, s.*c.keep)
                                : repo_.DeleteOthers(ctx_, c.user, s.*c.keep);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().Message();
    EXPECT_EQ(*deleted, c.want_deleted);
    EXPECT_EQ(Found(s.a1), c.a1);
    EXPECT_EQ(Found(s.a2), c.a2);
    EXPECT_EQ(Found(s.b1), c.b1);
    EXPECT_EQ(Found(s.b2), c.b2);
    EXPECT_EQ(Found(s.c1), c.c1);
  }
}

TEST_F(SessionRepoTest, DeleteExpiredRemovesOnlyExpiriesBeforeThePresentSecond) {
  MustCreate("past", 5s);     // expires 12:00:05
  MustCreate("now", 10s);     // expires 12:00:10
  MustCreate("future", 11s);  // expires 12:00:11
  clock_.Set(RepoTime("2026-03-01T12:00:10.700Z"));
  ASSERT_TRUE(repo_.DeleteExpired(ctx_).has_value());
  EXPECT_EQ(t_.Column("SELECT username FROM sessions ORDER BY username"),
            (std::vector<std::string>{"future", "now"}));
}

}  // namespace
}  // namespace quorvane::store
