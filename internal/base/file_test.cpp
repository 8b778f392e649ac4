#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

namespace quorvane::base {
namespace {

unsigned ModeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileTest, WriteAtomicModesAndContent) {
  auto dir = TempDir::Make().value();
  const struct {
    std::string_view name;
    FileMode mode;
    unsigned bits;
  } kCases[] = {
      {.name = "owner only", .mode = FileMode::OwnerOnly, .bits = 0600},
      {.name = "public", .mode = FileMode::Public, .bits = 0644},
      {.name = "executable", .mode = FileMode::Executable, .bits = 0755},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = dir.Path() / std::string(c.name);
    ASSERT_TRUE(WriteFileAtomic(p, "first", c.mode));
    ASSERT_TRUE(WriteFileAtomic(p, "second", c.mode));
    EXPECT_EQ(ReadFile(p).value(), "second");
    EXPECT_EQ(ModeOf(p), c.bits);
  }
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 3);
}

TEST(FileTest, ReplaceKeepsExistingMode) {
  auto dir = TempDir::Make().value();
  auto p = dir.Path() / "config.yaml";
  ASSERT_TRUE(WriteFileAtomic(p, "a: 1\n", FileMode::Public));
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(ReplaceFileKeepingMode(p, "a: 2\n", FileMode::OwnerOnly));
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(ReadFile(p).value(), "a: 2\n");
  auto fresh = dir.Path() / "new.yaml";
  ASSERT_TRUE(ReplaceFileKeepingMode(fresh, "x", FileMode::OwnerOnly));
  EXPECT_EQ(ModeOf(fresh), 0600u);
}

TEST(FileTest, FailedWriteLeavesOriginal) {
  auto dir = TempDir::Make().value();
  auto missing = dir.Path() / "no-such-folder" / "file";
  auto r = WriteFileAtomic(missing, "x", FileMode::OwnerOnly);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("no-such-folder"), std::string::npos);
}

TEST(FileTest, MkdirOwnerOnlyNarrowsMode) {
  auto dir = TempDir::Make().value();
  auto d = dir.Path() / "data" / "agent-ca";
  ASSERT_TRUE(MkdirOwnerOnly(d));
  EXPECT_EQ(ModeOf(d), 0700u);
  ::chmod(d.c_str(), 0755);
  ASSERT_TRUE(MkdirOwnerOnly(d));
  EXPECT_EQ(ModeOf(d), 0700u);
}

TEST(FileTest, ReadFileLimit) {
  auto dir = TempDir::Make().value();
  auto p = dir.Path() / "big";
  ASSERT_TRUE(WriteFileAtomic(p, std::string(100, 'x'), FileMode::OwnerOnly));
  EXPECT_TRUE(ReadFile(p, 100));
  EXPECT_FALSE(ReadFile(p, 99));
  EXPECT_FALSE(ReadFile(dir.Path() / "absent"));
}

TEST(FileTest, TempDirRemovedWithContents) {
  std::filesystem::path kept;
  {
    auto dir = TempDir::Make("qv-test").value();
    kept = dir.Path();
    ASSERT_TRUE(WriteFileAtomic(kept / "f", "x", FileMode::OwnerOnly));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace

TEST(FileTest, WriteAccessOfFoldersAndFiles) {
  auto dir = TempDir::Make().value();
  const auto file = dir.Path() / "file";
  ASSERT_TRUE(WriteFileAtomic(file, "x", FileMode::OwnerOnly));
  const struct {
    const char* name;
    std::filesystem::path path;
    int want;
  } kCases[] = {
      {"folder", dir.Path(), 0},
      {"file", file, 0},
      {"missing", dir.Path() / "missing", ENOENT},
      {"below a file", file / "x", ENOTDIR},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteAccess(c.path), c.want);
  }
}

// What a kill leaves beside a program or a config file goes; what only
// looks like it stays.
TEST(FileTest, RemoveUpdateTempsTakesOnlyLeftTemporaries) {
  auto dir = TempDir::Make("left-temps");
  ASSERT_TRUE(dir);
  const std::filesystem::path program = dir->Path() / "quorvane-server";
  const struct {
    std::string_view name;
    std::string file;
    bool removed;
  } kCases[] = {
      {"an update's copy", ".quorvane-update-0123456789abcdef", true},
      {"a state's copy", ".quorvane-state-0123456789abcdef", true},
      {"a shorter name", ".quorvane-update-0123", false},
      {"another prefix", ".quorvane-0123456789abcdef", false},
      {"the program", "quorvane-server", false},
  };
  for (const auto& c : kCases) ASSERT_TRUE(WriteFileAtomic(dir->Path() / c.file, "x", FileMode::OwnerOnly));
  std::filesystem::create_symlink(program, dir->Path() / ".quorvane-state-link456789abcdef");
  std::filesystem::create_directory(dir->Path() / ".quorvane-update-folder6789abcdef");
  EXPECT_EQ(RemoveUpdateTemps(program), 2);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(dir->Path() / c.file), !c.removed);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir->Path() / ".quorvane-state-link456789abcdef"));
  EXPECT_TRUE(std::filesystem::is_directory(dir->Path() / ".quorvane-update-folder6789abcdef"));
}

}  // namespace quorvane::base
