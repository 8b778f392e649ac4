#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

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
  EXPECT_EQ(platform_->ServiceAccount("quorvane-server"), "");
  EXPECT_EQ(platform_->Elevated(), ::geteuid() == 0);
  EXPECT_EQ(ModeOf(file), 0755u);
}

TEST_F(UnixPlatformTest, TrustedProgramByModeAndOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  const std::string exe = At("quorvane-server.bak");
  auto file = [&](unsigned mode, uid_t uid, gid_t gid) {
    ASSERT_TRUE(base::WriteFileAtomic(exe, "program", base::FileMode::Executable));
    ASSERT_EQ(::chmod(exe.c_str(), mode), 0);
    ASSERT_EQ(::chown(exe.c_str(), uid, gid), 0);
  };
  const struct {
    std::string_view name;
    std::function<void()> arrange;
    std::vector<std::string> accounts;
    std::string want_end;  // empty: trusted
  } kCases[] = {
      {.name = "root owns it, others read and run it", .arrange = [&] { file(0755, 0, 0); }},
      {.name = "owner writable only", .arrange = [&] { file(0700, 0, 0); }},
      {.name = "group may write",
       .arrange = [&] { file(0775, 0, 0); },
       .want_end = ": not trusted: the group root (0) may write it"},
      {.name = "everyone may write", .arrange = [&] { file(0757, 0, 0); }, .want_end = ": not trusted: everyone may write it"},
      {.name = "foreign owner",
       .arrange = [&] { file(0755, 4242, 0); },
       .want_end = ": not trusted: it belongs to 4242, not to root"},
      {.name = "the given account owns it", .arrange = [&] { file(0755, 4242, 0); }, .accounts = {"", "4242"}},
      {.name = "the given account by name", .arrange = [&] { file(0755, 0, 0); }, .accounts = {"root"}},
      {.name = "second hard link",
       .arrange =
           [&] {
             file(0755, 0, 0);
             ASSERT_EQ(::link(exe.c_str(), At("copy").c_str()), 0);
           },
       .want_end = ": not trusted: a link or a folder, no file of its own"},
      {.name = "symbolic link to a trusted file",
       .arrange =
           [&] {
             ASSERT_TRUE(base::WriteFileAtomic(At("real"), "program", base::FileMode::Executable));
             ASSERT_EQ(::symlink(At("real").c_str(), exe.c_str()), 0);
           },
       .want_end = ": not trusted: a link or a folder, no file of its own"},
      {.name = "folder",
       .arrange = [&] { ASSERT_EQ(::mkdir(exe.c_str(), 0755), 0); },
       .want_end = ": not trusted: a link or a folder, no file of its own"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(exe);
    std::filesystem::remove(At("copy"));
    c.arrange();
    auto r = platform_->TrustedProgram(exe, c.accounts);
    if (c.want_end.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), exe + c.want_end);
    EXPECT_TRUE(r.error().Is(ErrNotTrusted));
  }

  auto invalid = platform_->TrustedProgram(exe, {"no-such-user-here"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "account \"no-such-user-here\": no such user");
  auto missing = platform_->TrustedProgram(At("missing"), {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrNotTrusted));
}

}  // namespace
}  // namespace quorvane::winacl
