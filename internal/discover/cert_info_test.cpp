// Certificate summaries: names, issuers and thumbprints of real
// certificates, PEM and DER input, and keystores made by openssl and
// keytool, with wrong passwords and damaged or hostile files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "ossl/ossl.h"

namespace quorvane::discover {
namespace {

// Certificates and keystores made once for the whole binary.
class CertInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(base::TempDir::Make().value());
    const std::string d = dir_->Path().string();
    auto ec = [&](std::string name) {
      return std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                      d + "/" + name + ".key"};
    };
    auto req = [&](std::vector<std::string> args) {
      std::vector<std::string> all = {"openssl", "req"};
      all.insert(all.end(), args.begin(), args.end());
      Run(all);
    };
    std::vector<std::string> ca = {"-x509", "-subj", "/C=US/O=Let's Encrypt/CN=R3", "-days", "30",
                                   "-out", d + "/ca.pem"};
    auto k = ec("ca");
    ca.insert(ca.end(), k.begin(), k.end());
    req(ca);
    std::vector<std::string> leaf_req = {"-subj", "/CN=a.example.com", "-out", d + "/leaf.csr"};
    k = ec("leaf");
    leaf_req.insert(leaf_req.end(), k.begin(), k.end());
    req(leaf_req);
    Run({"sh", "-c",
         "printf 'subjectAltName=DNS:a.example.com,DNS:www.a.example.com\\n' > " + d +
             "/ext && openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 10 -extfile " + d + "/ext -out " + d + "/leaf.pem"});
    std::vector<std::string> self = {"-x509", "-subj", "/C=DE/O=Example Org", "-days", "5", "-out", d + "/self.pem"};
    k = ec("self");
    self.insert(self.end(), k.begin(), k.end());
    req(self);
    std::vector<std::string> contains = {"-x509", "-subj", "/O=Example/CN=Example Root CA", "-days", "5",
                                         "-out", d + "/contains.pem"};
    k = ec("contains");
    contains.insert(contains.end(), k.begin(), k.end());
    req(contains);

    const std::string leaf = d + "/leaf.pem", key = d + "/leaf.key", chain = d + "/ca.pem";
    auto p12 = [&](std::string out, std::string pass, bool legacy) {
      std::vector<std::string> a = {"openssl", "pkcs12", "-export", "-in", leaf, "-inkey", key, "-certfile", chain,
                                    "-passout", "pass:" + pass, "-out", d + "/" + out};
      if (legacy) a.push_back("-legacy");
      Run(a);
    };
    p12("modern.p12", "secret", false);
    p12("legacy.p12", "secret", true);
    p12("empty.p12", "", false);
    Run({"keytool", "-importkeystore", "-noprompt", "-srckeystore", d + "/modern.p12", "-srcstoretype", "PKCS12",
         "-srcstorepass", "secret", "-destkeystore", d + "/store.jks", "-deststoretype", "JKS", "-deststorepass",
         "changeit"});
    Run({"keytool", "-importkeystore", "-noprompt", "-srckeystore", d + "/modern.p12", "-srcstoretype", "PKCS12",
         "-srcstorepass", "secret", "-destkeystore", d + "/keytool.p12", "-deststoretype", "PKCS12",
         "-deststorepass", "storepass"});
    Run({"keytool", "-importcert", "-noprompt", "-alias", "root", "-file", chain, "-keystore", d + "/trusted.jks",
         "-storetype", "JKS", "-storepass", "trustpass"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static void Run(const std::vector<std::string>& args) { testing::RunTool(args); }
  static std::string File(std::string_view name) {
    return base::ReadFile(dir_->Path() / std::string(name)).value();
  }
  static std::string DER(std::string_view pem_name) {
    return std::string(ossl::FirstPEMBlock(File(pem_name))->Bytes.View());
  }
  static std::string Thumb(std::string_view pem_name) {
    return ossl::Hex(ossl::SHA1(DER(pem_name)), ossl::HexCase::Upper);
  }

  static base::TempDir* dir_;
};
base::TempDir* CertInfoTest::dir_ = nullptr;

TEST_F(CertInfoTest, Summaries) {
  auto leaf = parseCert(File("leaf.pem"));
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->Subject, "a.example.com");
  EXPECT_EQ(leaf->Issuer, "R3 (Let's Encrypt)");
  EXPECT_EQ(leaf->DNSNames, (std::vector<std::string>{"a.example.com", "www.a.example.com"}));
  EXPECT_EQ(leaf->Thumbprint, Thumb("leaf.pem"));
  EXPECT_EQ(leaf->Thumbprint.size(), 40u);
  EXPECT_FALSE(leaf->SelfSigned);

  auto self = parseCert(File("self.pem"));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Subject, "O=Example Org,C=DE");
  EXPECT_EQ(self->Issuer, "O=Example Org,C=DE");
  EXPECT_TRUE(self->SelfSigned);
  EXPECT_TRUE(self->DNSNames.empty());

  auto contains = parseCert(File("contains.pem"));
  ASSERT_TRUE(contains);
  EXPECT_EQ(contains->Issuer, "Example Root CA");
}

TEST_F(CertInfoTest, ParseCertInput) {
  const struct {
    std::string_view name;
    std::string data;
    std::string want;  // thumbprint; empty: none
  } kCases[] = {
      {.name = "key block first, certificate second", .data = File("leaf.key") + File("leaf.pem"),
       .want = Thumb("leaf.pem")},
      {.name = "DER", .data = DER("ca.pem"), .want = Thumb("ca.pem")},
      {.name = "chain gives the first", .data = File("leaf.pem") + File("ca.pem"), .want = Thumb("leaf.pem")},
      {.name = "text", .data = "server { listen 443; }\n", .want = ""},
      {.name = "a private key alone", .data = File("leaf.key"), .want = ""},
      {.name = "empty", .data = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseCert(c.data);
    EXPECT_EQ(got ? got->Thumbprint : "", c.want);
  }
}

TEST_F(CertInfoTest, Keystores) {
  const struct {
    std::string_view name, file, password;
    std::string want;  // thumbprint; empty: none
  } kCases[] = {
      {.name = "PKCS#12 gives its leaf", .file = "modern.p12", .password = "secret", .want = Thumb("leaf.pem")},
      {.name = "PKCS#12 with a wrong password", .file = "modern.p12", .password = "wrong", .want = ""},
      {.name = "legacy PKCS#12", .file = "legacy.p12", .password = "secret", .want = Thumb("leaf.pem")},
      {.name = "legacy PKCS#12 with a wrong password", .file = "legacy.p12", .password = "secrets", .want = ""},
      {.name = "PKCS#12 without a password", .file = "empty.p12", .password = "", .want = Thumb("leaf.pem")},
      {.name = "keytool PKCS#12", .file = "keytool.p12", .password = "storepass", .want = Thumb("leaf.pem")},
      {.name = "keytool JKS", .file = "store.jks", .password = "changeit", .want = Thumb("leaf.pem")},
      {.name = "keytool JKS with a wrong password", .file = "store.jks", .password = "changeme", .want = ""},
      {.name = "JKS of one trusted certificate", .file = "trusted.jks", .password = "trustpass",
       .want = Thumb("ca.pem")},
      {.name = "a PEM file is no keystore", .file = "leaf.pem", .password = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = keystoreCert(File(c.file), c.password);
    EXPECT_EQ(got ? got->Thumbprint : "", c.want);
  }
}

// A JKS header and count followed by the digest's 20 bytes.
std::string JKSHead(std::uint32_t count) {
  std::string s = "\xFE\xED\xFE\xED";
  s += std::string("\x00\x00\x00\x02", 4);
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((count >> shift) & 0xFF));
  return s + std::string(20, '\0');
}

TEST_F(CertInfoTest, HostileJavaKeystores) {
  const std::string good = File("store.jks");
  std::string long_length = good;
  // The first entry's alias length, made to point far past the end.
  long_length[16] = '\x7F';
  long_length[17] = '\xFF';
  const struct {
    std::string_view name;
    std::string data;
  } kCases[] = {
      {.name = "2^31 entries", .data = JKSHead(0x80000000u)},
      {.name = "every count", .data = JKSHead(0xFFFFFFFFu)},
      {.name = "an alias past the end", .data = long_length},
      {.name = "cut short", .data = good.substr(0, good.size() - 30)},
      {.name = "one byte more", .data = good + "x"},
      {.name = "digest changed", .data = good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1)},
      {.name = "magic only", .data = "\xFE\xED\xFE\xED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readJKS(c.data, "changeit"));
    EXPECT_FALSE(keystoreCert(c.data, "changeit"));
  }
  ASSERT_TRUE(readJKS(good, "changeit"));
  EXPECT_EQ(readJKS(good, "changeit")->size(), 1u);
}

// The MAC's iteration count is the file's last element: a PFX SEQUENCE of
// version, content and MAC data, which ends with the count.
std::string WithMacIterations(std::string der, std::uint32_t iterations) {
  auto length_at = [&](std::size_t at, std::size_t& header) -> std::size_t {
    unsigned char b = static_cast<unsigned char>(der[at + 1]);
    if (b < 0x80) {
      header = 2;
      return b;
    }
    std::size_t n = b & 0x7F, len = 0;
    for (std::size_t i = 0; i < n; i++) len = len << 8 | static_cast<unsigned char>(der[at + 2 + i]);
    header = 2 + n;
    return len;
  };
  auto set_length = [&](std::size_t at, std::size_t len) {
    unsigned char b = static_cast<unsigned char>(der[at + 1]);
    if (b < 0x80) {
      der[at + 1] = static_cast<char>(len);
      return;
    }
    std::size_t n = b & 0x7F;
    for (std::size_t i = 0; i < n; i++) der[at + 2 + i] = static_cast<char>((len >> (8 * (n - 1 - i))) & 0xFF);
  };
  std::size_t h = 0;
  const std::size_t outer = length_at(0, h);
  std::size_t at = h;
  at += 3;  // version
  std::size_t ch = 0;
  at += ch + length_at(at, ch);
  at += ch;
  const std::size_t mac_at = at;
  std::size_t mh = 0;
  const std::size_t mac_len = length_at(mac_at, mh);
  EXPECT_EQ(der.substr(der.size() - 4), std::string("\x02\x02\x08\x00", 4));
  // The shortest two's-complement form, as DER wants it.
  std::string digits;
  for (std::uint64_t v = iterations; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
  if (digits.empty() || (static_cast<unsigned char>(digits[0]) & 0x80)) digits.insert(digits.begin(), '\0');
  const std::string count = std::string("\x02", 1) + static_cast<char>(digits.size()) + digits;
  const std::size_t grown = count.size() - 4;
  der = der.substr(0, der.size() - 4) + count;
  set_length(mac_at, mac_len + grown);
  set_length(0, outer + grown);
  return der;
}

TEST_F(CertInfoTest, APKCS12AskingForBillionsOfRoundsIsRefused) {
  const std::string p12 = File("modern.p12");
  // The patched file still opens when its count is an ordinary one...
  const std::string ordinary = WithMacIterations(p12, 2048);
  EXPECT_EQ(ordinary, p12);
  EXPECT_EQ(keystoreCert(ordinary, "secret").value_or(Cert{}).Thumbprint, Thumb("leaf.pem"));
  // ...and is refused before any derivation with 2^31.
  EXPECT_FALSE(keystoreCert(WithMacIterations(p12, 0x80000000u), "secret"));
}

}  // namespace
}  // namespace quorvane::discover
