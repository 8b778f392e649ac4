#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/temp_folder_test.h"
#include "winacl/system.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;

using testing::TempFilesIn;
using testing::Unwrapped;

using testing::ReadOrMark;

// Whether the file's access list is its own rather than its folder's.
bool Protected(const fs::path& p);

// Wine takes access lists on its drives but keeps them only where the Linux
// file system holds its extended attributes, so the rules are read back
// only where a probe file keeps them; FilesTest.RulesForWrittenFiles
// covers the choice everywhere.
bool KeepsRules(const fs::path& dir) {
  const fs::path probe = dir / "rules-probe";
  if (!base::WriteFileAtomic(probe, "", base::FileMode::OwnerOnly)) return false;
  auto sys = winacl::NewWin32System();
  winacl::ACL acl{.Entries = {{.Mask = winacl::kFileAllAccess, .SID = std::string(winacl::kSystemSID)}}};
  const bool kept = sys->SetNamedRules(probe.string(), acl, winacl::Protection::Protected) &&
                    sys->NamedSecurity(probe.string()).value_or(winacl::Descriptor{}).Protected.value_or(false);
  std::error_code ec;
  fs::remove(probe, ec);
  return kept;
}

// Whether the file's access list is its own rather than its folder's.
bool Protected(const fs::path& p) {
  auto sd = winacl::NewWin32System()->NamedSecurity(p.string());
  EXPECT_TRUE(sd) << sd.error().Message();
  return sd && sd->Protected.value_or(false);
}

class FilesWinTest : public testing::TempFolderTest {};

TEST_F(FilesWinTest, ReplacesWholeUnderEveryPathForm) {
  ASSERT_TRUE(makeDirs(Dir() / "Site" / "Certs", 0755));
  const fs::path target = Dir() / "Site" / "Certs" / "cert.pem";
  ASSERT_TRUE(replaceFile(target, "one", 0644, Unwrapped));
  const struct {
    std::string_view name;
    fs::path path;
  } kCases[] = {
      {.name = "as written", .path = target},
      {.name = "other letter case", .path = Dir() / "SITE" / "certs" / "CERT.PEM"},
      {.name = "forward slashes", .path = fs::path(Dir().string() + "/Site/Certs/cert.pem")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string content = "content " + std::string(c.name);
    auto written = replaceFile(c.path, content, 0644, Unwrapped);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(ReadOrMark(target), content);
    EXPECT_EQ(TempFilesIn(target.parent_path()), 0);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FilesWinTest, FailedRenameLeavesTargetsAndNoTemporaries) {
  ASSERT_TRUE(makeDirs(Dir() / "blocker", 0755));
  ASSERT_TRUE(replaceFile(Dir() / "first.pem", "old", 0644, Unwrapped));
  fileSet set;
  ASSERT_TRUE(set.Stage(Dir() / "first.pem", "new", 0644, Unwrapped));
  ASSERT_TRUE(set.Stage(Dir() / "blocker", "x", 0644,
                        [](Error err) { return Error("write blocker: " + err.Message()); }));
  auto out = set.Commit();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("write blocker: rename ")) << out.error().Message();
  EXPECT_EQ(ReadOrMark(Dir() / "first.pem"), "new");  // renamed before the failure, kept
  EXPECT_TRUE(fs::is_directory(Dir() / "blocker"));
  EXPECT_EQ(TempFilesIn(Dir()), 0);
}

TEST_F(FilesWinTest, UncommittedSetChangesNothing) {
  ASSERT_TRUE(replaceFile(Dir() / "cert.pem", "old", 0644, Unwrapped));
  {
    fileSet set;
    ASSERT_TRUE(set.Stage(Dir() / "cert.pem", "new", 0644, Unwrapped));
    EXPECT_EQ(TempFilesIn(Dir()), 1);
  }
  EXPECT_EQ(ReadOrMark(Dir() / "cert.pem"), "old");
  EXPECT_EQ(TempFilesIn(Dir()), 0);
}

TEST_F(FilesWinTest, AccessRulesFollowTheModeOrTheReplacedFile) {
  if (!KeepsRules(Dir())) GTEST_SKIP() << "this volume keeps no access lists (wine's drives)";
  auto bundle = writeBundle(Dir() / "bundle", std::nullopt, "certificate", "key", "");
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_TRUE(Protected(bundle->Dir)) << "the bundle folder is owner-only";
  EXPECT_TRUE(Protected(bundle->KeyPath)) << "a new key is owner-only";
  EXPECT_EQ(ReadOrMark(bundle->KeyPath), "key");
  EXPECT_FALSE(fs::exists(bundle->ChainPath)) << "empty parts are not written";

  ASSERT_TRUE(replaceFile(Dir() / "open.pem", "one", 0644, Unwrapped));
  EXPECT_FALSE(Protected(Dir() / "open.pem")) << "a readable file takes its folder's rules";
  // A replaced file keeps its rules whatever mode the new content asks for.
  ASSERT_TRUE(replaceFile(Dir() / "open.pem", "two", 0600, Unwrapped));
  EXPECT_FALSE(Protected(Dir() / "open.pem"));
  ASSERT_TRUE(replaceFile(bundle->KeyPath, "new key", 0644, Unwrapped));
  EXPECT_TRUE(Protected(bundle->KeyPath));
  EXPECT_EQ(ReadOrMark(bundle->KeyPath), "new key");
}

TEST_F(FilesWinTest, FoldersAndInPlaceWrites) {
  auto temp = privateTempDir("quorvane-test-*-end");
  ASSERT_TRUE(temp) << temp.error().Message();
  EXPECT_TRUE(temp->filename().string().starts_with("quorvane-test-"));
  if (KeepsRules(*temp)) {
    EXPECT_TRUE(Protected(*temp));
  }
  fs::remove_all(*temp);

  ASSERT_TRUE(makeDirs(fs::path(Dir().string() + "/a/b\\"), 0755)) << "forward slashes and a trailing backslash";
  EXPECT_TRUE(fs::is_directory(Dir() / "a" / "b"));
  ASSERT_TRUE(writeInPlace(Dir() / "a" / "file", "x", 0644));
  auto over_file = makeDirs(Dir() / "a" / "file" / "sub", 0755);
  ASSERT_FALSE(over_file);
  EXPECT_TRUE(over_file.error().Message().starts_with("mkdir ")) << over_file.error().Message();

  ASSERT_TRUE(writeInPlace(Dir() / "a" / "file", "longer content", 0600));
  ASSERT_TRUE(writeInPlace(Dir() / "a" / "file", "short", 0600));
  EXPECT_EQ(ReadOrMark(Dir() / "a" / "file"), "short") << "truncated, not overwritten at the front";
  if (KeepsRules(Dir())) {
    EXPECT_FALSE(Protected(Dir() / "a" / "file")) << "an existing file keeps its rules";
  }
}

TEST_F(FilesWinTest, HeadsAndRenames) {
  ASSERT_TRUE(writeInPlace(Dir() / "f", "0123456789", 0644));
  auto head = readFileHead(Dir() / "f", 4);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->data, "0123");
  EXPECT_TRUE((*head)->more);
  auto whole = readFileHead(Dir() / "f", 10);
  ASSERT_TRUE(whole && *whole);
  EXPECT_FALSE((*whole)->more);
  auto missing = readFileHead(Dir() / "missing", 4);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(readFileHead(Dir(), 4)) << "a folder is no file";

  ASSERT_TRUE(writeInPlace(Dir() / "g", "other", 0644));
  ASSERT_TRUE(renameReplacing(Dir() / "f", Dir() / "g"));
  EXPECT_EQ(ReadOrMark(Dir() / "g"), "0123456789");
  EXPECT_FALSE(renameReplacing(Dir() / "f", Dir() / "g")) << "the source is gone";
}

}  // namespace
}  // namespace quorvane::deploy
