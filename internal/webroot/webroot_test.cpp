#include "webroot/webroot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "i18n/message.h"
#include "webroot/root_fixture_testing.h"
#include "webroot/webroot_internal.h"

namespace quorvane::webroot {
namespace {

namespace fs = std::filesystem;

using WebrootTest = testing::RootFixture;

TEST_F(WebrootTest, WritesExactlyTheKeyAuthorisationAndRemovesIt) {
  ASSERT_TRUE(Write(root_.string(), "tok-1_A", "tok-1_A.thumb"));
  fs::path file = ChallengeDir() / "tok-1_A";
  auto content = base::ReadFile(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "tok-1_A.thumb");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u) << "no group or other write";
  // A second write of the token replaces the file.
  ASSERT_TRUE(Write(root_.string(), "tok-1_A", "x"));
  EXPECT_EQ(*base::ReadFile(file), "x");

  ASSERT_TRUE(Remove(root_.string(), "tok-1_A"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(ChallengeDir())) << "the folders stay for later challenges";
  EXPECT_TRUE(Remove(root_.string(), "tok-1_A")) << "a file already gone is no error";
  EXPECT_TRUE(Remove((tmp_->Path() / "never-written").string(), "tok")) << "nothing there to remove";
}

TEST_F(WebrootTest, RefusesBadTokensAndRootsBeforeTouchingFiles) {
  const struct {
    std::string_view name, root, token, want;
  } kCases[] = {
      {.name = "slash", .root = "ROOT", .token = "a/b", .want = "invalid challenge token \"a/b\""},
      {.name = "dot", .root = "ROOT", .token = ".", .want = "invalid challenge token \".\""},
      {.name = "dotdot", .root = "ROOT", .token = "..", .want = "invalid challenge token \"..\""},
      {.name = "empty token", .root = "ROOT", .token = "", .want = "invalid challenge token \"\""},
      {.name = "space", .root = "ROOT", .token = "a b", .want = "invalid challenge token \"a b\""},
      {.name = "relative root", .root = "www", .token = "tok", .want = "web root \"www\" must be an absolute path"},
      {.name = "empty root", .root = "", .token = "tok", .want = "web root \"\" must be an absolute path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string root = c.root == "ROOT" ? root_.string() : std::string(c.root);
    auto w = Write(root, c.token, "ka");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.want);
    auto r = Remove(root, c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_FALSE(fs::exists(root_ / ".well-known"));
}

TEST_F(WebrootTest, MissingOrFileRootIsRefusedAndNotCreated) {
  fs::path missing = tmp_->Path() / "missing";
  auto w = Write(missing.string(), "tok", "ka");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "web root " + missing.string() + ": stat " + missing.string() +
                                     ": no such file or directory");
  EXPECT_FALSE(fs::exists(missing));

  fs::path file = tmp_->Path() / "file";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x", base::FileMode::Public));
  w = Write(file.string(), "tok", "ka");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "web root " + file.string() + " is not a directory");
}

TEST_F(WebrootTest, LinksBelowTheRootAreNotFollowed) {
  fs::path elsewhere = tmp_->Path() / "elsewhere";
  fs::create_directories(elsewhere / "acme-challenge");
  fs::create_directory_symlink(elsewhere, root_ / ".well-known");
  auto w = Write(root_.string(), "tok", "ka");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("is a symbolic link"), std::string::npos) << w.error().Message();
  EXPECT_FALSE(fs::exists(elsewhere / "acme-challenge" / "tok"));

  fs::remove(root_ / ".well-known");
  fs::create_directories(ChallengeDir());
  fs::path target = tmp_->Path() / "target";
  ASSERT_TRUE(base::WriteFileAtomic(target, "keep", base::FileMode::Public));
  fs::create_symlink(target, ChallengeDir() / "tok");
  w = Write(root_.string(), "tok", "ka");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Message().starts_with("write challenge file: ")) << w.error().Message();
  EXPECT_EQ(*base::ReadFile(target), "keep");
  // Removing takes the link away, not the file it points to.
  ASSERT_TRUE(Remove(root_.string(), "tok"));
  EXPECT_EQ(*base::ReadFile(target), "keep");
}

// Each step reads in the reader's language; the system's own words stay last.
TEST_F(WebrootTest, StepsReadInGerman) {
  fs::path missing = tmp_->Path() / "missing";
  fs::path file = tmp_->Path() / "file";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x", base::FileMode::Public));
  fs::path blocked = tmp_->Path() / "blocked";
  fs::create_directories(blocked);
  ASSERT_TRUE(base::WriteFileAtomic(blocked / ".well-known", "x", base::FileMode::Public));
  fs::path linked = tmp_->Path() / "linked";
  fs::create_directories(linked / ".well-known" / "acme-challenge");
  fs::create_symlink(file, linked / ".well-known" / "acme-challenge" / "tok");
  const fs::path blocked_folder = blocked / ".well-known" / "acme-challenge";

  const struct {
    std::string_view name;
    std::string root, token, en, de;
  } kCases[] = {
      {.name = "relative root", .root = "www", .token = "tok",
       .en = "web root \"www\" must be an absolute path", .de = "Webroot \"www\" muss ein absoluter Pfad sein"},
      {.name = "bad token", .root = root_.string(), .token = "a/b",
       .en = "invalid challenge token \"a/b\"", .de = "ungültiges Challenge-Token \"a/b\""},
      {.name = "missing root", .root = missing.string(), .token = "tok",
       .en = "web root " + missing.string() + ": stat " + missing.string() + ": no such file or directory",
       .de = "Webroot " + missing.string() + ": " + missing.string() + " abfragen: no such file or directory"},
      {.name = "file as root", .root = file.string(), .token = "tok",
       .en = "web root " + file.string() + " is not a directory", .de = "Webroot " + file.string() + " ist kein Verzeichnis"},
      {.name = "file where a folder goes", .root = blocked.string(), .token = "tok",
       .en = "create " + blocked_folder.string() + ": " + (blocked / ".well-known").string() +
             " is a symbolic link or no folder",
       .de = blocked_folder.string() + " anlegen: " + (blocked / ".well-known").string() +
             " ist eine symbolische Verknüpfung oder kein Ordner"},
      {.name = "link as the challenge file", .root = linked.string(), .token = "tok",
       .en = "write challenge file: open " + (linked / ".well-known" / "acme-challenge" / "tok").string() +
             ": too many levels of symbolic links",
       .de = "Challenge-Datei schreiben: " + (linked / ".well-known" / "acme-challenge" / "tok").string() +
             " öffnen: too many levels of symbolic links"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto w = Write(c.root, c.token, "ka");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.en);
    EXPECT_EQ(i18n::ErrorIn("de", w.error()), c.de);
  }
}

TEST_F(WebrootTest, IISConfigIsWrittenOnceAndKept) {
  EXPECT_EQ(kIISConfig.size(), 237u);
  ASSERT_TRUE(Write(root_.string(), "tok", "ka"));
  EXPECT_FALSE(fs::exists(ChallengeDir() / "web.config")) << "Linux builds write none";

  ASSERT_TRUE(writeChallenge(root_.string(), "tok", "ka", true));
  EXPECT_EQ(*base::ReadFile(ChallengeDir() / "web.config"), kIISConfig);

  ASSERT_TRUE(base::WriteFileAtomic(ChallengeDir() / "web.config", "<custom/>", base::FileMode::Public));
  ASSERT_TRUE(writeChallenge(root_.string(), "tok2", "ka", true));
  EXPECT_EQ(*base::ReadFile(ChallengeDir() / "web.config"), "<custom/>");
  ASSERT_TRUE(Remove(root_.string(), "tok2"));
  EXPECT_TRUE(fs::exists(ChallengeDir() / "web.config"));
}

TEST_F(WebrootTest, ProviderWritesUnderItsRoot) {
  Provider p(root_.string());
  ASSERT_TRUE(p.Present(base::Context::Background(), "example.test", "tok", "tok.thumb"));
  EXPECT_EQ(*base::ReadFile(ChallengeDir() / "tok"), "tok.thumb");
  ASSERT_TRUE(p.CleanUp(base::Context::Background(), "example.test", "tok", "tok.thumb"));
  EXPECT_FALSE(fs::exists(ChallengeDir() / "tok"));
}

}  // namespace
}  // namespace quorvane::webroot
