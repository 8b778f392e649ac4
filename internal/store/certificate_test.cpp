#include "store/certificate.h"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

using Names = std::vector<std::string>;

TEST(CleanDomainsTest, CleansAndDropsCoveredNames) {
  const struct {
    std::string_view name;
    Names in, want;
  } kCases[] = {
      {.name = "case, blanks and trailing dot", .in = {" WWW.Example.COM. ", "www.example.com"},
       .want = {"www.example.com"}},
      {.name = "wildcard listed last covers a name before it, not its base",
       .in = {"a.example.com", "example.com", "*.example.com"}, .want = {"example.com", "*.example.com"}},
      {.name = "two labels below the base stay", .in = {"a.b.example.com", "*.example.com"},
       .want = {"a.b.example.com", "*.example.com"}},
      {.name = "a wildcard over a longer base stays", .in = {"*.example.com", "*.a.example.com"},
       .want = {"*.example.com", "*.a.example.com"}},
      {.name = "leading dot and lone star stay", .in = {".example.com", "*.", "*.com"},
       .want = {".example.com", "*", "*.com"}},
      {.name = "only one trailing dot goes", .in = {"example.com.."}, .want = {"example.com."}},
      {.name = "empty names and repeats", .in = {"", "  ", "a.example", "A.example"}, .want = {"a.example"}},
      {.name = "empty list", .in = {}, .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanDomains(c.in), c.want);
  }
}

TEST(CertificateTest, DomainsPutsTheCommonNameFirstUnlessCovered) {
  Certificate c{.CommonName = "WWW.example.com", .SANs = {"example.com", "api.example.com"}};
  EXPECT_EQ(c.Domains(), (Names{"www.example.com", "example.com", "api.example.com"}));
  c.SANs = {"*.example.com", "example.com"};
  EXPECT_EQ(c.Domains(), (Names{"*.example.com", "example.com"}));
}

Certificate Def(std::string dir, std::string key_type, std::string cn, Names sans) {
  return Certificate{.CommonName = std::move(cn), .SANs = std::move(sans), .KeyType = std::move(key_type),
                     .CADirURL = std::move(dir)};
}

TEST(CertificateTest, SameIssuance) {
  const std::string dir = "https://acme.example/directory";
  const Certificate base = Def(dir, "", "example.com", {"www.example.com", "*.api.example.com"});
  const struct {
    std::string_view name;
    Certificate other;
    bool want;
  } kCases[] = {
      {.name = "other order and case", .other = Def(dir, "", "WWW.example.com", {"*.API.example.com", "example.com"}),
       .want = true},
      {.name = "trailing dot and a repeat",
       .other = Def(dir, "", "example.com.", {"www.example.com", "www.example.com", "*.api.example.com"}),
       .want = true},
      {.name = "a name the wildcard on both sides covers",
       .other = Def(dir, "", "example.com", {"www.example.com", "*.api.example.com", "v1.api.example.com"}),
       .want = true},
      {.name = "empty key type equals ec256", .other = Def(dir, "ec256", "example.com", {"www.example.com", "*.api.example.com"}),
       .want = true},
      {.name = "other key type", .other = Def(dir, "ec384", "example.com", {"www.example.com", "*.api.example.com"}),
       .want = false},
      {.name = "one name more",
       .other = Def(dir, "", "example.com", {"www.example.com", "*.api.example.com", "mail.example.com"}),
       .want = false},
      {.name = "directory differs in case only",
       .other = Def("https://ACME.example/directory", "", "example.com", {"www.example.com", "*.api.example.com"}),
       .want = false},
      {.name = "only one side has the wildcard", .other = Def(dir, "", "example.com", {"www.example.com", "v1.api.example.com"}),
       .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base.SameIssuance(c.other), c.want);
    EXPECT_EQ(c.other.SameIssuance(base), c.want);
  }
}

TEST(CertificateTest, SameIssuanceIgnoresEverythingElse) {
  Certificate a = Def("https://ca/dir", "rsa2048", "example.com", {});
  Certificate b = a;
  b.ChallengeType = "dns-01";
  b.AccountEmail = "ops@example.com";
  b.DNSProvider = "rfc2136";
  b.EABKID = "kid";
  b.EABHMAC = "hmac";
  b.RenewBeforeDays = 10;
  EXPECT_TRUE(a.SameIssuance(b));
}

TEST(CertificateTest, Renewable) {
  const struct {
    std::string_view name, source;
    bool is_ca, want;
  } kCases[] = {
      {.name = "acme", .source = "acme", .is_ca = false, .want = true},
      {.name = "empty source", .source = "", .is_ca = false, .want = true},
      {.name = "local CA leaf", .source = "internal", .is_ca = false, .want = true},
      {.name = "a CA's own row", .source = "internal", .is_ca = true, .want = false},
      {.name = "imported", .source = "imported", .is_ca = false, .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Certificate cert{.Source = std::string(c.source), .IsCA = c.is_ca};
    EXPECT_EQ(cert.Renewable(), c.want);
    EXPECT_EQ(cert.Imported(), c.source == "imported");
    EXPECT_EQ(cert.Internal(), c.source == "internal");
  }
}

}  // namespace
}  // namespace quorvane::store
