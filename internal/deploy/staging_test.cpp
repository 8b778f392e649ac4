#include "deploy/staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/files_internal.h"
#include "deploy/key_trap_test.h"
#include "deploy/temp_folder_test.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;

TEST(TargetFoldersTest, FoldersATaskWritesInto) {
  const struct {
    std::string_view name, config;
    std::vector<fs::path> want;
  } kCases[] = {
      {"file target", R"({"path":"/srv/certs/site/"})", {"/srv/certs/site"}},
      {"key and certificate", R"({"cert_path":"/etc/nginx/a.crt","key_path":"/etc/ssl/private/a.key"})",
       {"/etc/nginx", "/etc/ssl/private"}},
      {"traefik's files", R"({"dynamic_file":"/etc/traefik/dyn/q.yml","cert_dir":"/opt/c"})",
       {"/etc/traefik/dyn", "/opt/c"}},
      {"relative, not text, other keys", R"({"path":"certs","key_path":7,"url":"/x/y"})", {}},
      {"no object", R"([1])", {}},
      {"no JSON", "{", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = TargetFolders(c.config);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

class StagedLeftoversTest : public testing::TempFolderTest {};

// A commit stopped short leaves staged copies in the folder and a swapped-out
// set beside it; the start removes both, and nothing else.
TEST_F(StagedLeftoversTest, TheStartRemovesWhatAStopLeft) {
  const fs::path dir = Dir() / "site";
  fs::create_directories(dir);
  const fs::path staged_file = stagedTempPath(dir, "0123456789ab");
  const fs::path swapped_set = stagedTempPath(Dir(), "ba9876543210");
  const fs::path kept[] = {dir / "privkey.pem", dir / ".quorvane-tmp", stagedTempPath(dir, "link456789ab"),
                           Dir() / "beside.pem"};
  ASSERT_TRUE(base::WriteFileAtomic(staged_file, "a staged key", base::FileMode::OwnerOnly));
  fs::create_directories(swapped_set);
  ASSERT_TRUE(base::WriteFileAtomic(swapped_set / "privkey.pem", "an old key", base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(kept[0], "the key", base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(kept[1], "not staged", base::FileMode::OwnerOnly));
  fs::create_symlink(kept[0], kept[2]);
  ASSERT_TRUE(base::WriteFileAtomic(kept[3], "beside", base::FileMode::OwnerOnly));
  fs::path others;
  if (::geteuid() == 0) {
    others = stagedTempPath(dir, "others789abc");
    ASSERT_TRUE(base::WriteFileAtomic(others, "another account's", base::FileMode::OwnerOnly));
    ASSERT_EQ(::chown(others.c_str(), testing::UnusedUID(), 0), 0);
  }

  EXPECT_EQ(RemoveStagedLeftovers(TargetFolders(R"({"path":")" + dir.string() + R"("})")), 2);
  EXPECT_FALSE(fs::exists(staged_file));
  EXPECT_FALSE(fs::exists(swapped_set));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  if (!others.empty()) {
    EXPECT_TRUE(fs::exists(others)) << "another account's file went";
  }
}

}  // namespace
}  // namespace quorvane::deploy
