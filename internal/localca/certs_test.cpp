#include "localca/certs.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/message.h"
#include "localca/keys.h"
#include "peers/peer.h"

namespace quorvane::localca {
namespace {

void ExpectLocalized(const Error& err, std::string_view key, std::vector<std::string> args = {}) {
  const auto* loc = i18n::AsLocalized(err);
  ASSERT_NE(loc, nullptr) << err.Message();
  EXPECT_EQ(loc->Key, key) << err.Message();
  std::vector<std::string> got;
  for (const auto& a : loc->Args) got.push_back(a.String());
  EXPECT_EQ(got, args) << err.Message();
}

// One extension as `openssl x509 -text` prints it.
struct PrintedExt {
  std::string Name;
  bool Critical = false;
  std::string Body;  // value lines, trimmed, joined by "\n"
};

std::vector<PrintedExt> PrintedExtensions(const std::string& text) {
  std::vector<PrintedExt> out;
  bool in = false;
  for (auto line_view : base::Split(text, "\n")) {
    std::string line(line_view);
    if (!in) {
      in = base::TrimSpace(line) == "X509v3 extensions:";
      continue;
    }
    std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    if (indent < 12) break;
    std::string_view trimmed = base::TrimSpace(line);
    if (indent == 12) {
      PrintedExt e;
      std::size_t colon = trimmed.rfind(':');
      e.Name = std::string(trimmed.substr(0, colon));
      e.Critical = base::TrimSpace(trimmed.substr(colon + 1)) == "critical";
      out.push_back(e);
    } else if (!out.empty()) {
      if (!out.back().Body.empty()) out.back().Body += "\n";
      out.back().Body += std::string(trimmed);
    }
  }
  return out;
}

const PrintedExt* FindExt(const std::vector<PrintedExt>& exts, std::string_view name) {
  for (const auto& e : exts) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

class LocalCATest : public testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  }

  std::string Write(const std::string& name, std::string_view content) {
    auto path = dir_.Path() / name;
    EXPECT_TRUE(base::WriteFileAtomic(path, content, base::FileMode::OwnerOnly).has_value());
    return path.string();
  }

  std::string Text(const Issued& issued) {
    auto out = peers::RunTool({"openssl", "x509", "-text", "-noout", "-in", Write("print.pem", issued.CertPEM)});
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    return out.value_or("");
  }

  // openssl verify at the fake clock's time; the output on success, the error otherwise.
  Result<std::string> Verify(const std::string& root_pem, const std::string& untrusted_pem, const std::string& leaf_pem) {
    std::vector<std::string> args = {"openssl", "verify", "-attime", std::to_string(base::ToUnix(clock_.Now())),
                                     "-CAfile", Write("root.pem", root_pem)};
    if (!untrusted_pem.empty()) {
      args.push_back("-untrusted");
      args.push_back(Write("untrusted.pem", untrusted_pem));
    }
    args.push_back(Write("leaf.pem", leaf_pem));
    return peers::RunTool(args);
  }

  // The SKI of an ECDSA P-256 certificate as RFC 7093 method 1 defines it,
  // worked out from the key openssl prints.
  std::string ExpectedKeyID(const Issued& issued) {
    auto pub = peers::RunTool({"openssl", "x509", "-noout", "-pubkey", "-in", Write("ski.pem", issued.CertPEM)});
    EXPECT_TRUE(pub.has_value());
    std::string pub_path = Write("pub.pem", pub.value_or(""));
    std::string der_path = (dir_.Path() / "pub.der").string();
    EXPECT_TRUE(peers::RunTool({"openssl", "pkey", "-pubin", "-in", pub_path, "-outform", "DER", "-out", der_path}));
    std::string spki = base::ReadFile(der_path).value_or("");
    EXPECT_EQ(spki.size(), 91u);  // P-256 SubjectPublicKeyInfo
    std::string point = spki.substr(spki.size() - 65);
    return ossl::Hex(ossl::SHA256(point).substr(0, 20), ossl::HexCase::Upper, ":");
  }

  Issued Root(std::vector<std::string> domains = {}, std::string key_type = "ec256", int years = 10) {
    auto root = NewRoot(clock_, {.Name = "Example Root", .Organization = " Example Org ", .Years = years,
                                 .KeyType = key_type, .Domains = std::move(domains)});
    EXPECT_TRUE(root.has_value()) << root.error().Message();
    return std::move(root).value();
  }

  Issued Intermediate(const Issued& parent, std::string purpose = "any", std::string crl = "",
                      std::string issuer = "") {
    auto key = ParseKey(parent.KeyPEM.View()).value();
    auto inter = NewIntermediate(clock_, *parent.Cert, *key,
                                 {.Name = "Example Issuing CA", .Purpose = purpose, .Years = 5, .KeyType = "ec256",
                                  .CRLURL = crl, .IssuerURL = issuer});
    EXPECT_TRUE(inter.has_value()) << inter.error().Message();
    return std::move(inter).value();
  }

  Result<Issued> Leaf(const Issued& ca, const Issued& root, LeafRequest req) {
    auto key = ParseKey(ca.KeyPEM.View()).value();
    return IssueLeaf(clock_, *ca.Cert, *key, *root.Cert, req);
  }

  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  base::TempDir dir_ = base::TempDir::Make("localca-test").value();
};

TEST_F(LocalCATest, ProfilesPrintAsSpecifiedRowByRow) {
  Issued root = Root({"example.com"});
  Issued inter = Intermediate(root, "tls", "http://pki.test/crl/root.crl", "http://pki.test/ca/root.crt");
  auto leaf = Leaf(inter, root,
                   {.CAPurpose = "tls", .Names = {"WWW.Example.com", "ops@example.com", "10.0.0.1", "::1", "api.example.com"},
                    .Purpose = "tls", .Days = 90, .KeyType = "ec256",
                    .CRLURL = "http://pki.test/crl/inter.crl", .IssuerURL = "http://pki.test/ca/inter.crt"});
  ASSERT_TRUE(leaf.has_value()) << leaf.error().Message();

  const auto root_exts = PrintedExtensions(Text(root));
  const auto inter_exts = PrintedExtensions(Text(inter));
  const auto leaf_exts = PrintedExtensions(Text(*leaf));
  const std::string root_ski = ExpectedKeyID(root);
  const std::string inter_ski = ExpectedKeyID(inter);

  // An empty expectation means the extension is absent.
  struct Expect {
    std::string body;
    bool critical = false;
  };
  const struct {
    std::string name, ext;
    Expect root, inter, leaf;
  } kRows[] = {
      {.name = "key usage", .ext = "X509v3 Key Usage",
       .root = {"Digital Signature, Certificate Sign, CRL Sign", true},
       .inter = {"Digital Signature, Certificate Sign, CRL Sign", true},
       .leaf = {"Digital Signature", true}},
      {.name = "extended key usage", .ext = "X509v3 Extended Key Usage",
       .root = {},
       .inter = {"TLS Web Server Authentication, TLS Web Client Authentication"},
       .leaf = {"TLS Web Server Authentication, TLS Web Client Authentication"}},
      {.name = "basic constraints", .ext = "X509v3 Basic Constraints",
       .root = {"CA:TRUE, pathlen:1", true}, .inter = {"CA:TRUE, pathlen:0", true}, .leaf = {}},
      {.name = "subject key identifier", .ext = "X509v3 Subject Key Identifier",
       .root = {root_ski}, .inter = {inter_ski}, .leaf = {}},
      {.name = "authority key identifier", .ext = "X509v3 Authority Key Identifier",
       .root = {}, .inter = {root_ski}, .leaf = {inter_ski}},
      {.name = "authority information access", .ext = "Authority Information Access",
       .root = {}, .inter = {"CA Issuers - URI:http://pki.test/ca/root.crt"},
       .leaf = {"CA Issuers - URI:http://pki.test/ca/inter.crt"}},
      {.name = "subject alternative name", .ext = "X509v3 Subject Alternative Name",
       .root = {}, .inter = {},
       .leaf = {"DNS:www.example.com, DNS:api.example.com, email:ops@example.com, IP Address:10.0.0.1, "
                "IP Address:0:0:0:0:0:0:0:1"}},
      {.name = "name constraints", .ext = "X509v3 Name Constraints",
       .root = {"Permitted:\nDNS:example.com"}, .inter = {}, .leaf = {}},
      {.name = "CRL distribution points", .ext = "X509v3 CRL Distribution Points",
       .root = {}, .inter = {"Full Name:\nURI:http://pki.test/crl/root.crl"},
       .leaf = {"Full Name:\nURI:http://pki.test/crl/inter.crl"}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::pair<const char*, std::pair<const std::vector<PrintedExt>*, const Expect*>> kinds[] = {
        {"root", {&root_exts, &row.root}}, {"intermediate", {&inter_exts, &row.inter}},
        {"leaf", {&leaf_exts, &row.leaf}}};
    for (const auto& [kind, pair] : kinds) {
      SCOPED_TRACE(kind);
      const PrintedExt* got = FindExt(*pair.first, row.ext);
      if (pair.second->body.empty()) {
        EXPECT_EQ(got, nullptr) << got->Body;
        continue;
      }
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Body, pair.second->body);
      EXPECT_EQ(got->Critical, pair.second->critical);
    }
  }

  // Extensions appear in the order of the profile's rows.
  auto names = [](const std::vector<PrintedExt>& exts) {
    std::vector<std::string> out;
    for (const auto& e : exts) out.push_back(e.Name);
    return out;
  };
  EXPECT_EQ(names(root_exts), (std::vector<std::string>{"X509v3 Key Usage", "X509v3 Basic Constraints",
                                                        "X509v3 Subject Key Identifier", "X509v3 Name Constraints"}));
  EXPECT_EQ(names(leaf_exts),
            (std::vector<std::string>{"X509v3 Key Usage", "X509v3 Extended Key Usage", "X509v3 Authority Key Identifier",
                                      "Authority Information Access", "X509v3 Subject Alternative Name",
                                      "X509v3 CRL Distribution Points"}));
}

TEST_F(LocalCATest, SubjectsAndValidityPrintAsSpecified) {
  Issued root = Root({}, "ec256", 10);
  Issued inter = Intermediate(root);
  auto leaf = Leaf(inter, root, {.CAPurpose = "any", .Names = {"Host.Example.net"}, .Purpose = "tls-server",
                                 .Days = 30, .KeyType = "ec256"});
  ASSERT_TRUE(leaf.has_value());
  const struct {
    std::string name;
    const Issued* cert;
    std::vector<std::string> lines;
  } kCases[] = {
      {.name = "root", .cert = &root,
       .lines = {"Subject: O = Example Org, CN = Example Root", "Issuer: O = Example Org, CN = Example Root",
                 "Not Before: Feb 28 23:55:00 2026 GMT", "Not After : Mar  1 00:00:00 2036 GMT",
                 "Signature Algorithm: ecdsa-with-SHA256", "Version: 3 (0x2)"}},
      {.name = "intermediate", .cert = &inter,
       .lines = {"Subject: O = Example Org, CN = Example Issuing CA", "Issuer: O = Example Org, CN = Example Root",
                 "Not After : Mar  1 00:00:00 2031 GMT"}},
      {.name = "leaf", .cert = &*leaf,
       .lines = {"Subject: O = Example Org, CN = Host.Example.net",
                 "Issuer: O = Example Org, CN = Example Issuing CA", "Not Before: Feb 28 23:55:00 2026 GMT",
                 "Not After : Mar 31 00:00:00 2026 GMT"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = Text(*c.cert);
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(LocalCATest, SignatureAlgorithmFollowsTheSigningKey) {
  const struct {
    std::string name, key_type, algorithm;
  } kCases[] = {
      {.name = "P-256", .key_type = "ec256", .algorithm = "ecdsa-with-SHA256"},
      {.name = "P-384", .key_type = "ec384", .algorithm = "ecdsa-with-SHA384"},
      {.name = "RSA", .key_type = "rsa2048", .algorithm = "sha256WithRSAEncryption"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Issued root = Root({}, c.key_type);
    EXPECT_NE(Text(root).find("Signature Algorithm: " + c.algorithm), std::string::npos);
    EXPECT_EQ(KeyTypeOf(*X509_get0_pubkey(root.Cert.get())), c.key_type);
  }
}

TEST_F(LocalCATest, OpenSSLVerifiesTheChainAndEnforcesPathLengthAndNameConstraints) {
  Issued root = Root({"example.com"});
  Issued inter = Intermediate(root);
  auto leaf = Leaf(inter, root, {.CAPurpose = "any", .Names = {"www.example.com"}, .Purpose = "tls",
                                 .Days = 90, .KeyType = "ec256"});
  ASSERT_TRUE(leaf.has_value());
  auto ok = Verify(root.CertPEM, inter.CertPEM, leaf->CertPEM);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();

  // Certificates our issuer refuses to make, made by openssl with the
  // intermediate's key: a name outside the constraint, and a third CA tier.
  std::string inter_key = Write("inter.key", inter.KeyPEM.View());
  std::string inter_cert = Write("inter.pem", inter.CertPEM);
  std::string ext = Write("ext.cnf",
                          "[outside]\nsubjectAltName=DNS:www.example.org\n"
                          "[subca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                          "[inside]\nsubjectAltName=DNS:deep.example.com\n");
  // openssl ca, so the certificates carry the fake clock's dates.
  std::string ca_cnf = Write("ca.cnf",
                             "[ca]\ndefault_ca = d\n[d]\ndatabase = " + (dir_.Path() / "index.txt").string() +
                                 "\nnew_certs_dir = " + dir_.Path().string() + "\nserial = " +
                                 (dir_.Path() / "serial").string() +
                                 "\ndefault_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n");
  Write("index.txt", "");
  Write("serial", "1000\n");
  auto make = [&](const std::string& name, const std::string& section, const std::string& ca_cert,
                  const std::string& ca_key) {
    std::string key = (dir_.Path() / (name + ".key")).string();
    std::string csr = (dir_.Path() / (name + ".csr")).string();
    std::string crt = (dir_.Path() / (name + ".crt")).string();
    EXPECT_TRUE(peers::RunTool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name}));
    auto signed_out = peers::RunTool({"openssl", "ca", "-batch", "-notext", "-config", ca_cnf, "-cert", ca_cert,
                                      "-keyfile", ca_key, "-in", csr, "-out", crt, "-startdate", "20260301000000Z",
                                      "-enddate", "20260401000000Z", "-extfile", ext, "-extensions", section});
    EXPECT_TRUE(signed_out.has_value()) << signed_out.error().Message();
    return std::pair{crt, key};
  };

  auto [outside_crt, outside_key] = make("outside", "outside", inter_cert, inter_key);
  auto outside = Verify(root.CertPEM, inter.CertPEM, base::ReadFile(outside_crt).value());
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().Message().find("permitted subtree violation"), std::string::npos) << outside.error().Message();

  auto [subca_crt, subca_key] = make("subca", "subca", inter_cert, inter_key);
  auto [deep_crt, deep_key] = make("deep", "inside", subca_crt, subca_key);
  std::string untrusted = inter.CertPEM + base::ReadFile(subca_crt).value();
  auto deep = Verify(root.CertPEM, untrusted, base::ReadFile(deep_crt).value());
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().Message().find("path length"), std::string::npos) << deep.error().Message();
}

TEST_F(LocalCATest, GenerateKeyByName) {
  const struct {
    std::string name, key_type, want;
  } kCases[] = {
      {.name = "empty is P-256", .key_type = "", .want = "ec256"},
      {.name = "ec256", .key_type = "ec256", .want = "ec256"},
      {.name = "ec384", .key_type = "ec384", .want = "ec384"},
      {.name = "rsa2048", .key_type = "rsa2048", .want = "rsa2048"},
      {.name = "rsa3072", .key_type = "rsa3072", .want = "rsa3072"},
      {.name = "rsa4096", .key_type = "rsa4096", .want = "rsa4096"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = GenerateKey(c.key_type);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(KeyTypeOf(**key), c.want);
    auto pem = EncodeKey(**key).value();
    EXPECT_TRUE(pem.View().starts_with("-----BEGIN PRIVATE KEY-----\n"));
    auto back = ParseKey(pem.View());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(ossl::SamePublicKey(**key, **back));
  }
  for (std::string bad : {"EC256", "ec521", "ed25519", "rsa1024"}) {
    SCOPED_TRACE(bad);
    ExpectLocalized(GenerateKey(bad).error(), "err.localca.key_type", {bad});
  }
}

// The private key form written without OpenSSL's encoders holds the bytes
// OpenSSL writes itself, and each key generated from a reused context is new.
TEST_F(LocalCATest, EncodedKeysMatchOpenSSLAndDiffer) {
  for (std::string key_type : {"ec256", "ec384", "rsa2048"}) {
    SCOPED_TRACE(key_type);
    auto first = GenerateKey(key_type).value();
    auto second = GenerateKey(key_type).value();
    EXPECT_FALSE(ossl::SamePublicKey(*first, *second));
    for (const EVP_PKEY* key : {first.get(), second.get()}) {
      ossl::OSSLPtr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key));
      ASSERT_TRUE(p8);
      unsigned char* raw = nullptr;
      int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &raw);
      ASSERT_GT(n, 0);
      std::string want(reinterpret_cast<char*>(raw), static_cast<std::size_t>(n));
      OPENSSL_clear_free(raw, static_cast<std::size_t>(n));
      EXPECT_EQ(ossl::Hex(EncodeKeyDER(*key, KeyFormat::PKCS8).value().View(), ossl::HexCase::Lower),
                ossl::Hex(want, ossl::HexCase::Lower));
    }
  }
  // Another thread gets contexts of its own.
  std::optional<Result<ossl::PKeyPtr>> other;
  std::thread([&] { other = GenerateKey("ec256"); }).join();
  ASSERT_TRUE(other && other->has_value());
  EXPECT_EQ(KeyTypeOf(***other), "ec256");
}

TEST_F(LocalCATest, ParseKeyAndParseCertRefuseOtherForms) {
  std::string sec1 = peers::RunTool({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout"}).value();
  std::string x25519 = peers::RunTool({"openssl", "genpkey", "-algorithm", "X25519"}).value();
  std::string ed25519 = peers::RunTool({"openssl", "genpkey", "-algorithm", "ED25519"}).value();
  Issued root = Root();

  ASSERT_TRUE(sec1.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  ExpectLocalized(ParseKey(sec1).error(), "err.localca.key_unreadable_cause");
  EXPECT_TRUE(ParseKey(sec1).error().Cause() != nullptr);
  ExpectLocalized(ParseKey("no key here").error(), "err.localca.key_unreadable");
  ExpectLocalized(ParseKey(x25519).error(), "err.localca.key_unreadable");
  // The first block decides, whatever its type: a certificate is no key.
  ExpectLocalized(ParseKey(root.CertPEM + std::string(root.KeyPEM.View())).error(), "err.localca.key_unreadable_cause");

  auto ed = ParseKey(ed25519);
  ASSERT_TRUE(ed.has_value());
  EXPECT_EQ(KeyTypeOf(**ed), "");

  ExpectLocalized(ParseCert(std::string(root.KeyPEM.View()) + root.CertPEM).error(), "err.localca.cert_unreadable");
  ExpectLocalized(ParseCert("").error(), "err.localca.cert_unreadable");
  auto bad_der = ParseCert(ossl::EncodePEM("CERTIFICATE", "not der"));
  ASSERT_FALSE(bad_der.has_value());
  EXPECT_EQ(i18n::AsLocalized(bad_der.error()), nullptr);
  auto cert = ParseCert("preamble\n" + root.CertPEM);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(CertPEM(**cert), root.CertPEM);
}

TEST_F(LocalCATest, NewRootChecks) {
  const struct {
    std::string name;
    RootRequest req;
    std::string key;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "blank name", .req = {.Name = "  ", .Years = 5}, .key = "err.localca.name_required"},
      {.name = "zero years", .req = {.Name = "R", .Years = 0}, .key = "err.localca.root_years", .args = {"10"}},
      {.name = "eleven years", .req = {.Name = "R", .Years = 11}, .key = "err.localca.root_years", .args = {"10"}},
      {.name = "wildcard domain", .req = {.Name = "R", .Years = 1, .Domains = {"*.Example.com"}},
       .key = "err.localca.domain_invalid", .args = {"*.example.com"}},
      {.name = "domain with a port", .req = {.Name = "R", .Years = 1, .Domains = {"example.com:443"}},
       .key = "err.localca.domain_invalid", .args = {"example.com:443"}},
      {.name = "bad key type", .req = {.Name = "R", .Years = 1, .KeyType = "ec999"},
       .key = "err.localca.key_type", .args = {"ec999"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = NewRoot(clock_, c.req);
    ASSERT_FALSE(got.has_value());
    ExpectLocalized(got.error(), c.key, c.args);
  }

  auto cleaned = NewRoot(clock_, {.Name = " R ", .Years = 10, .Domains = {" .Example.COM. ", "...", "  ", "b.test"}});
  ASSERT_TRUE(cleaned.has_value());
  auto cleaned_exts = PrintedExtensions(Text(*cleaned));
  auto nc = FindExt(cleaned_exts, "X509v3 Name Constraints");
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(nc->Body, "Permitted:\nDNS:example.com\nDNS:b.test");
  EXPECT_FALSE(nc->Critical);
  EXPECT_NE(Text(*cleaned).find("Subject: CN = R\n"), std::string::npos);
}

TEST_F(LocalCATest, NewIntermediateChecks) {
  Issued root = Root({}, "ec256", 3);
  auto root_key = ParseKey(root.KeyPEM.View()).value();
  Issued inter = Intermediate(root);
  auto inter_key = ParseKey(inter.KeyPEM.View()).value();

  auto long_lived = NewIntermediate(clock_, *root.Cert, *root_key, {.Name = "I", .Purpose = "tls", .Years = 10});
  ASSERT_TRUE(long_lived.has_value());
  EXPECT_EQ(ossl::NotAfter(*long_lived->Cert), ossl::NotAfter(*root.Cert));

  ExpectLocalized(NewIntermediate(clock_, *inter.Cert, *inter_key, {.Name = "Third", .Purpose = "any", .Years = 1})
                      .error(),
                  "err.localca.pathlen", {"Example Issuing CA"});
  ExpectLocalized(NewIntermediate(clock_, *root.Cert, *root_key, {.Name = "I", .Purpose = "TLS", .Years = 1}).error(),
                  "err.localca.purpose", {"TLS"});
  ExpectLocalized(NewIntermediate(clock_, *root.Cert, *root_key, {.Name = "", .Purpose = "tls", .Years = 1}).error(),
                  "err.localca.name_required");
  ExpectLocalized(NewIntermediate(clock_, *root.Cert, *root_key, {.Name = "I", .Purpose = "tls", .Years = 11}).error(),
                  "err.localca.root_years", {"10"});

  clock_.Advance(std::chrono::hours(24 * 365 * 4));
  ExpectLocalized(NewIntermediate(clock_, *root.Cert, *root_key, {.Name = "I", .Purpose = "tls", .Years = 1}).error(),
                  "err.localca.ca_expired", {"Example Root"});
}

TEST_F(LocalCATest, IssueLeafChecks) {
  Issued root = Root({"example.com"});
  Issued tls_ca = Intermediate(root, "tls");
  Issued any_ca = Intermediate(root, "any");
  const struct {
    std::string name;
    const Issued* ca;
    LeafRequest req;
    std::string key;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "tls CA refuses email", .ca = &tls_ca,
       .req = {.CAPurpose = "tls", .Names = {"a@example.com"}, .Purpose = "email", .Days = 1},
       .key = "err.localca.leaf_purpose", .args = {"email"}},
      {.name = "any CA refuses any", .ca = &any_ca,
       .req = {.CAPurpose = "any", .Names = {"x.example.com"}, .Purpose = "any", .Days = 1},
       .key = "err.localca.leaf_purpose", .args = {"any"}},
      {.name = "tls 826 days", .ca = &tls_ca,
       .req = {.CAPurpose = "tls", .Names = {"x.example.com"}, .Purpose = "tls", .Days = 826},
       .key = "err.localca.leaf_days", .args = {"825"}},
      {.name = "tls-server 826 days", .ca = &any_ca,
       .req = {.CAPurpose = "any", .Names = {"x.example.com"}, .Purpose = "tls-server", .Days = 826},
       .key = "err.localca.leaf_days", .args = {"825"}},
      {.name = "tls-client 3651 days", .ca = &any_ca,
       .req = {.CAPurpose = "any", .Names = {"x.example.com"}, .Purpose = "tls-client", .Days = 3651},
       .key = "err.localca.leaf_days", .args = {"3650"}},
      {.name = "zero days", .ca = &any_ca,
       .req = {.CAPurpose = "any", .Names = {"x.example.com"}, .Purpose = "codesign", .Days = 0},
       .key = "err.localca.leaf_days", .args = {"3650"}},
      {.name = "space in name", .ca = &tls_ca,
       .req = {.CAPurpose = "tls", .Names = {" a b.example.com "}, .Purpose = "tls", .Days = 1},
       .key = "err.localca.name_invalid", .args = {"a b.example.com"}},
      {.name = "slash in name", .ca = &tls_ca,
       .req = {.CAPurpose = "tls", .Names = {"x.example.com", "example.com/x"}, .Purpose = "tls", .Days = 1},
       .key = "err.localca.name_invalid", .args = {"example.com/x"}},
      {.name = "IPv6 zone", .ca = &tls_ca,
       .req = {.CAPurpose = "tls", .Names = {"fe80::1%eth0"}, .Purpose = "tls", .Days = 1},
       .key = "err.localca.name_invalid", .args = {"fe80::1%eth0"}},
      {.name = "display-name address", .ca = &any_ca,
       .req = {.CAPurpose = "any", .Names = {"Ops <ops@example.com>"}, .Purpose = "email", .Days = 1},
       .key = "err.localca.name_invalid", .args = {"Ops <ops@example.com>"}},
      {.name = "no names", .ca = &tls_ca,
       .req = {.CAPurpose = "tls", .Names = {" ", ""}, .Purpose = "tls", .Days = 1},
       .key = "err.localca.name_required"},
      {.name = "outside the name constraint", .ca = &tls_ca,
       .req = {.CAPurpose = "tls", .Names = {"www.example.org"}, .Purpose = "tls", .Days = 1},
       .key = "err.localca.chain"},
      {.name = "non-ASCII DNS name", .ca = &tls_ca,
       .req = {.CAPurpose = "tls", .Names = {"bücher.example.com"}, .Purpose = "tls", .Days = 1},
       .key = "err.localca.sign"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Leaf(*c.ca, root, c.req);
    ASSERT_FALSE(got.has_value());
    ExpectLocalized(got.error(), c.key, c.args);
  }
  // The name-constraint refusal is said in the page's language, with the
  // library's words kept as the detail behind it.
  auto outside = Leaf(tls_ca, root, {.CAPurpose = "tls", .Names = {"www.example.org"}, .Purpose = "tls", .Days = 1});
  ASSERT_FALSE(outside.has_value());
  const std::string de = i18n::ErrorIn("de", outside.error());
  EXPECT_TRUE(de.ends_with(": ein Name liegt au\u00dferhalb der Namensbeschr\u00e4nkung der CA (permitted subtree violation)")) << de;
  EXPECT_TRUE(i18n::ErrorIn("en", outside.error())
                  .ends_with(": a name lies outside the name constraint of the CA (permitted subtree violation)"))
      << i18n::ErrorIn("en", outside.error());

  const struct {
    std::string name;
    LeafRequest req;
  } kAccepted[] = {
      {.name = "tls 825 days", .req = {.CAPurpose = "any", .Names = {"x.example.com"}, .Purpose = "tls", .Days = 825}},
      {.name = "tls-client 3650 days",
       .req = {.CAPurpose = "any", .Names = {"x.example.com"}, .Purpose = "tls-client", .Days = 3650}},
      {.name = "email", .req = {.CAPurpose = "any", .Names = {"Ops@Example.com"}, .Purpose = "email", .Days = 3650}},
      {.name = "codesign", .req = {.CAPurpose = "any", .Names = {"x.example.com"}, .Purpose = "codesign", .Days = 5}},
      {.name = "wildcard", .req = {.CAPurpose = "any", .Names = {"*.example.com"}, .Purpose = "tls", .Days = 5}},
  };
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.name);
    auto got = Leaf(any_ca, root, c.req);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_LE(ossl::NotAfter(*got->Cert), ossl::NotAfter(*any_ca.Cert));
  }
}

TEST_F(LocalCATest, LeafNamesKeysAndLifetime) {
  Issued root = Root();
  Issued ca = Intermediate(root);

  auto rsa = Leaf(ca, root, {.CAPurpose = "any", .Names = {"Mixed.Case.test"}, .Purpose = "tls", .Days = 30,
                             .KeyType = "rsa2048"});
  ASSERT_TRUE(rsa.has_value());
  auto rsa_exts = PrintedExtensions(Text(*rsa));
  EXPECT_EQ(FindExt(rsa_exts, "X509v3 Key Usage")->Body, "Digital Signature, Key Encipherment");
  EXPECT_EQ(FindExt(rsa_exts, "X509v3 Subject Alternative Name")->Body, "DNS:mixed.case.test");
  EXPECT_NE(Text(*rsa).find("CN = Mixed.Case.test"), std::string::npos);
  auto rsa_key = ParseKey(rsa->KeyPEM.View()).value();
  EXPECT_EQ(KeyTypeOf(*rsa_key), "rsa2048");
  EXPECT_TRUE(ossl::SamePublicKey(*rsa_key, *X509_get0_pubkey(rsa->Cert.get())));

  auto ip = Leaf(ca, root, {.CAPurpose = "any", .Names = {"192.0.2.7", "host.test"}, .Purpose = "tls", .Days = 30});
  ASSERT_TRUE(ip.has_value());
  EXPECT_NE(Text(*ip).find("Subject: O = Example Org, CN = 192.0.2.7"), std::string::npos);
  auto ip_exts = PrintedExtensions(Text(*ip));
  EXPECT_EQ(FindExt(ip_exts, "X509v3 Subject Alternative Name")->Body,
            "DNS:host.test, IP Address:192.0.2.7");

  // A CA expiring in one year caps a leaf of 825 days.
  auto root_key = ParseKey(root.KeyPEM.View()).value();
  auto short_ca = NewIntermediate(clock_, *root.Cert, *root_key, {.Name = "Short", .Purpose = "tls", .Years = 1});
  ASSERT_TRUE(short_ca.has_value());
  auto capped = Leaf(*short_ca, root, {.CAPurpose = "tls", .Names = {"x.test"}, .Purpose = "tls", .Days = 825});
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(ossl::NotAfter(*capped->Cert), ossl::NotAfter(*short_ca->Cert));

  clock_.Advance(std::chrono::hours(24 * 400));
  ExpectLocalized(Leaf(*short_ca, root, {.CAPurpose = "tls", .Names = {"x.test"}, .Purpose = "tls", .Days = 1}).error(),
                  "err.localca.ca_expired", {"Short"});
}

TEST_F(LocalCATest, SubjectEqualToTheIssuersCarriesNoAuthorityKeyID) {
  Issued root = Root();
  auto root_key = ParseKey(root.KeyPEM.View()).value();
  auto twin = NewIntermediate(clock_, *root.Cert, *root_key, {.Name = "Example Root", .Purpose = "any", .Years = 1});
  ASSERT_TRUE(twin.has_value());
  auto twin_exts = PrintedExtensions(Text(*twin));
  EXPECT_EQ(FindExt(twin_exts, "X509v3 Authority Key Identifier"), nullptr);
  EXPECT_NE(FindExt(twin_exts, "X509v3 Subject Key Identifier"), nullptr);

  // A leaf named like its CA looks self-issued to OpenSSL-based clients,
  // which refuse it; the chain check says so instead of handing it out.
  auto ca = NewIntermediate(clock_, *root.Cert, *root_key, {.Name = "same.test", .Purpose = "any", .Years = 1});
  ASSERT_TRUE(ca.has_value());
  auto leaf = Leaf(*ca, root, {.CAPurpose = "any", .Names = {"same.test"}, .Purpose = "tls-client", .Days = 1});
  ASSERT_FALSE(leaf.has_value());
  ExpectLocalized(leaf.error(), "err.localca.chain");
}

// The chain check of later leaves of a CA starts from the CA, whose link to
// its root passed with the first leaf: each refusal a whole check gives
// must still come after a good leaf of the same CA.
TEST_F(LocalCATest, LaterLeavesOfACAAreCheckedAsStrictlyAsTheFirst) {
  const LeafRequest good{.CAPurpose = "any", .Names = {"x.example.com"}, .Purpose = "tls", .Days = 1};

  Issued constrained = Root({"example.com"});
  Issued tls_ca = Intermediate(constrained, "tls");
  LeafRequest tls_good = good;
  tls_good.CAPurpose = "tls";

  Issued root = Root();
  auto root_key = ParseKey(root.KeyPEM.View()).value();
  auto same = NewIntermediate(clock_, *root.Cert, *root_key, {.Name = "same.test", .Purpose = "any", .Years = 1});
  ASSERT_TRUE(same.has_value());

  // A CA made a day before its root's validity begins (as an imported
  // hierarchy may be), so only the root is not yet valid a day back.
  Issued late_root = Root();
  auto late_key = ParseKey(late_root.KeyPEM.View()).value();
  clock_.Advance(-std::chrono::hours(24));
  auto early_ca = NewIntermediate(clock_, *late_root.Cert, *late_key, {.Name = "Early", .Purpose = "any", .Years = 1});
  ASSERT_TRUE(early_ca.has_value());
  clock_.Advance(std::chrono::hours(24));

  const struct {
    std::string name;
    const Issued* ca;
    const Issued* root;
    LeafRequest first;
    LeafRequest later;
    std::chrono::hours move;
    std::string cause;
  } kCases[] = {
      {.name = "outside the root's name constraint", .ca = &tls_ca, .root = &constrained, .first = tls_good,
       .later = {.CAPurpose = "tls", .Names = {"www.example.org"}, .Purpose = "tls", .Days = 1},
       .cause = "subtree"},
      {.name = "a leaf named like its CA", .ca = &*same, .root = &root, .first = good,
       .later = {.CAPurpose = "any", .Names = {"same.test"}, .Purpose = "tls-client", .Days = 1},
       .cause = "self-signed"},
      {.name = "the root not yet valid", .ca = &*early_ca, .root = &late_root, .first = good, .later = good,
       .move = std::chrono::hours(-12), .cause = "not yet valid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto first = Leaf(*c.ca, *c.root, c.first);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    clock_.Advance(c.move);
    for (int round = 0; round < 2; round++) {
      auto later = Leaf(*c.ca, *c.root, c.later);
      ASSERT_FALSE(later.has_value());
      ExpectLocalized(later.error(), "err.localca.chain");
      EXPECT_NE(later.error().Message().find(c.cause), std::string::npos) << later.error().Message();
    }
    clock_.Advance(-c.move);
    auto again = Leaf(*c.ca, *c.root, c.first);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_TRUE(Verify(c.root->CertPEM, c.ca->CertPEM, again->CertPEM).has_value());
  }
}

TEST_F(LocalCATest, ImportedRootWithKeyIsItsOwnAnchor) {
  Issued root = Root();
  auto leaf = Leaf(root, root, {.CAPurpose = "any", .Names = {"x.test"}, .Purpose = "tls", .Days = 10});
  ASSERT_TRUE(leaf.has_value()) << leaf.error().Message();
  EXPECT_TRUE(Verify(root.CertPEM, "", leaf->CertPEM).has_value());
}

TEST_F(LocalCATest, PurposeOfReadsExtendedKeyUsages) {
  const struct {
    std::string name, eku, want;
  } kCases[] = {
      {.name = "none", .eku = "", .want = "any"},
      {.name = "server, client and code signing", .eku = "serverAuth,clientAuth,codeSigning", .want = "tls"},
      {.name = "any among others", .eku = "serverAuth,anyExtendedKeyUsage", .want = "any"},
      {.name = "server", .eku = "serverAuth", .want = "tls-server"},
      {.name = "client", .eku = "clientAuth", .want = "tls-client"},
      {.name = "email", .eku = "emailProtection", .want = "email"},
      {.name = "code signing", .eku = "codeSigning", .want = "codesign"},
      {.name = "time stamping", .eku = "timeStamping", .want = "any"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir_.Path() / "k").string(),
                                     "-subj", "/CN=eku", "-days", "1"};
    if (!c.eku.empty()) {
      args.push_back("-addext");
      args.push_back("extendedKeyUsage=" + c.eku);
    }
    auto pem = peers::RunTool(args);
    ASSERT_TRUE(pem.has_value()) << pem.error().Message();
    auto cert = ParseCert(*pem);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(PurposeOf(**cert), c.want);
  }
}

TEST_F(LocalCATest, SelfSignedCanSignCRLAndThumbprint) {
  Issued root = Root();
  Issued inter = Intermediate(root);
  EXPECT_TRUE(SelfSigned(*root.Cert));
  EXPECT_FALSE(SelfSigned(*inter.Cert));
  EXPECT_TRUE(CanSignCRL(*root.Cert));
  EXPECT_TRUE(CanSignCRL(*inter.Cert));

  auto openssl_cert = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                     (dir_.Path() / "k").string(), "-subj", "/CN=other", "-days", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ParseCert(peers::RunTool(args).value()).value();
  };
  auto sha1 = openssl_cert({"-sha1"});
  EXPECT_TRUE(SelfSigned(*sha1));
  EXPECT_FALSE(CanSignCRL(*sha1));  // no key usage at all
  auto no_ski = openssl_cert({"-addext", "keyUsage=critical,keyCertSign,cRLSign", "-addext",
                              "subjectKeyIdentifier=none"});
  EXPECT_FALSE(CanSignCRL(*no_ski));
  auto no_crl_sign = openssl_cert({"-addext", "keyUsage=critical,keyCertSign"});
  EXPECT_FALSE(CanSignCRL(*no_crl_sign));

  auto fingerprint = peers::RunTool(
      {"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", Write("fp.pem", root.CertPEM)});
  ASSERT_TRUE(fingerprint.has_value());
  std::string want(base::TrimSpace(fingerprint->substr(fingerprint->find('=') + 1)));
  want.erase(std::remove(want.begin(), want.end(), ':'), want.end());
  EXPECT_EQ(Thumbprint(*root.Cert), want);
  EXPECT_EQ(Thumbprint(*root.Cert).size(), 40u);
}

constexpr const char* kOldFormName = "Gr\xc3\xbc\xc3\x9f" "e";

// A version 1 certificate (no version field) with a serial whose top bit
// is set and an expiry written as GeneralizedTime: the forms our own
// certificates never take.
std::string OldFormCertPEM() {
  ossl::PKeyPtr key(EVP_EC_gen("P-256"));
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_1);
  ossl::BNPtr serial = ParseSerialHex("80ff000000000000000000000000000001");
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Old"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kOldFormName), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20260101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20510102030405Z");
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return CertPEM(*cert);
}

// A certificate whose subject holds these attributes, in order: NID, the
// string type (V_ASN1_*) and the value's bytes in that type.
std::string NamedCertPEM(const std::vector<std::tuple<int, int, std::string>>& subject) {
  ossl::PKeyPtr key(EVP_EC_gen("P-256"));
  ossl::X509Ptr cert(X509_new());
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [nid, type, value] : subject) {
    X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  X509_set_issuer_name(cert.get(), name);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20260101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20270101000000Z");
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return CertPEM(*cert);
}

TEST_F(LocalCATest, CertFactsReadFromTheDEREqualThoseOfTheParsedCertificate) {
  Issued root = Root({}, "rsa2048");
  Issued inter = Intermediate(root, "tls");
  const struct {
    std::string name;
    std::string pem;
  } kCerts[] = {
      {.name = "RSA root", .pem = root.CertPEM},
      {.name = "intermediate", .pem = inter.CertPEM},
      {.name = "leaf with its chain after it", .pem = Leaf(inter, root, {.CAPurpose = "tls", .Names = {"app.example.com"}, .Purpose = "tls-server", .Days = 30, .KeyType = "ec256"})
                                                             .value()
                                                             .CertPEM + inter.CertPEM},
      {.name = "version 1, high serial, GeneralizedTime", .pem = OldFormCertPEM()},
      {.name = "the last of two common names, PrintableString and IA5String",
       .pem = NamedCertPEM({{NID_commonName, V_ASN1_PRINTABLESTRING, "first"},
                            {NID_organizationName, V_ASN1_UTF8STRING, "Org"},
                            {NID_commonName, V_ASN1_IA5STRING, "second.example"}})},
      {.name = "a common name in a BMPString after a plain one",
       .pem = NamedCertPEM({{NID_commonName, V_ASN1_UTF8STRING, "plain"},
                            {NID_commonName, V_ASN1_BMPSTRING, std::string("\0G\0r\0\xfc\0n", 8)}})},
      {.name = "a T61String beyond ASCII",
       .pem = NamedCertPEM({{NID_commonName, V_ASN1_T61STRING, "caf\xe9"}})},
      {.name = "an IA5String beyond ASCII",
       .pem = NamedCertPEM({{NID_commonName, V_ASN1_IA5STRING, "caf\xe9"}})},
      {.name = "no common name", .pem = NamedCertPEM({{NID_organizationName, V_ASN1_UTF8STRING, "Org only"}})},
  };
  for (const auto& c : kCerts) {
    SCOPED_TRACE(c.name);
    auto read = ReadCertFacts(c.pem);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    CertFacts want = FactsOf(*ParseCert(c.pem).value());
    EXPECT_EQ(read->Serial, want.Serial);
    EXPECT_EQ(read->CommonName, want.CommonName);
    EXPECT_EQ(read->NotBefore, want.NotBefore);
    EXPECT_EQ(read->NotAfter, want.NotAfter);
  }
  EXPECT_EQ(ReadCertFacts(OldFormCertPEM()).value().CommonName, kOldFormName);
  EXPECT_EQ(ReadCertFacts(kCerts[4].pem).value().CommonName, "second.example");
  EXPECT_EQ(ReadCertFacts(kCerts[5].pem).value().CommonName, "Gr\xc3\xbcn");
  EXPECT_EQ(ReadCertFacts(OldFormCertPEM()).value().NotAfter, base::ParseRFC3339("2051-01-02T03:04:05Z").value());

  const std::string der = ossl::CertDER(*root.Cert);
  const struct {
    std::string name;
    std::string pem;
  } kBroken[] = {
      {.name = "cut short", .pem = ossl::EncodePEM("CERTIFICATE", der.substr(0, der.size() / 2))},
      {.name = "bytes after it", .pem = ossl::EncodePEM("CERTIFICATE", der + std::string(2, '\0'))},
      {.name = "an outer length past the end", .pem = ossl::EncodePEM("CERTIFICATE", "\x30\x82\xff\xff\x30\x00")},
      {.name = "no serial", .pem = ossl::EncodePEM("CERTIFICATE", std::string("\x30\x04\x30\x02\x05\x00", 6))},
      {.name = "empty", .pem = ossl::EncodePEM("CERTIFICATE", "")},
  };
  for (const auto& c : kBroken) {
    SCOPED_TRACE(c.name);
    auto read = ReadCertFacts(c.pem);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), "read certificate: malformed DER");
  }
  auto key_block = ReadCertFacts(ossl::EncodePEM("PRIVATE KEY", der));
  ASSERT_FALSE(key_block.has_value());
  EXPECT_EQ(i18n::AsLocalized(key_block.error())->Key, "err.localca.cert_unreadable");
}

TEST(SerialHexTest, LowerCaseWithoutLeadingZeros) {
  const struct {
    std::string name;
    unsigned long value;
    std::string want;
  } kCases[] = {
      {.name = "ten", .value = 10, .want = "a"},
      {.name = "255", .value = 255, .want = "ff"},
      {.name = "256", .value = 256, .want = "100"},
      {.name = "zero", .value = 0, .want = "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ossl::BNPtr bn(BN_new());
    BN_set_word(bn.get(), c.value);
    EXPECT_EQ(SerialHex(*bn), c.want);
    ossl::BNPtr back = ParseSerialHex(c.want);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(BN_cmp(back.get(), bn.get()), 0);
  }
  EXPECT_EQ(ParseSerialHex("xyz"), nullptr);
  EXPECT_EQ(ParseSerialHex(""), nullptr);
  EXPECT_EQ(ParseSerialHex("12 "), nullptr);
}

TEST(PurposeRulesTest, LeafPurposesAndValidity) {
  EXPECT_EQ(LeafPurposes("any"), (std::vector<std::string>{"tls-server", "tls-client", "tls", "email", "codesign"}));
  EXPECT_EQ(LeafPurposes("tls"), (std::vector<std::string>{"tls-server", "tls-client", "tls"}));
  EXPECT_EQ(LeafPurposes("email"), (std::vector<std::string>{"email"}));
  EXPECT_TRUE(LeafPurposes("").empty());
  EXPECT_TRUE(LeafPurposes("Any").empty());
  EXPECT_TRUE(ValidCAPurpose("codesign"));
  EXPECT_FALSE(ValidCAPurpose("Codesign"));
  EXPECT_EQ(CRLPath("abc"), "/crl/abc.crl");
  EXPECT_EQ(CertPath("abc"), "/ca/abc.crt");
}

TEST(SerialTest, IssuedSerialsArePositiveAndAtMost16Bytes) {
  base::FakeClock clock(base::ParseRFC3339("2026-03-01T00:00:00Z").value());
  for (int i = 0; i < 20; i++) {
    auto root = NewRoot(clock, {.Name = "R", .Years = 1});
    ASSERT_TRUE(root.has_value());
    ossl::BNPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(root->Cert.get()), nullptr));
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_FALSE(BN_is_zero(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 128);
  }
}

}  // namespace
}  // namespace quorvane::localca
