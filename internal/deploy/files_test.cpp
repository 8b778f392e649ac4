#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/files_internal.h"
#include "deploy/temp_folder_test.h"
#include "deploy/test_certs_testing.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::KeyOf;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

using testing::TempFilesIn;
using testing::Unwrapped;

using testing::ReadOrMark;

class FilesTest : public testing::TempFolderTest {
 protected:
  const testing::TestPKI pki_ = testing::MakeTestPKI();
};

TEST_F(FilesTest, BundleWithoutIssuer) {
  fs::path dir = Dir() / "new" / "bundle";
  auto paths = writeBundle(dir, std::nullopt, pki_.LeafPEM, pki_.LeafKeyPEM, "");
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(Dir() / "new"), 0700u);
  EXPECT_FALSE(fs::exists(paths->ChainPath));
  EXPECT_EQ(paths->ChainPath, (dir / "chain.pem").string());
  EXPECT_EQ(ReadOrMark(paths->FullchainPath), pki_.LeafPEM);
  EXPECT_EQ(ReadOrMark(paths->CertPath), pki_.LeafPEM);
  EXPECT_EQ(ModeOf(paths->CertPath), 0644u);
  EXPECT_EQ(ModeOf(paths->KeyPath), 0600u);
  EXPECT_EQ(ModeOf(paths->FullchainPath), 0644u);
  EXPECT_TRUE(paths->PFXPath.empty());
}

TEST_F(FilesTest, BundleReplacesKeepingModeAndAddsPFX) {
  fs::path dir = Dir() / "b";
  ASSERT_TRUE(fs::create_directory(dir));
  ::chmod(dir.c_str(), 0750);
  ASSERT_TRUE(writeInPlace(dir / "privkey.pem", "old", 0640));
  ino_t inode = InodeOf(dir / "privkey.pem");
  auto paths = writeBundle(dir, pfxOptions{.Password = "pw", .Encoding = PFXEncoding::Modern}, pki_.LeafPEM,
                           pki_.LeafKeyPEM, pki_.IntermediatePEM);
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_NE(InodeOf(dir / "privkey.pem"), inode) << "replaced whole, not rewritten";
  EXPECT_EQ(ModeOf(dir / "privkey.pem"), 0640u);
  EXPECT_EQ(ReadOrMark(dir / "privkey.pem"), pki_.LeafKeyPEM);
  EXPECT_EQ(ReadOrMark(paths->ChainPath), pki_.IntermediatePEM);
  EXPECT_EQ(ReadOrMark(paths->FullchainPath), pki_.LeafPEM + pki_.IntermediatePEM);
  EXPECT_EQ(paths->PFXPath, (dir / "cert.pfx").string());
  EXPECT_EQ(paths->PFXPassword, "pw");
  EXPECT_EQ(ModeOf(paths->PFXPath), 0600u);
}

TEST_F(FilesTest, BundleFailures) {
  ASSERT_TRUE(writeInPlace(Dir() / "file", "x", 0644));
  auto not_dir = writeBundle(Dir() / "file" / "sub", std::nullopt, pki_.LeafPEM, pki_.LeafKeyPEM, "");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(KeyOf(not_dir.error()), "err.deploy.create_dir");
  ASSERT_TRUE(fs::create_directory(Dir() / "d"));
  ASSERT_TRUE(fs::create_directory(Dir() / "d" / "privkey.pem"));
  auto blocked = writeBundle(Dir() / "d", std::nullopt, pki_.LeafPEM, pki_.LeafKeyPEM, "");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(KeyOf(blocked.error()), "err.deploy.write");
  EXPECT_TRUE(blocked.error().Message().starts_with("write privkey.pem: ")) << blocked.error().Message();
  EXPECT_EQ(ReadOrMark(Dir() / "d" / "cert.pem"), pki_.LeafPEM);  // renamed before the failure, kept
  EXPECT_EQ(TempFilesIn(Dir() / "d"), 0);
  auto bad_key = writeBundle(Dir() / "e", pfxOptions{}, pki_.LeafPEM, "garbage", "");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(KeyOf(bad_key.error()), "err.deploy.no_key_in_pem");

  // The file operation is a step of its own, in the reader's language; the
  // system's words stay last.
  const struct {
    std::string_view name;
    const Error& err;
    std::string en, de;
  } kTexts[] = {
      {.name = "folder below a file",
       .err = not_dir.error(),
       .en = "create dir: mkdir " + (Dir() / "file" / "sub").string() + ": not a directory",
       .de = "Verzeichnis anlegen: Ordner " + (Dir() / "file" / "sub").string() + " anlegen: not a directory"},
      {.name = "a folder where the key goes",
       .err = blocked.error(),
       .en = "write privkey.pem: rename " + (Dir() / "d" / "privkey.pem").string() + ": is a directory",
       .de = "privkey.pem schreiben: " + (Dir() / "d" / "privkey.pem").string() + " ersetzen: is a directory"},
  };
  for (const auto& c : kTexts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.en);
    EXPECT_EQ(i18n::ErrorIn("de", c.err), c.de);
  }
}

TEST_F(FilesTest, AtomicReplacement) {
  fs::path target = Dir() / "with blank 'and quote'.pem";
  ASSERT_TRUE(writeFileAtomic(target, "one"));
  EXPECT_EQ(ModeOf(target), 0600u);
  ino_t first = InodeOf(target);
  ASSERT_TRUE(writeFileAtomic(target, "two"));
  EXPECT_EQ(ReadOrMark(target), "two");
  EXPECT_NE(InodeOf(target), first);
  auto missing = writeFileAtomic(Dir() / "no" / "such", "x");
  EXPECT_FALSE(missing);
  ASSERT_TRUE(fs::create_directory(Dir() / "blocker"));
  EXPECT_FALSE(writeFileAtomic(Dir() / "blocker", "x"));  // rename over a folder fails
  int left = 0;
  for (const auto& e : fs::directory_iterator(Dir())) left += e.path().filename().string().starts_with(".quorvane-");
  EXPECT_EQ(left, 0) << "no temporary file stays behind";
}

TEST_F(FilesTest, ReplacementKeepsModeOwnerAndLinks) {
  const fs::path dir = Dir() / "keep";
  ASSERT_TRUE(fs::create_directory(dir));
  ASSERT_TRUE(writeInPlace(dir / "key.pem", "old", 0640));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "key.pem").c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(writeInPlace(dir / "real.pem", "old", 0644));
  fs::create_symlink("real.pem", dir / "link.pem");

  ASSERT_TRUE(replaceFile(dir / "key.pem", "new key", 0600, Unwrapped));
  ASSERT_TRUE(replaceFile(dir / "link.pem", "through the link", 0600, Unwrapped));
  ASSERT_TRUE(replaceFile(dir / "fresh.pem", "fresh", 0640, Unwrapped));

  EXPECT_EQ(ReadOrMark(dir / "key.pem"), "new key");
  EXPECT_EQ(ModeOf(dir / "key.pem"), 0640u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.pem")) << "the link stays a link";
  EXPECT_EQ(ReadOrMark(dir / "real.pem"), "through the link");
  EXPECT_EQ(ModeOf(dir / "real.pem"), 0644u);
  EXPECT_EQ(ModeOf(dir / "fresh.pem"), 0640u);
  EXPECT_EQ(TempFilesIn(dir), 0);
}

TEST_F(FilesTest, UncommittedSetChangesNothing) {
  const fs::path dir = Dir() / "set";
  ASSERT_TRUE(fs::create_directory(dir));
  ASSERT_TRUE(writeInPlace(dir / "cert.pem", "old cert", 0644));
  ASSERT_TRUE(writeInPlace(dir / "privkey.pem", "old key", 0600));
  {
    fileSet set;
    ASSERT_TRUE(set.Stage(dir / "cert.pem", "new cert", 0644, Unwrapped));
    ASSERT_TRUE(set.Stage(dir / "privkey.pem", "new key", 0600, Unwrapped));
    EXPECT_EQ(ReadOrMark(dir / "cert.pem"), "old cert") << "nothing is in place before the commit";
    EXPECT_EQ(TempFilesIn(dir), 2);
  }
  EXPECT_EQ(ReadOrMark(dir / "cert.pem"), "old cert");
  EXPECT_EQ(ReadOrMark(dir / "privkey.pem"), "old key");
  EXPECT_EQ(TempFilesIn(dir), 0);
}

TEST_F(FilesTest, TemporariesAKillLeftAreRemovedLater) {
  const fs::path dir = Dir() / "left";
  ASSERT_TRUE(fs::create_directory(dir));
  const struct {
    std::string_view name;
    std::string file;
    std::chrono::hours age;
    bool removed;
  } kCases[] = {
      {.name = "an old one", .file = ".quorvane-0123456789ab", .age = std::chrono::hours(2), .removed = true},
      {.name = "one at work", .file = ".quorvane-ba9876543210", .age = std::chrono::hours(0), .removed = false},
      {.name = "another name", .file = ".quorvane-tmp", .age = std::chrono::hours(2), .removed = false},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(writeInPlace(dir / c.file, "half a key", 0600));
    fs::last_write_time(dir / c.file, fs::file_time_type::clock::now() - c.age);
  }
  ASSERT_TRUE(replaceFile(dir / "cert.pem", "cert", 0644, Unwrapped));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.file), !c.removed);
  }
}

// A bundle written over and over by a child process killed at random
// moments: every file must hold one whole version, never a part or nothing.
TEST_F(FilesTest, KilledBundleWritesLeaveWholeFiles) {
  const fs::path dir = Dir() / "killed";
  constexpr std::size_t kSize = 512 * 1024;
  const std::string versions[] = {std::string(kSize - 1, 'a') + '\n', std::string(kSize - 1, 'b') + '\n'};
  ASSERT_TRUE(writeBundle(dir, std::nullopt, versions[0], versions[0], versions[0]));
  std::mt19937 rng(20261218);
  for (int round = 0; round < 25; round++) {
    SCOPED_TRACE(round);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::size_t i = 1;; i++) {
        const std::string& v = versions[i % 2];
        (void)writeBundle(dir, std::nullopt, v, v, v);
      }
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(200, 20000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (const char* name : {"cert.pem", "privkey.pem", "chain.pem"}) {
      std::string got = ReadOrMark(dir / name);
      EXPECT_TRUE(got == versions[0] || got == versions[1])
          << name << " holds " << got.size() << " bytes, not one whole version";
    }
    std::string fullchain = ReadOrMark(dir / "fullchain.pem");
    EXPECT_EQ(fullchain.size(), 2 * kSize) << "fullchain.pem is torn";
  }
}

TEST_F(FilesTest, PrivateFolders) {
  auto tmp = privateTempDir("quorvane-test-*-end");
  ASSERT_TRUE(tmp) << tmp.error().Message();
  std::string name = tmp->filename().string();
  EXPECT_TRUE(name.starts_with("quorvane-test-") && name.ends_with("-end")) << name;
  EXPECT_EQ(ModeOf(*tmp), 0700u);
  auto other = privateTempDir("quorvane-test-*-end");
  ASSERT_TRUE(other);
  EXPECT_NE(*tmp, *other);
  fs::remove_all(*tmp);
  fs::remove_all(*other);

  ASSERT_TRUE(fs::create_directory(Dir() / "kept"));
  ::chmod((Dir() / "kept").c_str(), 0755);
  ASSERT_TRUE(makePrivateDir(Dir() / "kept" / "a" / "b/"));
  EXPECT_EQ(ModeOf(Dir() / "kept"), 0755u);
  EXPECT_EQ(ModeOf(Dir() / "kept" / "a"), 0700u);
  EXPECT_EQ(ModeOf(Dir() / "kept" / "a" / "b"), 0700u);
  ASSERT_TRUE(makePrivateDir(Dir() / "kept"));
  EXPECT_EQ(ModeOf(Dir() / "kept"), 0755u);
}

TEST(FileRulesTest, WindowsRulesForWrittenFiles) {
  const struct {
    std::string_view name;
    bool replacing;
    mode_t mode;
    fileRules want;
  } kCases[] = {
      {.name = "new key", .replacing = false, .mode = 0600, .want = fileRules::OwnerOnly},
      {.name = "new private folder", .replacing = false, .mode = 0700, .want = fileRules::OwnerOnly},
      {.name = "new certificate", .replacing = false, .mode = 0644, .want = fileRules::Inherited},
      {.name = "new group-readable key", .replacing = false, .mode = 0640, .want = fileRules::Inherited},
      {.name = "replaced key asked readable", .replacing = true, .mode = 0644, .want = fileRules::KeptFromReplaced},
      {.name = "replaced certificate asked private", .replacing = true, .mode = 0600,
       .want = fileRules::KeptFromReplaced},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rulesFor(c.replacing, c.mode), c.want);
  }
}

TEST(SafeFileNameTest, Forms) {
  const struct {
    std::string_view name, domain, want;
  } kCases[] = {
      {.name = "plain", .domain = "example.com", .want = "example.com"},
      {.name = "wildcard", .domain = "*.example.com", .want = "_wildcard.example.com"},
      {.name = "separators", .domain = "a/b:c\\d", .want = "a_b_c_d"},
      {.name = "empty", .domain = "", .want = "certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeFileName(c.domain), c.want);
  }
}

}  // namespace
}  // namespace quorvane::deploy
