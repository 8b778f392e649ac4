// Private keys written where someone else may have laid something: the
// server's file and PFX targets (the agent's file target is tested in the
// agent's own tests with the same traps).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "deploy/deploy_internal.h"
#include "deploy/deployer.h"
#include "deploy/files_internal.h"
#include "deploy/key_trap_test.h"
#include "deploy/temp_folder_test.h"
#include "deploy/test_certs_testing.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::KeyOf;

// Whether err or one of its causes carries the catalogue key.
bool Carries(const Error& err, std::string_view key) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (KeyOf(*e) == key) return true;
  }
  return false;
}

class KeyFilesTest : public testing::TempFolderTest {
 protected:
  const testing::TestPKI pki_ = testing::MakeTestPKI();
  Bundle Fresh() const {
    return Bundle{.Domain = "example.test",
                  .CertificatePEM = pki_.LeafPEM,
                  .PrivateKeyPEM = base::Secret(pki_.LeafKeyPEM),
                  .IssuerPEM = pki_.IntermediatePEM};
  }
};

TEST_F(KeyFilesTest, ServerTargetsNeverWriteAKeyIntoATrap) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const struct {
    std::string_view type, key_name;
  } kTargets[] = {{"file", "privkey.pem"}, {"pfx", "site.pfx"}};
  const Registry registry = DefaultRegistry();
  int n = 0;
  for (const auto& t : kTargets) {
    for (const auto& trap : testing::kKeyTraps) {
      SCOPED_TRACE(std::string(t.type) + ": " + std::string(trap.name));
      const testing::KeyTrapLayout layout(Dir() / std::to_string(n++), trap.trap, t.key_name);
      const Options options = {{"path", layout.dir.string()}, {"filename", "site.pfx"}, {"password", "pw"}};
      auto deployed = registry.Deploy(base::Context::Background(), std::string(t.type), options, Fresh());
      if (deployed) {
        ADD_FAILURE() << "the deployment went ahead";
      } else {
        EXPECT_TRUE(Carries(deployed.error(), trap.error_key)) << deployed.error().Message();
        EXPECT_NE(deployed.error().Message().find(layout.key.string()), std::string::npos)
            << deployed.error().Message();
      }
      layout.ExpectKeyKept();
      EXPECT_EQ(testing::TempFilesIn(layout.dir), 0);
    }
  }
}

// A key file of the folder's owner, of the deployer or of root is replaced:
// its group stays, what others may do goes.
TEST_F(KeyFilesTest, ReplacedKeyKeepsItsGroupButNotOthersAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const uid_t user = testing::UnusedUID();
  const struct {
    std::string_view name;
    uid_t folder_owner, file_owner;
  } kCases[] = {
      {"root's file", user, 0},
      {"the folder owner's file", user, user},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = Dir() / std::string(c.name);
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.folder_owner, 0), 0);
    ASSERT_TRUE(writeInPlace(dir / "privkey.pem", "old", 0644));
    ASSERT_EQ(::chown((dir / "privkey.pem").c_str(), c.file_owner, user), 0);
    ASSERT_EQ(::chmod((dir / "privkey.pem").c_str(), 0664), 0);
    fileSet set;
    ASSERT_TRUE(set.StageKey(dir / "privkey.pem", pki_.LeafKeyPEM, testing::Unwrapped));
    ASSERT_TRUE(set.Commit());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "privkey.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, c.file_owner);
    EXPECT_EQ(st.st_gid, user);
    EXPECT_EQ(testing::ReadOrMark(dir / "privkey.pem"), pki_.LeafKeyPEM);
  }
}

// The rule itself, in the account terms of both systems: Windows builds
// hand it SIDs, so it is the whole of what their key writes decide.
TEST(KeyPlacementTest, WhoseFilesAKeyReplaces) {
  using Entry = keyPathFacts::Entry;
  constexpr std::string_view kAdmins[] = {"S-1-5-18", "S-1-5-32-544"};
  const struct {
    std::string_view name;
    keyPathFacts at;
    std::string_view error_key;  // empty: placed
    bool replacing;
    mode_t mode;
  } kCases[] = {
      {"nothing there", {.entry = Entry::Missing}, "", false, 0600},
      {"a link", {.entry = Entry::Link, .owner = "S-1-5-18", .self = "S-1-5-18"}, "err.deploy.key_link", false, 0},
      {"the writer's file", {.entry = Entry::File, .owner = "S-1-5-21-7", .folder_owner = "S-1-5-18",
                             .self = "S-1-5-21-7", .mode = 0644}, "", true, 0640},
      {"the folder owner's file", {.entry = Entry::File, .owner = "S-1-5-21-9", .folder_owner = "S-1-5-21-9",
                                   .self = "S-1-5-18", .mode = 04777}, "", true, 0770},
      {"an administrator's file", {.entry = Entry::File, .owner = "S-1-5-32-544", .folder_owner = "S-1-5-21-9",
                                   .self = "S-1-5-18", .mode = 0600}, "", true, 0600},
      {"another user's file", {.entry = Entry::File, .owner = "S-1-5-21-5", .folder_owner = "S-1-5-18",
                               .self = "S-1-5-18", .mode = 0600}, "err.deploy.key_owner", false, 0},
      {"a file whose owner is unknown", {.entry = Entry::File, .owner = "?", .folder_owner = "S-1-5-18",
                                         .self = "S-1-5-18"}, "err.deploy.key_owner", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto placed = keyPlacementFor("C:\\certs\\privkey.pem", c.at, kAdmins);
    if (!c.error_key.empty()) {
      ASSERT_FALSE(placed);
      EXPECT_EQ(KeyOf(placed.error()), c.error_key);
      continue;
    }
    ASSERT_TRUE(placed) << placed.error().Message();
    EXPECT_EQ(placed->replacing, c.replacing);
    EXPECT_EQ(placed->mode, c.mode);
  }
}

}  // namespace
}  // namespace quorvane::deploy
