#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "winacl/winacl.h"

namespace quorvane::winacl {
namespace {

using ::testing::IsEmpty;

unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class UnixPlatformTest : public ::testing::Test {
 protected:
  UnixPlatformTest() : dir_(base::TempDir::Make().value()), platform_(NewUnixPlatform()) {}
  std::string At(std::string_view name) const { return (dir_.Path() / name).string(); }

  base::TempDir dir_;
  std::unique_ptr<Platform> platform_;
};

TEST_F(UnixPlatformTest, CreatePrivateMakesAnOwnerOnlyFileAndKeepsAnExistingOne) {
  std::string db = At("quorvane.db");
  ASSERT_TRUE(platform_->CreatePrivate(db));
  EXPECT_EQ(ModeOf(db), 0600u);
  EXPECT_EQ(base::ReadFile(db).value(), "");

  ASSERT_TRUE(base::WriteFileAtomic(db, "content", base::FileMode::Public));
  ASSERT_TRUE(platform_->CreatePrivate(db));
  EXPECT_EQ(base::ReadFile(db).value(), "content");
  EXPECT_EQ(ModeOf(db), 0644u);

  auto missing = platform_->CreatePrivate(At("no-folder/quorvane.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), At("no-folder/quorvane.db") + ": no such file or directory");
}

TEST_F(UnixPlatformTest, PrivateNarrowsModesAndRefusesLinks) {
  std::string folder = At("tmp-deploy");
  std::string file = At("key.pem");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(file, "k", base::FileMode::Executable));
  ASSERT_TRUE(platform_->Private(folder));
  ASSERT_TRUE(platform_->Private(file));
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);

  std::string target = At("public.pem");
  ASSERT_TRUE(base::WriteFileAtomic(target, "c", base::FileMode::Public));
  std::string link = At("link.pem");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto r = platform_->Private(link);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrLink));
  EXPECT_EQ(r.error().Message(), link + ": is a link, not a file or folder of its own");
  EXPECT_EQ(ModeOf(target), 0644u);

  EXPECT_FALSE(platform_->Private(At("missing")));
}

TEST_F(UnixPlatformTest, DirOnlyCreatesAMissingFolder) {
  std::string data = At("data/agent-ca");
  Report report_only = platform_->Dir(data, {.Create = true});
  EXPECT_EQ(report_only.Checked, 0);
  EXPECT_FALSE(std::filesystem::exists(data));

  Report created = platform_->Dir(data, {.Fix = true, .Create = true});
  EXPECT_EQ(created.Checked, 1);
  EXPECT_THAT(created.Errs, IsEmpty());
  EXPECT_EQ(ModeOf(data), 0700u);

  // An existing folder is left as it is.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  Report again = platform_->Dir(data, {.Fix = true, .Create = true});
  EXPECT_EQ(again.Checked, 0);
  EXPECT_EQ(ModeOf(data), 0755u);
}

TEST_F(UnixPlatformTest, WindowsOnlyChecksPass) {
  std::string file = At("quorvane-server");
  ASSERT_TRUE(base::WriteFileAtomic(file, "x", base::FileMode::Executable));
  Report r = platform_->File(file, "quorvane-server", {.Fix = true});
  EXPECT_EQ(r.Checked, 0);
  EXPECT_THAT(r.Errs, IsEmpty());
  EXPECT_TRUE(platform_->KeepAccess(file, At("other")));
  EXPECT_TRUE(platform_->TrustedProgram(file, {"S-1-5-18"}));
  EXPECT_EQ(platform_->ServiceAccount("quorvane-server"), "");
  EXPECT_EQ(platform_->Elevated(), ::geteuid() == 0);
  EXPECT_EQ(ModeOf(file), 0755u);
}

}  // namespace
}  // namespace quorvane::winacl
