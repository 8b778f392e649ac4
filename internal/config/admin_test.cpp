#include <gtest/gtest.h>

#include "config/admin.h"
#include "config/config.h"
#include "config/files_testing.h"
#include "crypto/password.h"

namespace quorvane::config {
namespace {

HashFunc RealHash() {
  return [](const base::Secret& pw) { return crypto::HashPassword(pw); };
}

class AdminTest : public ConfigFilesTest {
 protected:
  void SetUp() override {
    ConfigFilesTest::SetUp();
    path_ = (Dir() / "config.yaml").string();
  }
  std::string ReadConfig() { return Read(path_); }
  void WriteConfig(std::string_view text) { Write("config.yaml", text); }

  std::string path_;
};

TEST_F(AdminTest, NothingToDoWhenSomebodyCanSignIn) {
  const struct {
    std::string_view name;
    void (*set)(Config&);
  } kCases[] = {
      {.name = "plain password", .set = [](Config& c) { c.Auth.LocalAdminPassword = "pw"; }},
      {.name = "hash", .set = [](Config& c) { c.Auth.LocalAdminPasswordHash = "$argon2id$..."; }},
      {.name = "directory", .set = [](Config& c) { c.Auth.LDAP.URL = "ldap://dir:389"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = Default();
    c.set(cfg);
    EXPECT_FALSE(NeedsLocalAdmin(cfg));
    auto r = EnsureLocalAdmin(path_, cfg, [](const base::Secret&) -> Result<std::string> {
      ADD_FAILURE() << "nothing is hashed";
      return Error("unused");
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Password.Empty());
    EXPECT_TRUE(r->Path.empty());
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(AdminTest, CreatesTheAdministratorInAnAppendedAuthSection) {
  WriteConfig("server:\n  http_addr: \":443\"\n");
  Config cfg = Default();
  cfg.Auth.LocalAdminUser.clear();
  ASSERT_TRUE(NeedsLocalAdmin(cfg));
  auto r = EnsureLocalAdmin(path_, cfg, RealHash());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path, path_);
  EXPECT_EQ(r->Password.Size(), 20u);
  EXPECT_EQ(cfg.Auth.LocalAdminUser, "admin");
  EXPECT_TRUE(cfg.Auth.LocalAdminMustChange);
  EXPECT_EQ(cfg.Auth.LocalAdminPasswordHash.size(), 97u);

  auto loaded = Load(path_, {});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Auth.LocalAdminUser, "admin");
  EXPECT_TRUE(loaded->Auth.LocalAdminMustChange);
  EXPECT_EQ(loaded->Auth.LocalAdminPasswordHash, cfg.Auth.LocalAdminPasswordHash);
  auto ok = crypto::VerifyPassword(loaded->Auth.LocalAdminPasswordHash, r->Password);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(ReadConfig(), "server:\n  http_addr: \":443\"\n\nauth:\n  local_admin_must_change: true\n"
                    "  local_admin_password_hash: \"" + cfg.Auth.LocalAdminPasswordHash +
                    "\"\n  local_admin_user: \"admin\"\n");
}

TEST_F(AdminTest, FailuresStopAtTheirStep) {
  Config cfg = Default();
  auto hash_failed = EnsureLocalAdmin(path_, cfg, [](const base::Secret&) -> Result<std::string> {
    return Error("out of memory");
  });
  ASSERT_FALSE(hash_failed);
  EXPECT_EQ(hash_failed.error().Message(), "hash generated admin password: out of memory");
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(cfg.Auth.LocalAdminPasswordHash.empty());

  auto unwritable = (Dir() / "missing" / "config.yaml").string();
  auto write_failed = EnsureLocalAdmin(unwritable, cfg, [](const base::Secret&) -> Result<std::string> {
    return std::string("$argon2id$v=19$m=65536,t=2,p=4$c2FsdA$aGFzaA");
  });
  ASSERT_FALSE(write_failed);
  EXPECT_TRUE(write_failed.error().Message().starts_with("persist admin user to \"" + unwritable + "\": "));
  EXPECT_TRUE(cfg.Auth.LocalAdminPasswordHash.empty());
  EXPECT_FALSE(cfg.Auth.LocalAdminMustChange);
}

TEST_F(AdminTest, GeneratedPasswordsAvoidLookAlikes) {
  for (int i = 0; i < 200; i++) {
    auto pw = GeneratePassword();
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->Size(), 20u);
    EXPECT_EQ(pw->View().find_first_of("lIO01"), std::string_view::npos) << pw->View();
  }
}

TEST_F(AdminTest, SaveInitialAdminAndHash) {
  WriteConfig("auth:\n  session_ttl: 12h\n");
  ASSERT_TRUE(SaveLocalAdminHash(path_, "H1"));
  EXPECT_EQ(ReadConfig(), "auth:\n  local_admin_must_change: false\n  local_admin_password_hash: \"H1\"\n  session_ttl: 12h\n");
  ASSERT_TRUE(SaveInitialAdmin(path_, "ad\"min", "H2"));
  EXPECT_EQ(ReadConfig(), "auth:\n  local_admin_user: \"ad\\\"min\"\n  local_admin_must_change: false\n"
                    "  local_admin_password_hash: \"H2\"\n  session_ttl: 12h\n");
  auto loaded = Load(path_, {});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Auth.LocalAdminUser, "ad\"min");
}

}  // namespace
}  // namespace quorvane::config
