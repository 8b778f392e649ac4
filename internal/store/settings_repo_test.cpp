#include "store/settings_repo.h"

#include <gtest/gtest.h>

#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

class SettingsRepoTest : public testing::RepoTest {
 protected:
  SettingsRepo repo_{t_.db()};
};

TEST_F(SettingsRepoTest, MissingKeyAndEmptyValueDiffer) {
  auto missing = repo_.Get(ctx_, kSettingCRLEnabled);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(repo_.Set(ctx_, kSettingCRLEnabled, "").has_value());
  auto empty = repo_.Get(ctx_, kSettingCRLEnabled);
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");
}

TEST_F(SettingsRepoTest, SecondSetReplacesTheValueInOneRow) {
  ASSERT_TRUE(repo_.Set(ctx_, kSettingNetscanRanges, "10.0.0.0/24").has_value());
  ASSERT_TRUE(repo_.Set(ctx_, kSettingNetscanRanges, "10.0.0.0/24\n192.168.1.0/24").has_value());
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM app_settings WHERE key = 'netscan.ranges'"), "1");
  EXPECT_EQ(repo_.Get(ctx_, kSettingNetscanRanges).value(), "10.0.0.0/24\n192.168.1.0/24");
}

TEST_F(SettingsRepoTest, KeysAreExactAndValuesKeepEveryByte) {
  const std::string value = "line one\nquote ' and \"\n\xc3\xa4";
  ASSERT_TRUE(repo_.Set(ctx_, "notify.update_failed", value).has_value());
  EXPECT_EQ(repo_.Get(ctx_, "notify.update_failed").value(), value);
  EXPECT_FALSE(repo_.Get(ctx_, "Notify.Update_Failed").value().has_value());
  EXPECT_FALSE(repo_.Get(ctx_, "notify.update_failed ").value().has_value());
}

TEST(SettingKeysTest, BuiltKeys) {
  const struct {
    std::string_view name;
    std::string got, want;
  } kCases[] = {
      {.name = "host key lower-cases the host and defaults the port",
       .got = RemoteInstallHostKeySetting("Web01.Example.COM", 0),
       .want = "remoteinstall.hostkey.web01.example.com:22"},
      {.name = "host key keeps a given port",
       .got = RemoteInstallHostKeySetting("10.0.0.5", 2222),
       .want = "remoteinstall.hostkey.10.0.0.5:2222"},
      {.name = "problem report", .got = ProblemReportSetting("abc123"), .want = "problem_report:abc123"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace quorvane::store
