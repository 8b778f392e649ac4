#include "httpd/tls.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "httpd/pki_testing.h"

namespace quorvane::httpd {
namespace {

TEST(CertificateTest, LoadsMatchingPairsOnly) {
  auto dir = base::TempDir::Make("httpd-tls");
  ASSERT_TRUE(dir);
  auto pki = TestPKI::Make(dir->Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto read = [](const std::filesystem::path& p) { return base::ReadFile(p).value_or(""); };
  std::string cert_a = read(pki->ServerCertA), key_a = read(pki->ServerKeyA), key_b = read(pki->ServerKeyB);
  std::string ca = read(pki->CACert);
  const struct {
    std::string_view name;
    std::string chain, key;
    bool ok;
    int intermediates;
  } kCases[] = {
      {.name = "leaf alone", .chain = cert_a, .key = key_a, .ok = true, .intermediates = 0},
      {.name = "leaf and chain", .chain = cert_a + ca, .key = key_a, .ok = true, .intermediates = 1},
      {.name = "key of another certificate", .chain = cert_a, .key = key_b, .ok = false},
      {.name = "no certificate", .chain = "not a pem", .key = key_a, .ok = false},
      {.name = "no key", .chain = cert_a, .key = "", .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cert = Certificate::FromPEM(c.chain, c.key);
    ASSERT_EQ(cert.has_value(), c.ok) << (cert ? "" : cert.error().Message());
    if (!cert) continue;
    EXPECT_NE((*cert)->Leaf(), nullptr);
    EXPECT_EQ(sk_X509_num((*cert)->Chain()), c.intermediates);
  }
  EXPECT_TRUE(Certificate::LoadFiles(pki->ServerCertB, pki->ServerKeyB));
  EXPECT_FALSE(Certificate::LoadFiles(pki->ServerCertB, dir->Path() / "missing.key"));
}

}  // namespace
}  // namespace quorvane::httpd
