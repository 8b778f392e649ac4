#include "store/rule_repo.h"

#include <gtest/gtest.h>

#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;

class RuleRepoTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    t_.MustExec("INSERT INTO notification_channels (id, name, type, config_enc, enabled) VALUES "
                "('ch1', 'one', 'email', x'00', 1), ('ch2', 'two', 'webhook', x'00', 0)");
  }
  std::vector<std::string> Triggers(std::string_view channel) {
    return t_.Column("SELECT trigger_event FROM notification_rules WHERE channel_id = '" + std::string(channel) +
                     "' ORDER BY trigger_event");
  }
  RuleRepo repo_{t_.db(), clock_};
};

TEST_F(RuleRepoTest, ReplaceSkipsEmptyAndRepeatedTriggers) {
  ASSERT_TRUE(repo_.ReplaceForChannel(ctx_, "ch1", {"expiring", "", "expiring", "renew_failed"}).has_value());
  EXPECT_EQ(Triggers("ch1"), (std::vector<std::string>{"expiring", "renew_failed"}));
  auto rules = repo_.List(ctx_).value();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Trigger, "expiring");
  EXPECT_EQ(rules[0].ChannelID, "ch1");
  EXPECT_TRUE(rules[0].Enabled);
  EXPECT_EQ(rules[0].ID.size(), 32u);
  EXPECT_EQ(rules[0].CreatedAt, RepoTime("2026-03-01T12:00:00Z"));
}

TEST_F(RuleRepoTest, ReplaceTouchesOnlyItsChannel) {
  ASSERT_TRUE(repo_.ReplaceForChannel(ctx_, "ch1", {"expiring", "deploy_failed"}).has_value());
  ASSERT_TRUE(repo_.ReplaceForChannel(ctx_, "ch2", {"expiring"}).has_value());
  ASSERT_TRUE(repo_.ReplaceForChannel(ctx_, "ch1", {"renew_failed"}).has_value());
  EXPECT_EQ(Triggers("ch1"), (std::vector<std::string>{"renew_failed"}));
  EXPECT_EQ(Triggers("ch2"), (std::vector<std::string>{"expiring"}));
  ASSERT_TRUE(repo_.ReplaceForChannel(ctx_, "ch1", {}).has_value());
  EXPECT_TRUE(Triggers("ch1").empty());
}

TEST_F(RuleRepoTest, UnknownChannel) {
  ASSERT_TRUE(repo_.ReplaceForChannel(ctx_, "ch1", {"expiring"}).has_value());
  auto replaced = repo_.ReplaceForChannel(ctx_, "ghost", {"expiring"});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().Message().starts_with("replace rules: ")) << replaced.error().Message();
  EXPECT_TRUE(replaced.error().Is(ErrConstraint));
  EXPECT_TRUE(repo_.ReplaceForChannel(ctx_, "ghost", {}).has_value());
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM notification_rules"), "1");
}

TEST_F(RuleRepoTest, AReplaceThatFailsHalfWayKeepsTheOldRules) {
  ASSERT_TRUE(repo_.ReplaceForChannel(ctx_, "ch1", {"expiring", "renew_failed"}).has_value());
  t_.MustExec("CREATE TRIGGER refuse_bad BEFORE INSERT ON notification_rules WHEN NEW.trigger_event = 'bad' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto replaced = repo_.ReplaceForChannel(ctx_, "ch1", {"deploy_failed", "bad"});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().Message(), "replace rules: refused");
  EXPECT_EQ(Triggers("ch1"), (std::vector<std::string>{"expiring", "renew_failed"}));
}

TEST_F(RuleRepoTest, ListByTriggerIgnoresTheChannelsFlagButNotTheRules) {
  ASSERT_TRUE(repo_.ReplaceForChannel(ctx_, "ch1", {"expiring", "renew_failed"}).has_value());
  ASSERT_TRUE(repo_.ReplaceForChannel(ctx_, "ch2", {"expiring"}).has_value());
  t_.MustExec("INSERT INTO notification_rules (id, channel_id, trigger_event, enabled) "
              "VALUES ('off', 'ch1', 'deploy_failed', 0)");
  std::vector<std::string> channels;
  auto listed = repo_.ListByTrigger(ctx_, "expiring").value();
  for (const auto& r : listed) channels.push_back(r.ChannelID);
  std::sort(channels.begin(), channels.end());
  EXPECT_EQ(channels, (std::vector<std::string>{"ch1", "ch2"}));
  EXPECT_TRUE(repo_.ListByTrigger(ctx_, "deploy_failed").value().empty());
  EXPECT_TRUE(repo_.ListByTrigger(ctx_, "Expiring").value().empty());
}

}  // namespace
}  // namespace quorvane::store
