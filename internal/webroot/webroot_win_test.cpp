#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "webroot/webroot.h"
#include "webroot/root_fixture_testing.h"
#include "webroot/webroot_internal.h"

// The Windows build's web root over real files under wine: the challenge
// file, IIS's "web.config", the refusals and links below the web root.
namespace quorvane::webroot {
namespace {

namespace fs = std::filesystem;

using WebrootWindowsTest = testing::RootFixture;

TEST_F(WebrootWindowsTest, WritesTheKeyAuthorisationWithWebConfigAndRemovesIt) {
  ASSERT_TRUE(Write(root_.string(), "tok-1_A", "tok-1_A.thumb"));
  EXPECT_EQ(base::ReadFile(ChallengeDir() / "tok-1_A").value_or(""), "tok-1_A.thumb");
  EXPECT_EQ(base::ReadFile(ChallengeDir() / "web.config").value_or(""), kIISConfig);
  ASSERT_TRUE(Write(root_.string(), "tok-1_A", "x"));
  EXPECT_EQ(base::ReadFile(ChallengeDir() / "tok-1_A").value_or(""), "x");

  ASSERT_TRUE(Remove(root_.string(), "tok-1_A"));
  EXPECT_FALSE(fs::exists(ChallengeDir() / "tok-1_A"));
  EXPECT_TRUE(fs::exists(ChallengeDir() / "web.config")) << "the folders and web.config stay";
  EXPECT_TRUE(Remove(root_.string(), "tok-1_A")) << "a file already gone is no error";
  EXPECT_TRUE(Remove((tmp_->Path() / "never-written").string(), "tok")) << "nothing there to remove";
}

TEST_F(WebrootWindowsTest, RootNamedBeyondTheCodePage) {
  // Letters outside Windows' ANSI code page: the root is found by its UTF-8 name.
  const fs::path root = tmp_->Path() / base::PathFromUTF8("Zertifikate für Ωmega");
  ASSERT_TRUE(fs::create_directory(root));
  const fs::path file = root / ".well-known" / "acme-challenge" / "tok";
  ASSERT_TRUE(Write(base::UTF8Of(root), "tok", "tok.thumb"));
  EXPECT_EQ(base::ReadFile(file).value_or(""), "tok.thumb");
  ASSERT_TRUE(Remove(base::UTF8Of(root), "tok"));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(WebrootWindowsTest, WebConfigOfTheOperatorIsKept) {
  fs::create_directories(ChallengeDir());
  ASSERT_TRUE(base::WriteFileAtomic(ChallengeDir() / "web.config", "<configuration />", base::FileMode::Public));
  ASSERT_TRUE(Write(root_.string(), "tok", "tok.thumb"));
  EXPECT_EQ(base::ReadFile(ChallengeDir() / "web.config").value_or(""), "<configuration />");
}

TEST_F(WebrootWindowsTest, Refusals) {
  const fs::path file_root = tmp_->Path() / "file";
  ASSERT_TRUE(base::WriteFileAtomic(file_root, "x", base::FileMode::Public));
  const struct {
    std::string_view name;
    std::string root, token, want;  // want: the start of the error
  } kCases[] = {
      {.name = "relative root", .root = "www", .token = "tok", .want = "web root \"www\" must be an absolute path"},
      {.name = "token outside the alphabet", .root = root_.string(), .token = "..\\x",
       .want = "invalid challenge token"},
      {.name = "missing root", .root = (tmp_->Path() / "missing").string(), .token = "tok",
       .want = "web root " + (tmp_->Path() / "missing").string()},
      {.name = "file as root", .root = file_root.string(), .token = "tok",
       .want = "web root " + file_root.string() + " is not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Write(c.root, c.token, "k");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  EXPECT_FALSE(fs::exists(tmp_->Path() / "missing")) << "a missing root is not created";
}

TEST_F(WebrootWindowsTest, LinksBelowTheRootAreNotFollowed) {
  const fs::path elsewhere = tmp_->Path() / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path link = root_ / ".well-known";
  const bool made = CreateSymbolicLinkW(link.c_str(), elsewhere.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
  const DWORD attrs = GetFileAttributesW(link.c_str());
  if (!made || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // Wine makes the link but does not show it as a reparse point.
    GTEST_SKIP() << "this system shows no folder link as a reparse point; the Linux build's test covers the rule";
  }
  auto r = Write(root_.string(), "tok", "k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is a symbolic link or no folder"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing written through the link";
}

}  // namespace
}  // namespace quorvane::webroot
