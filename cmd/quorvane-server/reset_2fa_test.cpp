#include "reset_2fa.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "cmd_test_support.h"
#include "store/audit_repo.h"
#include "store/db.h"
#include "store/settings_repo.h"

namespace quorvane::servercmd {
namespace {

namespace fs = std::filesystem;

// A migrated database in a folder of its own with a config file naming it,
// and the working folder elsewhere.
class ResetTwoFactorTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    fs::create_directories(Dir() / "inst");
    fs::create_directories(Dir() / "elsewhere");
    Write("inst/config.yaml", "database:\n  dsn: \"q.db\"\nauth:\n  local_admin_user: \"root\"\n");
    auto db = store::DB::Open("sqlite", (Dir() / "inst/q.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->Migrate(ctx_));
    ASSERT_TRUE(store::SettingsRepo(*db).Set(ctx_, "totp_enabled", "1"));
    ASSERT_TRUE(store::SettingsRepo(*db).Set(ctx_, "totp_secret_enc", "sealed"));
    fs::current_path(Dir() / "elsewhere");
  }

  Result<void> Reset(std::vector<std::string> args) { return runResetTwoFactor(proc_, args); }
  std::vector<store::AuditEntry> Audit() {
    auto db = store::DB::Open("sqlite", (Dir() / "inst/q.db").string());
    EXPECT_TRUE(db);
    return store::AuditRepo(*db).List(ctx_, 100).value();
  }
  std::string Setting(std::string_view key) {
    auto db = store::DB::Open("sqlite", (Dir() / "inst/q.db").string());
    EXPECT_TRUE(db);
    return store::SettingsRepo(*db).Get(ctx_, key).value().value_or("<none>");
  }

  base::Context ctx_ = base::Context::Background();
};

TEST_F(ResetTwoFactorTest, SwitchesOffOnceAndAuditsOnce) {
  const std::string config = (Dir() / "inst/config.yaml").string();
  ASSERT_TRUE(Reset({"-config", config}));
  EXPECT_EQ(out_.Text(),
            "Two-factor sign-in of the local admin is switched off. Sign in with the password and set it up again under "
            "Settings, Admin account.\n");
  EXPECT_EQ(Setting("totp_enabled"), "0");
  EXPECT_EQ(Setting("totp_secret_enc"), "");

  ASSERT_TRUE(Reset({"-config", config}));
  EXPECT_TRUE(out_.Text().ends_with("\nTwo-factor sign-in was not active. Nothing changed.\n")) << out_.Text();
  auto audit = Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Actor, "system");
  EXPECT_EQ(audit[0].Action, "two_factor_disabled");
  EXPECT_EQ(audit[0].Target, "root");
}

TEST_F(ResetTwoFactorTest, TheConfigOfTheWorkingFolderIsTaken) {
  fs::current_path(Dir() / "inst");
  ASSERT_TRUE(Reset({}));
  EXPECT_EQ(Setting("totp_enabled"), "0");
}

TEST_F(ResetTwoFactorTest, Failures) {
  {
    SCOPED_TRACE("no config here, so the default database is missing");
    auto r = Reset({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "database \"quorvane.db\" not found, name the config file of the installation with -config: stat "
              "quorvane.db: " + base::ErrnoText(ENOENT));
    EXPECT_FALSE(fs::exists(Dir() / "elsewhere/quorvane.db"));
  }
  {
    SCOPED_TRACE("a flag that is not defined");
    auto r = Reset({"-force"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "flag provided but not defined: -force");
  }
  {
    SCOPED_TRACE("a config that does not load");
    Write("elsewhere/bad.yaml", "database: [\n");
    auto r = Reset({"-config", "bad.yaml"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("parse config \"bad.yaml\""), std::string::npos) << r.error().Message();
  }
  {
    SCOPED_TRACE("a file that is no database");
    const std::string junk(4096, 'x');
    Write("elsewhere/junk.db", junk);
    Write("elsewhere/junk.yaml", "database:\n  dsn: \"junk.db\"\n");
    auto r = Reset({"-config", "junk.yaml"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("not a database"), std::string::npos) << r.error().Message();
    EXPECT_EQ(Read("elsewhere/junk.db"), junk);
  }
  EXPECT_EQ(out_.Text(), "");
  EXPECT_EQ(Setting("totp_enabled"), "1");
}

}  // namespace
}  // namespace quorvane::servercmd
