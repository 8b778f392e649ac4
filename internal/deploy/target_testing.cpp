#include "deploy/target_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "i18n/message_testing.h"

namespace quorvane::deploy::testing {

std::string ReadText(const std::filesystem::path& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<unreadable>";
}

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Bundle BundleOf(const TestPKI& pki, std::string issuer) {
  return Bundle{.Domain = "example.com",
                .CertificatePEM = pki.LeafPEM,
                .PrivateKeyPEM = base::Secret(pki.LeafKeyPEM),
                .IssuerPEM = std::move(issuer)};
}

const httpd::TestPKI& ServerPKI() {
  // Kept for the whole run: the servers of every test use it.
  static const base::TempDir* dir = [] {
    auto d = base::TempDir::Make("deploy-server-pki");
    QV_CHECK(d.has_value(), "a temporary folder can be made");
    return new base::TempDir(std::move(*d));
  }();
  static const httpd::TestPKI pki = [] {
    auto p = httpd::TestPKI::Make(dir->Path());
    QV_CHECK(p.has_value(), "the openssl tool makes the test PKI");
    return *p;
  }();
  return pki;
}

std::string ServerCAPEM() {
  auto ca = base::ReadFile(ServerPKI().CACert);
  QV_CHECK(ca.has_value(), "the test CA was written");
  return *ca;
}

void ExpectOutcome(const quorvane::Result<void>& got, std::string_view key, const std::vector<std::string>& args) {
  if (key.empty()) {
    EXPECT_TRUE(got) << got.error().Message();
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(i18n::testing::KeyOf(got.error()), key) << got.error().Message();
  if (!args.empty()) {
    EXPECT_EQ(i18n::testing::ArgsOf(got.error()), args);
  }
}

void TargetTest::SetUp() {
  auto t = base::TempDir::Make("deploy-target");
  ASSERT_TRUE(t);
  tmp_.emplace(std::move(*t));
}

}  // namespace quorvane::deploy::testing
