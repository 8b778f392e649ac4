#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <latch>
#include <thread>
#include <vector>

#include "acme/acme.h"
#include "acme/obtain_internal.h"
#include "localca/keys.h"
#include "localca/x509_build.h"

namespace quorvane::acme {
namespace {

TEST(KeyTypeTest, ParseKeyTypeNormalises) {
  const struct {
    std::string_view name, input, want;
    bool ok;
  } kCases[] = {
      {.name = "capitals and blanks", .input = "  RSA2048 ", .want = "rsa2048", .ok = true},
      {.name = "empty", .input = "", .want = "ec256", .ok = true},
      {.name = "blank", .input = " \t", .want = "ec256", .ok = true},
      {.name = "ec384", .input = "ec384", .want = "ec384", .ok = true},
      {.name = "local CA only", .input = "RSA3072", .want = "rsa3072", .ok = false},
      {.name = "unknown", .input = " Ed25519 ", .want = "ed25519", .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseKeyType(c.input);
    EXPECT_EQ(got.KeyType, c.want);
    EXPECT_EQ(got.OK, c.ok);
  }
}

TEST(KeyTypeTest, ClientKeyTypeFallsBackToP256) {
  const struct {
    std::string_view input, want;
  } kCases[] = {{"ec384", "ec384"}, {"rsa2048", "rsa2048"}, {"rsa4096", "rsa4096"}, {"ec256", "ec256"},
                {"", "ec256"},      {"EC384", "ec256"},     {"rsa3072", "ec256"},  {"x", "ec256"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(keyType(c.input), c.want);
  }
}

TEST(DirectoryTest, DiscontinuedAndStaging) {
  const struct {
    std::string_view url, discontinued;
    bool staging;
  } kCases[] = {
      {kBuypassProduction, "Buypass", false},
      {kBuypassTest, "Buypass", true},
      {kLetsEncryptStaging, "", true},
      {kLetsEncryptProduction, "", false},
      {"", "", false},
      {"https://api.buypass.com/acme/directory/", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Discontinued(c.url), c.discontinued);
    EXPECT_EQ(IsStaging(c.url), c.staging);
  }
}

TEST(AccountKeyTest, NewKeyIsP256AndRoundTripsThroughSEC1) {
  auto fresh = accountKey(base::Secret());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(fresh->Stored);
  EXPECT_EQ(localca::KeyTypeOf(*fresh->Material->Key), "ec256");
  const base::Secret& pem = fresh->Material->PEM;
  EXPECT_TRUE(pem.View().starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << pem.View();
  EXPECT_EQ(marshalAccountKey(*fresh->Material->Key)->View(), pem.View());

  auto stored = accountKey(pem);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(stored->Stored);
  EXPECT_TRUE(ossl::SamePublicKey(*stored->Material->Key, *fresh->Material->Key));
  EXPECT_EQ(stored->Material->Signer->Thumbprint(), fresh->Material->Signer->Thumbprint());
  // The same text again is the same material, parsed once.
  auto again = accountKey(base::Secret(std::string(pem.View())));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Material.get(), stored->Material.get());

  // The block type is not checked, only the bytes.
  std::string relabelled(pem.View());
  for (auto at = relabelled.find("EC PRIVATE KEY"); at != std::string::npos; at = relabelled.find("EC PRIVATE KEY")) {
    relabelled.replace(at, 3, "");
  }
  EXPECT_TRUE(accountKey(base::Secret(relabelled)));
}

// Orders that start together with a key not parsed yet share one parse.
TEST(AccountKeyTest, OrdersStartingTogetherShareOneMaterial) {
  auto fresh = accountKey(base::Secret());
  ASSERT_TRUE(fresh);
  const std::string pem(fresh->Material->PEM.View());
  constexpr int kOrders = 8;
  std::vector<std::shared_ptr<const accountMaterial>> got(kOrders);
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOrders; i++) {
    threads.emplace_back([&, i] {
      go.wait();
      if (auto r = accountKey(base::Secret(pem)); r && r->Stored) got[i] = r->Material;
    });
  }
  go.count_down();
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& m : got) EXPECT_EQ(m.get(), got[0].get());
}

TEST(AccountKeyTest, UnreadableStoredKeyFails) {
  const struct {
    std::string_view name, pem, want;
  } kCases[] = {
      {.name = "no block", .pem = "garbage", .want = "parse account key: no PEM block found"},
      {.name = "not SEC 1", .pem = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
       .want = "parse account key: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = accountKey(base::Secret(c.pem));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
}

TEST(CSRTest, NamesTheDomainsAndFitsTheCommonName) {
  for (std::string_view key_type : {"ec256", "ec384", "rsa2048"}) {
    SCOPED_TRACE(key_type);
    auto key = localca::GenerateKey(key_type);
    ASSERT_TRUE(key);
    std::string long_name(70, 'a');
    long_name += ".example.test";
    const struct {
      std::string_view name;
      std::vector<std::string> domains;
      std::string want_cn;
    } kCases[] = {
        {.name = "two names", .domains = {"a.example.test", "*.a.example.test"}, .want_cn = "a.example.test"},
        {.name = "first too long for a CN", .domains = {long_name, "b.example.test"}, .want_cn = ""},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      auto der = MakeCSR(**key, c.domains);
      ASSERT_TRUE(der) << der.error().Message();
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
      ASSERT_TRUE(req);
      EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
      ASSERT_NE(X509_REQ_get0_pubkey(req.get()), nullptr);
      EXPECT_TRUE(ossl::SamePublicKey(*X509_REQ_get0_pubkey(req.get()), **key)) << "the CSR carries the order's key";
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
      EXPECT_EQ(std::string(cn), c.want_cn);
      STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
      std::vector<std::string> names;
      for (int i = 0; i < sk_X509_EXTENSION_num(exts); i++) {
        auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, i)));
        for (int k = 0; gens != nullptr && k < sk_GENERAL_NAME_num(gens); k++) {
          const GENERAL_NAME* gn = sk_GENERAL_NAME_value(gens, k);
          names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)));
        }
        GENERAL_NAMES_free(gens);
      }
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
      EXPECT_EQ(names, c.domains);
    }
  }
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = std::move(*localca::GenerateKey("ec256"));
    other_ = std::move(*localca::GenerateKey("ec256"));
    leaf_ = Cert("leaf.example.test", *key_);
    issuer_ = Cert("Issuer", *other_);
  }
  // A certificate for key, signed by other_; with compressed, its key info
  // holds the EC point in compressed form, as a CA may re-encode it.
  std::string Cert(const std::string& cn, const EVP_PKEY& key, bool compressed = false) {
    auto serial = localca::RandomSerial(8);
    auto name = localca::MakeName({}, cn);
    auto now = base::RealClock::Get().Now();
    auto cert = localca::NewCertificate(**serial, **name, nullptr, now, now + std::chrono::hours(1), key);
    if (compressed) {
      auto curve = localca::NamedCurvePoint(key);
      const std::string& p = curve->Point;  // 04 || X || Y
      curve->Point = std::string(1, static_cast<char>(0x02 | (p.back() & 1))) + p.substr(1, (p.size() - 1) / 2);
      EXPECT_TRUE(localca::SetEncodedPublicKey(X509_get_X509_PUBKEY(cert->get()), *curve, "compress point"));
    }
    auto signed_cert = localca::SignAndReparse(**cert, *other_);
    return ossl::EncodePEM("CERTIFICATE", ossl::CertDER(**signed_cert));
  }
  std::string DER(const std::string& pem) { return std::string(ossl::FirstPEMBlock(pem)->Bytes.View()); }
  ossl::PKeyPtr key_, other_;
  std::string leaf_, issuer_;
};

TEST_F(ChainTest, SplitsLeafAndIssuers) {
  auto split = SplitCertificateChain(leaf_ + "\n" + issuer_, *key_);
  ASSERT_TRUE(split) << split.error().Message();
  EXPECT_EQ(split->CertificatePEM, leaf_ + issuer_);
  EXPECT_EQ(split->IssuerPEM, issuer_);
}

// The leaf's key is matched by its encoding where our CSR's encoding comes
// back, and by the parsed key otherwise: neither way may refuse the key.
TEST_F(ChainTest, FindsTheKeyInEveryEncodingOfTheLeaf) {
  const struct {
    std::string_view name, key_type;
    bool compressed;
  } kCases[] = {
      {.name = "P-256 as requested", .key_type = "ec256", .compressed = false},
      {.name = "P-384 as requested", .key_type = "ec384", .compressed = false},
      {.name = "P-256 compressed", .key_type = "ec256", .compressed = true},
      {.name = "RSA", .key_type = "rsa2048", .compressed = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = localca::GenerateKey(c.key_type);
    ASSERT_TRUE(key);
    const std::string leaf = Cert("leaf.example.test", **key, c.compressed);
    // The key info read without a parse is the one OpenSSL parses.
    const std::string leaf_der = DER(leaf);
    auto parsed = ossl::ParseCertDER(leaf_der);
    ASSERT_TRUE(parsed);
    unsigned char* want = nullptr;
    int want_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(parsed->get()), &want);
    ASSERT_GT(want_len, 0);
    auto info = ossl::CertPublicKeyInfoDER(leaf_der);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(*info, std::string_view(reinterpret_cast<char*>(want), static_cast<std::size_t>(want_len)));
    OPENSSL_free(want);
    if (c.compressed) {
      EXPECT_EQ(info->size(), 59u) << "a 33-byte point";
    }

    auto split = SplitCertificateChain(leaf + issuer_, **key);
    ASSERT_TRUE(split) << split.error().Message();
    EXPECT_EQ(split->CertificatePEM, leaf + issuer_);
    auto foreign = SplitCertificateChain(leaf + issuer_, *other_);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().Message(), "the first certificate of the chain is not for the requested key");
  }
}

TEST_F(ChainTest, RefusesWhatIsNoChainForTheKey) {
  std::string many;
  for (int i = 0; i < 11; i++) many += issuer_;
  const struct {
    std::string_view name;
    std::string pem;
    std::string_view want;
  } kCases[] = {
      {.name = "empty", .pem = "", .want = "the CA sent no certificate"},
      {.name = "html", .pem = "<html>error</html>", .want = "the CA sent no certificate"},
      {.name = "issuer first", .pem = issuer_ + leaf_, .want = "the first certificate of the chain is not for the requested key"},
      {.name = "a key inside", .pem = leaf_ + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       .want = "the chain holds a \"PRIVATE KEY\" block"},
      {.name = "too many", .pem = leaf_ + many, .want = "the CA sent 12 PEM blocks; at most 10 are accepted"},
      {.name = "not DER", .pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       .want = "certificate 1 of the chain: "},
      {.name = "a CSR as the leaf", .pem = ossl::EncodePEM("CERTIFICATE", *MakeCSR(*key_, {"leaf.example.test"})) + issuer_,
       .want = "certificate 1 of the chain: parse certificate: no DER certificate"},
      {.name = "cut short", .pem = leaf_ + ossl::EncodePEM("CERTIFICATE", DER(issuer_).substr(0, 200)),
       .want = "certificate 2 of the chain: parse certificate: no DER certificate"},
      {.name = "bytes after it", .pem = leaf_ + ossl::EncodePEM("CERTIFICATE", DER(issuer_) + std::string(2, '\0')),
       .want = "certificate 2 of the chain: parse certificate: trailing data after the certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto split = SplitCertificateChain(c.pem, *key_);
    ASSERT_FALSE(split);
    EXPECT_TRUE(split.error().Message().starts_with(c.want)) << split.error().Message();
  }
}

}  // namespace
}  // namespace quorvane::acme
