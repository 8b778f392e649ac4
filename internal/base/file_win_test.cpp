#include "base/file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>

#include "base/random.h"

namespace quorvane::base {
namespace {

TEST(FileWinTest, WriteReplacesWholeAndLeavesNoTemporary) {
  auto dir = TempDir::Make().value();
  // A UTF-8 name reaches the wide calls intact.
  const std::filesystem::path p = dir.Path() / std::filesystem::path(u8"zertifikat-größe.pem");
  ASSERT_TRUE(WriteFileAtomic(p, "first", FileMode::Public));
  ASSERT_TRUE(WriteFileAtomic(p, "second", FileMode::OwnerOnly));
  ASSERT_TRUE(ReplaceFileKeepingMode(p, "third", FileMode::Public));
  EXPECT_EQ(ReadFile(p).value(), "third");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    entries++;
    EXPECT_EQ(e.path().filename(), p.filename());
  }
  EXPECT_EQ(entries, 1);
}

TEST(FileWinTest, Failures) {
  auto dir = TempDir::Make().value();
  auto missing = dir.Path() / "no-such-folder" / "file";
  auto w = WriteFileAtomic(missing, "x", FileMode::OwnerOnly);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("no-such-folder"), std::string::npos);
  auto p = dir.Path() / "big";
  ASSERT_TRUE(WriteFileAtomic(p, std::string(100, 'x'), FileMode::OwnerOnly));
  EXPECT_TRUE(ReadFile(p, 100));
  EXPECT_FALSE(ReadFile(p, 99));
  auto absent = ReadFile(dir.Path() / "absent");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().Message().find("absent"), std::string::npos);
}

TEST(FileWinTest, FoldersAndTempDir) {
  std::filesystem::path kept;
  {
    auto dir = TempDir::Make("qv-test").value();
    kept = dir.Path();
    ASSERT_TRUE(MkdirOwnerOnly(kept / "data" / "agent-ca"));
    ASSERT_TRUE(MkdirOwnerOnly(kept / "data" / "agent-ca"));
    ASSERT_TRUE(WriteFileAtomic(kept / "data" / "agent-ca" / "f", "x", FileMode::OwnerOnly));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// The folder's probe file is made and removed; a read-only file refuses.
TEST(FileWinTest, WriteAccessOfFoldersAndFiles) {
  auto dir = TempDir::Make().value();
  const auto file = dir.Path() / "file";
  const auto read_only = dir.Path() / "read-only";
  ASSERT_TRUE(WriteFileAtomic(file, "x", FileMode::OwnerOnly));
  ASSERT_TRUE(WriteFileAtomic(read_only, "x", FileMode::OwnerOnly));
  ASSERT_TRUE(::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  const struct {
    const char* name;
    std::filesystem::path path;
    int want;
  } kCases[] = {
      {"folder", dir.Path(), 0},
      {"file", file, 0},
      {"read-only file", read_only, EACCES},
      {"missing", dir.Path() / "missing", ENOENT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteAccess(c.path), c.want);
  }
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    entries++;
    EXPECT_NE(e.path().filename().wstring().rfind(L".quorvane-probe-", 0), 0u) << e.path();
  }
  EXPECT_EQ(entries, 2);
  ::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(RandomWinTest, GivesTheAskedLengthAndDiffers) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  auto a = RandomBytes(32).value();
  auto b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvane::base
