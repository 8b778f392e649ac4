#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/test_certs_test.h"
#include "i18n/testing.h"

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

std::string Read(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<unreadable>";
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make("deploy-files");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  fs::path Dir() const { return tmp_->Path(); }
  std::optional<base::TempDir> tmp_;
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
  EXPECT_EQ(Read(paths->FullchainPath), pki_.LeafPEM);
  EXPECT_EQ(Read(paths->CertPath), pki_.LeafPEM);
  EXPECT_EQ(ModeOf(paths->CertPath), 0644u);
  EXPECT_EQ(ModeOf(paths->KeyPath), 0600u);
  EXPECT_EQ(ModeOf(paths->FullchainPath), 0644u);
  EXPECT_TRUE(paths->PFXPath.empty());
}

TEST_F(FilesTest, BundleRewritesInPlaceAndAddsPFX) {
  fs::path dir = Dir() / "b";
  ASSERT_TRUE(fs::create_directory(dir));
  ::chmod(dir.c_str(), 0750);
  ASSERT_TRUE(writeInPlace(dir / "privkey.pem", "old", 0640));
  ino_t inode = InodeOf(dir / "privkey.pem");
  auto paths = writeBundle(dir, pfxOptions{.Password = "pw", .Encoding = PFXEncoding::Modern}, pki_.LeafPEM,
                           pki_.LeafKeyPEM, pki_.IntermediatePEM);
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(ModeOf(dir), 0750u);
  EXPECT_EQ(InodeOf(dir / "privkey.pem"), inode);
  EXPECT_EQ(ModeOf(dir / "privkey.pem"), 0640u);
  EXPECT_EQ(Read(dir / "privkey.pem"), pki_.LeafKeyPEM);
  EXPECT_EQ(Read(paths->ChainPath), pki_.IntermediatePEM);
  EXPECT_EQ(Read(paths->FullchainPath), pki_.LeafPEM + pki_.IntermediatePEM);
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
  EXPECT_EQ(Read(Dir() / "d" / "cert.pem"), pki_.LeafPEM);  // written before the failure, kept
  auto bad_key = writeBundle(Dir() / "e", pfxOptions{}, pki_.LeafPEM, "garbage", "");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(KeyOf(bad_key.error()), "err.deploy.no_key_in_pem");
}

TEST_F(FilesTest, AtomicReplacement) {
  fs::path target = Dir() / "with blank 'and quote'.pem";
  ASSERT_TRUE(writeFileAtomic(target, "one"));
  EXPECT_EQ(ModeOf(target), 0600u);
  ino_t first = InodeOf(target);
  ASSERT_TRUE(writeFileAtomic(target, "two"));
  EXPECT_EQ(Read(target), "two");
  EXPECT_NE(InodeOf(target), first);
  auto missing = writeFileAtomic(Dir() / "no" / "such", "x");
  EXPECT_FALSE(missing);
  ASSERT_TRUE(fs::create_directory(Dir() / "blocker"));
  EXPECT_FALSE(writeFileAtomic(Dir() / "blocker", "x"));  // rename over a folder fails
  int left = 0;
  for (const auto& e : fs::directory_iterator(Dir())) left += e.path().filename().string().starts_with(".quorvane-");
  EXPECT_EQ(left, 0) << "no temporary file stays behind";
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
