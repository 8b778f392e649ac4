#include "agentca/ca.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "agentca/server.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "localca/certs.h"
#include "localca/keys.h"
#include "peers/peer.h"

namespace quorvane::agentca {
namespace {

unsigned Mode(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class AgentCATest : public testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  }

  std::filesystem::path CADir() const { return dir_.Path() / "data" / "agent-ca"; }

  std::string Write(const std::string& name, std::string_view content) {
    auto path = dir_.Path() / name;
    EXPECT_TRUE(base::WriteFileAtomic(path, content, base::FileMode::OwnerOnly).has_value());
    return path.string();
  }

  std::string Text(std::string_view pem) {
    return peers::RunTool({"openssl", "x509", "-text", "-noout", "-in", Write("print.pem", pem)}).value_or("");
  }

  // A certificate request made by openssl, asking for names of its own.
  std::string CSR(const std::string& newkey = "ec") {
    std::vector<std::string> args = {"openssl", "req", "-new", "-nodes", "-keyout", (dir_.Path() / "agent.key").string(),
                                     "-subj", "/O=Agent Corp/CN=wants-another-name", "-addext",
                                     "subjectAltName=DNS:agent.example.com,IP:10.1.2.3"};
    if (newkey == "ec") {
      args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    } else {
      args.insert(args.end(), {"-newkey", newkey});
    }
    auto csr = peers::RunTool(args);
    EXPECT_TRUE(csr.has_value()) << csr.error().Message();
    return csr.value_or("");
  }

  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T12:00:00Z").value()};
  base::TempDir dir_ = base::TempDir::Make("agentca-test").value();
};

TEST_F(AgentCATest, CreatesOnceThenLoadsTheSameCA) {
  auto first = LoadOrCreate(CADir(), clock_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Mode(CADir()), 0700u);
  EXPECT_EQ(Mode(CADir() / "ca-cert.pem"), 0600u);
  EXPECT_EQ(Mode(CADir() / "ca-key.pem"), 0600u);
  EXPECT_EQ(base::ReadFile(CADir() / "ca-cert.pem").value(), first->CertPEM());
  std::string key_file = base::ReadFile(CADir() / "ca-key.pem").value();
  EXPECT_TRUE(key_file.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key_file.substr(0, 40);
  EXPECT_TRUE(peers::RunTool({"openssl", "ec", "-check", "-noout", "-in", (CADir() / "ca-key.pem").string()}));

  clock_.Advance(std::chrono::hours(48));
  auto second = LoadOrCreate(CADir(), clock_);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Fingerprint(), first->Fingerprint());
  EXPECT_EQ(second->CertPEM(), first->CertPEM());
}

TEST_F(AgentCATest, CACertificateProfile) {
  auto ca = LoadOrCreate(CADir(), clock_).value();
  std::string text = Text(ca.CertPEM());
  for (std::string want : {"Subject: CN = Quorvane Agent CA\n", "Issuer: CN = Quorvane Agent CA\n",
                           "Not Before: Mar  1 11:00:00 2026 GMT", "Not After : Feb 27 12:00:00 2036 GMT",
                           "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
                           "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
                           "Signature Algorithm: ecdsa-with-SHA256", "ASN1 OID: prime256v1"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Extended Key Usage"), std::string::npos);
  EXPECT_EQ(text.find("Alternative Name"), std::string::npos);
}

TEST_F(AgentCATest, KeepsTheCertificateFileBytesAsRead) {
  auto ca = LoadOrCreate(CADir(), clock_).value();
  std::string with_comment = ca.CertPEM() + "# kept as written\n";
  ASSERT_TRUE(base::WriteFileAtomic(CADir() / "ca-cert.pem", with_comment, base::FileMode::OwnerOnly).has_value());
  auto again = LoadOrCreate(CADir(), clock_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->CertPEM(), with_comment);
  EXPECT_EQ(again->Fingerprint(), ca.Fingerprint());
}

TEST_F(AgentCATest, RefusesIncompleteOrMismatchedFiles) {
  auto other_dir = dir_.Path() / "other";
  auto own = LoadOrCreate(CADir(), clock_).value();
  auto other = LoadOrCreate(other_dir, clock_).value();
  const std::string own_cert = own.CertPEM();
  const std::string own_key = base::ReadFile(CADir() / "ca-key.pem").value();
  const std::string other_key = base::ReadFile(other_dir / "ca-key.pem").value();
  const std::string rsa_key = peers::RunTool({"openssl", "genrsa", "2048"}).value();

  const std::string incomplete = "agent CA in " + CADir().string() +
                                 " is incomplete or unreadable; restore both files, or remove both to create a new "
                                 "CA (every agent must then re-enroll): ";
  const struct {
    std::string name;
    std::optional<std::string> cert, key;  // unset: file absent
    bool key_is_dir = false;
    std::string want_prefix;
  } kCases[] = {
      {.name = "only the certificate", .cert = own_cert,
       .want_prefix = incomplete + "open " + (CADir() / "ca-key.pem").string() + ": "},
      {.name = "only the key", .key = own_key,
       .want_prefix = incomplete + "open " + (CADir() / "ca-cert.pem").string() + ": "},
      {.name = "key path is a folder", .cert = own_cert, .key_is_dir = true, .want_prefix = incomplete},
      {.name = "key of another CA", .cert = own_cert, .key = other_key,
       .want_prefix = "ca key does not belong to the ca certificate"},
      {.name = "certificate without PEM", .cert = "garbage", .key = own_key, .want_prefix = "invalid ca certificate PEM"},
      {.name = "key without PEM", .cert = own_cert, .key = "", .want_prefix = "invalid ca key PEM"},
      {.name = "RSA key in the key file", .cert = own_cert, .key = rsa_key, .want_prefix = "parse EC private key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(CADir());
    std::filesystem::create_directories(CADir());
    if (c.cert) {
      ASSERT_TRUE(base::WriteFileAtomic(CADir() / "ca-cert.pem", *c.cert, base::FileMode::OwnerOnly));
    }
    if (c.key) {
      ASSERT_TRUE(base::WriteFileAtomic(CADir() / "ca-key.pem", *c.key, base::FileMode::OwnerOnly));
    }
    if (c.key_is_dir) std::filesystem::create_directory(CADir() / "ca-key.pem");
    auto got = LoadOrCreate(CADir(), clock_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
    // Nothing is created or overwritten.
    EXPECT_EQ(std::filesystem::exists(CADir() / "ca-cert.pem"), c.cert.has_value());
    if (c.key) {
      EXPECT_EQ(base::ReadFile(CADir() / "ca-key.pem").value(), *c.key);
    } else if (!c.key_is_dir) {
      EXPECT_FALSE(std::filesystem::exists(CADir() / "ca-key.pem"));
    }
  }
}

TEST_F(AgentCATest, SignCSRIssuesAClientCertificateForTheAgentID) {
  auto ca = LoadOrCreate(CADir(), clock_).value();
  const struct {
    std::string name, newkey;
  } kCases[] = {{.name = "P-256 request", .newkey = "ec"}, {.name = "RSA request", .newkey = "rsa:2048"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pem = ca.SignCSR(CSR(c.newkey), "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(pem.has_value()) << pem.error().Message();
    EXPECT_EQ(ossl::DecodePEMBlocks(*pem).size(), 1u);
    std::string text = Text(*pem);
    for (std::string want : {"Subject: CN = 0123456789abcdef0123456789abcdef\n", "Issuer: CN = Quorvane Agent CA\n",
                             "Not Before: Mar  1 11:00:00 2026 GMT", "Not After : Mar  1 12:00:00 2027 GMT",
                             "X509v3 Key Usage: critical\n                Digital Signature\n",
                             "X509v3 Extended Key Usage: \n                TLS Web Client Authentication\n"}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    EXPECT_EQ(text.find("Alternative Name"), std::string::npos);
    EXPECT_EQ(text.find("Agent Corp"), std::string::npos);
    EXPECT_EQ(text.find("Basic Constraints"), std::string::npos);
    auto verified = peers::RunTool({"openssl", "verify", "-attime", std::to_string(base::ToUnix(clock_.Now())),
                                    "-purpose", "sslclient", "-CAfile", (CADir() / "ca-cert.pem").string(),
                                    Write("client.pem", *pem)});
    EXPECT_TRUE(verified.has_value()) << verified.error().Message();
  }
}

TEST_F(AgentCATest, SignCSRRefusesBadRequests) {
  auto ca = LoadOrCreate(CADir(), clock_).value();
  std::string csr = CSR();
  auto block = ossl::FirstPEMBlock(csr).value();
  std::string der(block.Bytes.View());
  std::string altered = der;
  altered[altered.size() - 3] = static_cast<char>(altered[altered.size() - 3] ^ 0x01);  // inside the signature

  const struct {
    std::string name, input, want_prefix;
  } kCases[] = {
      {.name = "certificate instead of request", .input = ca.CertPEM(), .want_prefix = "invalid certificate request PEM"},
      {.name = "no PEM", .input = "hello", .want_prefix = "invalid certificate request PEM"},
      {.name = "damaged Base64", .input = "-----BEGIN CERTIFICATE REQUEST-----\n!!!\n-----END CERTIFICATE REQUEST-----\n",
       .want_prefix = "invalid certificate request PEM"},
      {.name = "not a request", .input = ossl::EncodePEM("CERTIFICATE REQUEST", "garbage"),
       .want_prefix = "parse csr: "},
      {.name = "altered signature", .input = ossl::EncodePEM("CERTIFICATE REQUEST", altered),
       .want_prefix = "csr signature: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ca.SignCSR(c.input, "agent");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
  }
}

TEST_F(AgentCATest, FingerprintIsTheCanonicalSHA256Form) {
  auto ca = LoadOrCreate(CADir(), clock_).value();
  std::string fp = ca.Fingerprint();
  ASSERT_EQ(fp.size(), 102u);
  EXPECT_TRUE(fp.starts_with("sha256:"));
  EXPECT_EQ(std::count(fp.begin(), fp.end(), ':'), 32);  // the prefix's and 31 separators
  auto printed = peers::RunTool(
      {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", (CADir() / "ca-cert.pem").string()});
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(fp, "sha256:" + std::string(base::TrimSpace(printed->substr(printed->find('=') + 1))));
  EXPECT_EQ(FingerprintDER(""),
            "sha256:E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55");
}

TEST_F(AgentCATest, PortCertificateIsIssuedLazilyAndRenewedThirtyDaysAhead) {
  auto ca = LoadOrCreate(CADir(), clock_).value();
  ServerCert server(ca, {"localhost", "", "agents.example.net", "192.0.2.10", "2001:db8::5"});
  auto first = server.GetCertificate();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const TLSCertificate& tls = **first;
  ASSERT_EQ(tls.Certificate.size(), 2u);
  EXPECT_EQ(tls.Certificate[1], ossl::CertDER(ca.Cert()));
  EXPECT_TRUE(ossl::SamePublicKey(*tls.PrivateKey, *X509_get0_pubkey(tls.Leaf.get())));

  std::string text = Text(ossl::EncodePEM("CERTIFICATE", tls.Certificate[0]));
  for (std::string want : {"Subject: CN = Quorvane agent port\n", "Issuer: CN = Quorvane Agent CA\n",
                           "Not After : Mar  1 12:00:00 2027 GMT",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
                           "DNS:localhost, DNS:agents.example.net, IP Address:192.0.2.10, "
                           "IP Address:2001:DB8:0:0:0:0:0:5\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }

  auto again = server.GetCertificate();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first->get());

  base::Time until = ossl::NotAfter(*tls.Leaf);
  clock_.Set(until - std::chrono::hours(24 * 30) - std::chrono::seconds(1));
  EXPECT_EQ(server.GetCertificate().value().get(), first->get());
  clock_.Set(until - std::chrono::hours(24 * 30));
  auto renewed = server.GetCertificate();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(renewed->get(), first->get());
  EXPECT_NE((*renewed)->Certificate[0], tls.Certificate[0]);
}

}  // namespace
}  // namespace quorvane::agentca
