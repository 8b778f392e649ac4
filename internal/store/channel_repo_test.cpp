#include "store/channel_repo.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;
using namespace std::chrono_literals;

class ChannelRepoTest : public testing::RepoTest {
 protected:
  NotificationChannel MustCreate(std::string_view name, std::string_view type = "webhook") {
    NotificationChannel ch{.Name = std::string(name), .Type = std::string(type), .ConfigEnc = "sealed",
                           .Enabled = true};
    auto created = repo_.Create(ctx_, ch);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return ch;
  }
  NotificationChannel MustGet(std::string_view id) {
    auto got = repo_.Get(ctx_, id);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(std::nullopt).value_or(NotificationChannel{});
  }
  ChannelRepo repo_{t_.db(), clock_};
};

TEST_F(ChannelRepoTest, CreateStartsNeverSentAndWithoutError) {
  NotificationChannel ch{.Name = "Ops mail", .Type = "email", .ConfigEnc = std::string("\x00" "cfg", 4),
                         .Enabled = false};
  ASSERT_TRUE(repo_.Create(ctx_, ch).has_value());
  EXPECT_EQ(ch.ID.size(), 32u);
  EXPECT_EQ(ch.CreatedAt, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_EQ(ch.UpdatedAt, ch.CreatedAt);

  NotificationChannel got = MustGet(ch.ID);
  EXPECT_EQ(got.Name, "Ops mail");
  EXPECT_EQ(got.Type, "email");
  EXPECT_EQ(got.ConfigEnc, std::string("\x00" "cfg", 4));
  EXPECT_FALSE(got.Enabled);
  EXPECT_TRUE(base::IsZero(got.LastSentAt));
  EXPECT_EQ(got.LastError, "");
  EXPECT_TRUE(base::IsZero(got.LastErrorAt));
  EXPECT_FALSE(repo_.Get(ctx_, "unknown").value().has_value());
}

TEST_F(ChannelRepoTest, DuplicateNamesFailWithTheEnginesWording) {
  NotificationChannel first = MustCreate("Ops");
  NotificationChannel second = MustCreate("Dev");
  NotificationChannel dup{.Name = "Ops", .Type = "teams", .ConfigEnc = "x", .Enabled = true};
  const struct {
    std::string_view name, phrase;
    std::function<Result<void>()> call;
  } kCases[] = {
      {.name = "create", .phrase = "insert channel: ", .call = [&]() -> Result<void> {
         return repo_.Create(ctx_, dup);
       }},
      {.name = "rename", .phrase = "update channel: ", .call = [&]() -> Result<void> {
         second.Name = "Ops";
         QV_RETURN_IF_ERROR(repo_.Update(ctx_, second));
         return Ok();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto done = c.call();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().Message().starts_with(c.phrase)) << done.error().Message();
    EXPECT_NE(base::ToLowerASCII(done.error().Message()).find("unique"), std::string::npos);
  }
  EXPECT_EQ(t_.Column("SELECT name FROM notification_channels ORDER BY name"),
            (std::vector<std::string>{"Dev", "Ops"}));
  (void)first;
}

TEST_F(ChannelRepoTest, DeliveryResults) {
  NotificationChannel ch = MustCreate("Ops");
  const struct {
    std::string_view name;
    Result<void> delivery;
    std::string_view want_sent, want_error, want_error_at;
  } kSteps[] = {
      {.name = "success", .delivery = Ok(), .want_sent = "'2026-03-01T12:00:00Z'", .want_error = "''",
       .want_error_at = "NULL"},
      {.name = "failure keeps the last success", .delivery = Error("smtp: 550 rejected"),
       .want_sent = "'2026-03-01T12:00:00Z'", .want_error = "'smtp: 550 rejected'",
       .want_error_at = "'2026-03-01T12:01:00Z'"},
      {.name = "the next success clears the error", .delivery = Ok(), .want_sent = "'2026-03-01T12:02:00Z'",
       .want_error = "''", .want_error_at = "NULL"},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(repo_.RecordResult(ctx_, ch.ID, s.delivery).has_value());
    EXPECT_EQ(t_.Scalar("SELECT quote(last_sent_at) FROM notification_channels"), s.want_sent);
    EXPECT_EQ(t_.Scalar("SELECT quote(last_error) FROM notification_channels"), s.want_error);
    EXPECT_EQ(t_.Scalar("SELECT quote(last_error_at) FROM notification_channels"), s.want_error_at);
    clock_.Advance(1min);
  }
  EXPECT_TRUE(repo_.RecordResult(ctx_, "unknown", Error("x")).has_value());
}

TEST_F(ChannelRepoTest, UpdateKeepsTypeCreationAndStatus) {
  NotificationChannel ch = MustCreate("Ops", "telegram");
  ASSERT_TRUE(repo_.RecordResult(ctx_, ch.ID, Error("timeout")).has_value());
  clock_.Advance(1h);
  ch.Name = "Ops chat";
  ch.Type = "email";
  ch.ConfigEnc = "resealed";
  ch.Enabled = false;
  ch.LastError = "";
  ASSERT_TRUE(repo_.Update(ctx_, ch).value());
  EXPECT_EQ(ch.UpdatedAt, RepoTime("2026-03-01T13:00:00Z"));

  NotificationChannel got = MustGet(ch.ID);
  EXPECT_EQ(got.Name, "Ops chat");
  EXPECT_EQ(got.Type, "telegram");
  EXPECT_EQ(got.ConfigEnc, "resealed");
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.CreatedAt, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_EQ(got.UpdatedAt, RepoTime("2026-03-01T13:00:00Z"));
  EXPECT_EQ(got.LastError, "timeout");
  EXPECT_EQ(got.LastErrorAt, RepoTime("2026-03-01T12:00:00Z"));

  NotificationChannel ghost{.ID = "ghost", .Name = "ghost"};
  EXPECT_FALSE(repo_.Update(ctx_, ghost).value());
}

TEST_F(ChannelRepoTest, ListByNameAndDeleteWithRules) {
  NotificationChannel b = MustCreate("b");
  NotificationChannel a = MustCreate("a");
  t_.MustExec("INSERT INTO notification_rules (id, channel_id, trigger_event) VALUES ('r1', '" + b.ID +
              "', 'expiring'), ('r2', '" + a.ID + "', 'expiring')");
  std::vector<std::string> names;
  auto listed = repo_.List(ctx_).value();
  for (const auto& ch : listed) names.push_back(ch.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(repo_.Delete(ctx_, b.ID).value());
  EXPECT_FALSE(repo_.Delete(ctx_, b.ID).value());
  EXPECT_EQ(t_.Column("SELECT id FROM notification_rules"), (std::vector<std::string>{"r2"}));
}

TEST_F(ChannelRepoTest, SubscribedChannelsOfATrigger) {
  NotificationChannel a = MustCreate("a");
  NotificationChannel b = MustCreate("b");
  NotificationChannel c = MustCreate("c");
  t_.MustExec("INSERT INTO notification_rules (id, channel_id, trigger_event, enabled) VALUES "
              "('r1', '" + b.ID + "', 'expiring', 1), ('r2', '" + a.ID + "', 'expiring', 1), "
              "('r3', '" + a.ID + "', 'renewed', 1), ('r4', '" + c.ID + "', 'expiring', 0)");
  auto names = [&](std::string_view trigger) {
    std::vector<std::string> out;
    auto listed = repo_.ListSubscribed(ctx_, trigger);
    EXPECT_TRUE(listed.has_value());
    for (const auto& ch : listed.value_or(std::vector<NotificationChannel>{})) out.push_back(ch.Name);
    return out;
  };
  // Disabled rules name nothing; a channel with two rules comes once.
  EXPECT_EQ(names("expiring"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names("renewed"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(names("failed").empty());
  auto listed = repo_.ListSubscribed(ctx_, "renewed").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ConfigEnc, "sealed");
}

}  // namespace
}  // namespace quorvane::store
