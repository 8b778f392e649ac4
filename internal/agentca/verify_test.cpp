#include "agentca/verify.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "agentca/ca.h"
#include "agentca/server.h"
#include "base/file.h"
#include "localca/certs.h"
#include "localca/keys.h"
#include "peers/peer.h"

namespace quorvane::agentca {
namespace {

std::string DER(const X509& c) { return ossl::CertDER(c); }

// A root, a TLS intermediate below it and a server leaf for localhost.
struct TestChain {
  localca::Issued Root, Sub, Leaf;
  std::vector<std::string> Raw() const { return {DER(*Leaf.Cert), DER(*Sub.Cert)}; }
};

TestChain MakeChain(const std::string& root_name, const std::string& org, const std::string& sub_name = "Sub CA") {
  const auto& clock = base::RealClock::Get();
  TestChain c;
  c.Root = localca::NewRoot(clock, {.Name = root_name, .Organization = org, .Years = 2, .KeyType = "ec256"}).value();
  auto root_key = localca::ParseKey(c.Root.KeyPEM.View()).value();
  c.Sub = localca::NewIntermediate(clock, *c.Root.Cert, *root_key,
                                   {.Name = sub_name, .Purpose = "tls", .Years = 1, .KeyType = "ec256"})
              .value();
  auto sub_key = localca::ParseKey(c.Sub.KeyPEM.View()).value();
  c.Leaf = localca::IssueLeaf(clock, *c.Sub.Cert, *sub_key, *c.Root.Cert,
                              {.CAPurpose = "tls", .Names = {"localhost"}, .Purpose = "tls-server", .Days = 30,
                               .KeyType = "ec256"})
               .value();
  return c;
}

// A system store holding exactly these roots.
SystemRoots StoreOf(std::vector<const X509*> roots) {
  auto store = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
  for (const X509* r : roots) X509_STORE_add_cert(store.get(), ossl::Mut(*r));
  return [store] { return store.get(); };
}

class PeerVerifierTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::HaveProgram("openssl")) return;
    dir_ = new base::TempDir(base::TempDir::Make("verify-test").value());
    ca_ = new CA(LoadOrCreate(dir_->Path() / "ca", base::RealClock::Get()).value());
    port_ = new ServerCert(*ca_, {"agent.example"});
    // An agent's client certificate from the same CA.
    auto csr = peers::RunTool({"openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:P-256", "-keyout", (dir_->Path() / "k.pem").string(), "-subj",
                               "/CN=agent-1"});
    client_pem_ = new std::string(ca_->SignCSR(csr.value(), "agent-1").value());
  }
  static void TearDownTestSuite() {
    delete port_;
    delete ca_;
    delete client_pem_;
    delete dir_;
  }
  void SetUp() override {
    if (ca_ == nullptr) GTEST_SKIP() << "openssl is not installed";
  }

  static std::vector<std::string> PortChain() { return port_->GetCertificate().value()->Certificate; }
  static std::vector<std::string> ClientChain() {
    auto c = localca::ParseCert(*client_pem_).value();
    return {DER(*c), DER(ca_->Cert())};
  }

  static inline base::TempDir* dir_ = nullptr;
  static inline CA* ca_ = nullptr;
  static inline ServerCert* port_ = nullptr;
  static inline std::string* client_pem_ = nullptr;
};

TEST_F(PeerVerifierTest, WaysAndRefusals) {
  TestChain pub = MakeChain("Public Root", "Public Trust");
  TestChain zscaler = MakeChain("Zscaler Root CA", "Zscaler Inc.");
  TestChain plain = MakeChain("Corp Root", "Corp");
  const std::string fp = ca_->Fingerprint();
  const std::string pub_root_fp = FingerprintDER(DER(*pub.Root.Cert));
  const std::string sub_fp = FingerprintDER(DER(*pub.Sub.Cert));
  const std::string leaf_fp = FingerprintDER(DER(*pub.Leaf.Cert));

  const struct {
    std::string name;
    PeerVerifier v;
    std::vector<std::string> raw;
    Way want = Way::None;
    std::string error_has;
    bool inspection = false;
    bool pinned = false;
  } kCases[] = {
      {.name = "agent CA, other host name",
       .v = {.CAPEM = ca_->CertPEM(), .ServerName = "other.example", .Roots = StoreOf({})},
       .raw = PortChain(), .want = WayAgentCA},
      {.name = "fingerprint of presented agent CA",
       .v = {.Fingerprint = fp, .ServerName = "other.example", .Roots = StoreOf({})}, .raw = PortChain(),
       .want = WayFingerprint},
      {.name = "fingerprint of an intermediate CA",
       .v = {.Fingerprint = sub_fp, .Roots = StoreOf({})}, .raw = pub.Raw(), .want = WayFingerprint},
      {.name = "fingerprint of the leaf does not help",
       .v = {.Fingerprint = leaf_fp, .Roots = StoreOf({})}, .raw = pub.Raw(),
       .error_has = "the server's certificate is not trusted: it was issued by \"Public Root\"", .inspection = true},
      {.name = "fingerprint of a root not presented",
       .v = {.Fingerprint = pub_root_fp, .Roots = StoreOf({})}, .raw = pub.Raw(),
       .error_has = "not trusted", .inspection = true},
      {.name = "agent client certificate refused by agent CA",
       .v = {.CAPEM = ca_->CertPEM(), .Roots = StoreOf({})}, .raw = ClientChain(),
       .error_has = "set agent.server_ca_fingerprint"},
      {.name = "agent client certificate refused by fingerprint",
       .v = {.Fingerprint = fp, .Roots = StoreOf({})}, .raw = ClientChain(),
       .error_has = "set agent.server_ca_fingerprint"},
      {.name = "system store",
       .v = {.ServerName = "localhost", .Roots = StoreOf({pub.Root.Cert.get()})}, .raw = pub.Raw(),
       .want = WaySystemStore},
      {.name = "system store checks the host name",
       .v = {.ServerName = "elsewhere.example", .Roots = StoreOf({pub.Root.Cert.get()})}, .raw = pub.Raw(),
       .error_has = "issued by \"Public Root\"", .inspection = true},
      {.name = "pinned, store-trusted, no vendor",
       .v = {.CAPEM = ca_->CertPEM(), .ServerName = "localhost", .Pinned = true,
             .Roots = StoreOf({plain.Root.Cert.get()})},
       .raw = plain.Raw(),
       .error_has = "the certificate presented for localhost was issued by \"Corp Root\", which this system's",
       .pinned = true},
      {.name = "pinned, store-trusted, Zscaler",
       .v = {.ServerName = "localhost", .Pinned = true, .Roots = StoreOf({zscaler.Root.Cert.get()})},
       .raw = zscaler.Raw(), .error_has = "TLS inspection by Zscaler detected: the connection to localhost",
       .inspection = true},
      {.name = "untrusted, Zscaler", .v = {.Roots = StoreOf({})}, .raw = zscaler.Raw(),
       .error_has = "TLS inspection by Zscaler detected: the connection to the Quorvane server is re-signed with "
                    "\"Zscaler Root CA\"",
       .inspection = true},
      {.name = "agent CA chain without CA or fingerprint", .v = {.Roots = StoreOf({})}, .raw = PortChain(),
       .error_has = "(issuer \"Quorvane Agent CA\", last certificate in its chain " + fp + "): if this is the agent "
                    "CA of your Quorvane server, set agent.server_ca_fingerprint"},
      {.name = "empty chain", .v = {}, .raw = {}, .error_has = "the server presented no certificate"},
      {.name = "garbage certificate", .v = {}, .raw = {DER(*pub.Leaf.Cert), "garbage"},
       .error_has = "parse the server's certificate: "},
      {.name = "unusable agent CA PEM falls through", .v = {.CAPEM = "junk", .Roots = StoreOf({})},
       .raw = PortChain(), .error_has = "set agent.server_ca_fingerprint"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.v.VerifyWay(c.raw);
    if (c.want != Way::None) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      EXPECT_TRUE(c.v.Verify(c.raw).has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.error_has), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Find<InspectionError>() != nullptr, c.inspection);
    EXPECT_EQ(got.error().Find<PinnedError>() != nullptr, c.pinned);
    EXPECT_FALSE(c.v.Verify(c.raw).has_value());
  }
}

TEST_F(PeerVerifierTest, LongChainIsBounded) {
  std::vector<std::string> raw = PortChain();
  while (raw.size() < 50) raw.push_back(DER(ca_->Cert()));
  PeerVerifier v{.CAPEM = ca_->CertPEM(), .Roots = StoreOf({})};
  EXPECT_EQ(v.VerifyWay(raw).value_or(Way::None), WayAgentCA);
}

TEST(StoreOfDERTest, UnreadableEntriesAreSkippedAndOnlyRootsAnchor) {
  TestChain pub = MakeChain("Public Root", "Public");
  const std::string root = DER(*pub.Root.Cert);
  const struct {
    std::string_view name;
    std::vector<std::string> certs;
    bool trusted;
  } kCases[] = {
      {.name = "root", .certs = {root}, .trusted = true},
      {.name = "unreadable entries before the root",
       .certs = {"", "not a certificate", root.substr(0, root.size() / 2), root},
       .trusted = true},
      {.name = "intermediate without its root", .certs = {DER(*pub.Sub.Cert)}, .trusted = false},
      {.name = "nothing readable", .certs = {"junk"}, .trusted = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto store = std::shared_ptr<X509_STORE>(StoreOfDER(c.certs).release(), X509_STORE_free);
    ASSERT_NE(store, nullptr);
    PeerVerifier v{.ServerName = "localhost", .Roots = [store] { return store.get(); }};
    auto way = v.VerifyWay(pub.Raw());
    EXPECT_EQ(way.has_value() && *way == WaySystemStore, c.trusted);
  }
}

TEST(NormalizeFingerprintTest, Forms) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string canon =
      "sha256:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";
  std::string spaced, hyphens;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    spaced += (i ? " " : "") + hex.substr(i, 2);
    hyphens += (i ? "-" : "") + hex.substr(i, 2);
  }
  const struct {
    std::string name, in, want;
  } kCases[] = {
      {"canonical", canon, canon},
      {"lower-case hex", hex, canon},
      {"prefix in capitals", "SHA256:" + hex, canon},
      {"surrounding blanks", "  " + canon + "\n", canon},
      {"spaces", spaced, canon},
      {"hyphens", hyphens, canon},
      {"63 digits", hex.substr(1), ""},
      {"65 digits", hex + "0", ""},
      {"not hex", hex.substr(1) + "g", ""},
      {"empty", "", ""},
      {"other prefix", "sha1:" + hex, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeFingerprint(c.in), c.want);
  }
  EXPECT_EQ(canon.size(), 102u);
}

TEST(ContainsWordTest, Boundaries) {
  const struct {
    std::string name, text, word;
    bool want;
  } kCases[] = {
      {"at start", "fortinetca", "fortinet", true},
      {"inside a word", "reset ca", "eset", false},
      {"second occurrence counts", "reset\neset, spol. s r.o.", "eset", true},
      {"after a digit", "9eset", "eset", false},
      {"after a capital (text is lower-cased first)", "Xeset", "eset", true},
      {"after punctuation", "(eset)", "eset", true},
      {"missing", "quorvane", "eset", false},
      {"overlapping retry", "aavast", "avast", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containsWord(c.text, c.word), c.want);
  }
}

TEST(DetectInspectionTest, VendorRows) {
  const struct {
    std::string name, root, org, sub;
    std::string vendor;  // empty: none found
  } kCases[] = {
      {"ESET organisation", "Inspect Root", "ESET, spol. s r.o.", "Sub", "ESET"},
      {"Reset CA is no vendor", "Reset CA", "Corp", "Sub", ""},
      {"AVG Web Shield", "AVG Web Shield Root", "Corp", "Sub", "Avast / AVG"},
      {"AVG alone", "AVG Root", "Corp", "Sub", ""},
      {"Cisco Umbrella", "Cisco Umbrella Secondary SubCA", "Corp", "Sub", "Cisco"},
      {"table order wins", "Zscaler Root", "Fortinet", "Sub", "Fortinet FortiGate"},
      {"subject of a middle certificate", "Corp Root", "Corp", "Palo Alto Decrypt", "Palo Alto Networks"},
      {"iboss", "iboss Root", "iboss", "Sub", "iboss"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestChain chain = MakeChain(c.root, c.org, c.sub);
    X509* certs[] = {chain.Leaf.Cert.get(), chain.Sub.Cert.get()};
    auto found = DetectInspection(certs);
    if (c.vendor.empty()) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Vendor, c.vendor);
    EXPECT_EQ(found->Issuer, c.root);
    EXPECT_FALSE(found->Hint.empty());
  }
  EXPECT_FALSE(DetectInspection({}).has_value());
}

}  // namespace
}  // namespace quorvane::agentca
