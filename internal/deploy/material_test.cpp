#include "deploy/material.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "deploy/deploy_internal.h"
#include "deploy/test_certs_testing.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::KeyOf;

const testing::TestPKI& PKI() {
  static const testing::TestPKI pki = testing::MakeTestPKI();
  return pki;
}

// A block whose body is Base64 of bytes that are no DER.
const std::string kBrokenCert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";

std::string Truncated(const std::string& pem) { return pem.substr(0, pem.size() / 2); }

std::string WithoutFinalNewline(std::string pem) {
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  return pem;
}

TEST(FullchainTest, JoinsOnlyWhatNeedsJoining) {
  const auto& p = PKI();
  const struct {
    std::string_view name;
    std::string cert, issuer, want;
  } kCases[] = {
      {.name = "leaf and issuer", .cert = p.LeafPEM, .issuer = p.IntermediatePEM, .want = p.LeafPEM + p.IntermediatePEM},
      {.name = "line feed inserted", .cert = WithoutFinalNewline(p.LeafPEM), .issuer = p.IntermediatePEM,
       .want = WithoutFinalNewline(p.LeafPEM) + "\n" + p.IntermediatePEM},
      {.name = "chain already in the certificate", .cert = p.LeafPEM + p.IntermediatePEM, .issuer = p.RootPEM,
       .want = p.LeafPEM + p.IntermediatePEM},
      {.name = "no issuer", .cert = p.LeafPEM, .issuer = "", .want = p.LeafPEM},
      {.name = "empty certificate", .cert = "", .issuer = p.IntermediatePEM, .want = p.IntermediatePEM},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fullchainPEM(c.cert, c.issuer), c.want);
  }
}

TEST(PEMTest, PrivateKeyForms) {
  const auto& p = PKI();
  const struct {
    std::string_view name;
    std::string pem;
    std::string want_key;  // catalogue key of the failure; "" for success, "plain" for a parser error
  } kCases[] = {
      {.name = "PKCS#8", .pem = p.LeafKeyPEM, .want_key = ""},
      {.name = "SEC 1", .pem = p.LeafKeySEC1PEM, .want_key = ""},
      {.name = "PKCS#1", .pem = p.RSAKeyPKCS1PEM, .want_key = ""},
      {.name = "behind text and a certificate", .pem = "junk\n" + p.LeafPEM + p.LeafKeyPEM, .want_key = ""},
      {.name = "public key only", .pem = "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n",
       .want_key = "err.deploy.no_key_in_pem"},
      {.name = "certificate in its place", .pem = p.LeafPEM, .want_key = "err.deploy.no_key_in_pem"},
      {.name = "truncated", .pem = Truncated(p.LeafKeyPEM), .want_key = "err.deploy.no_key_in_pem"},
      {.name = "garbage", .pem = "not pem at all", .want_key = "err.deploy.no_key_in_pem"},
      {.name = "empty", .pem = "", .want_key = "err.deploy.no_key_in_pem"},
      {.name = "broken DER", .pem = "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n",
       .want_key = "plain"},
      {.name = "SEC 1 label on PKCS#8 bytes",
       .pem = "-----BEGIN EC PRIVATE KEY-----\nAAECAwQF\n-----END EC PRIVATE KEY-----\n", .want_key = "plain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = parsePrivateKey(c.pem);
    if (c.want_key.empty()) {
      EXPECT_TRUE(key) << key.error().Message();
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(KeyOf(key.error()), c.want_key == "plain" ? "" : c.want_key) << key.error().Message();
    }
  }
}

TEST(PEMTest, Certificates) {
  const auto& p = PKI();
  auto two = parseCertificates(p.LeafPEM + "between\n" + p.IntermediatePEM);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto none = parseCertificates(p.LeafKeyPEM);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto broken_second = parseCertificates(p.LeafPEM + kBrokenCert);
  ASSERT_FALSE(broken_second);
  EXPECT_EQ(KeyOf(broken_second.error()), "err.deploy.parse_cert");
  EXPECT_TRUE(broken_second.error().Message().starts_with("parse certificate: ")) << broken_second.error().Message();
  auto truncated_second = parseCertificates(p.LeafPEM + Truncated(p.IntermediatePEM));
  ASSERT_TRUE(truncated_second);
  EXPECT_EQ(truncated_second->size(), 1u);
  EXPECT_EQ(countCerts(p.LeafPEM + kBrokenCert + p.LeafKeyPEM), 2);
  EXPECT_EQ(firstCertificatePEM(p.LeafKeyPEM + "x\n" + p.LeafPEM + p.IntermediatePEM), p.LeafPEM);
  EXPECT_EQ(firstCertificatePEM(p.LeafKeyPEM), "");
}

struct PFXContents {
  std::vector<int> safe_algorithms;  // NID of each encrypted safe's algorithm (or key bag's), in order
  int key_algorithm = NID_undef;
  int mac_digest = NID_undef;
  long mac_iterations = 0;
  int mac_salt_len = 0;
  std::vector<int> salt_lens;        // PBE salts of the encrypted parts
  std::vector<long> iterations;
};

void ReadPBE(const X509_ALGOR* alg, PFXContents& out) {
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  if (OBJ_obj2nid(obj) == NID_pbes2) {
    const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    PBE2PARAM* p2 = d2i_PBE2PARAM(nullptr, &q, ASN1_STRING_length(seq));
    ASSERT_NE(p2, nullptr);
    out.safe_algorithms.push_back(OBJ_obj2nid(p2->encryption->algorithm));
    const ASN1_STRING* kdf_seq = static_cast<const ASN1_STRING*>(p2->keyfunc->parameter->value.sequence);
    const unsigned char* k = ASN1_STRING_get0_data(kdf_seq);
    PBKDF2PARAM* kdf = d2i_PBKDF2PARAM(nullptr, &k, ASN1_STRING_length(kdf_seq));
    ASSERT_NE(kdf, nullptr);
    out.salt_lens.push_back(kdf->salt->value.octet_string->length);
    out.iterations.push_back(ASN1_INTEGER_get(kdf->iter));
    out.safe_algorithms.push_back(kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1);
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(p2);
  } else {
    out.safe_algorithms.push_back(OBJ_obj2nid(obj));
    const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &q, ASN1_STRING_length(seq));
    ASSERT_NE(pbe, nullptr);
    out.salt_lens.push_back(pbe->salt->length);
    out.iterations.push_back(ASN1_INTEGER_get(pbe->iter));
    PBEPARAM_free(pbe);
  }
}

// The algorithms of a PKCS#12 file, read without decrypting anything.
PFXContents Inspect(const std::string& der) {
  PFXContents out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(p12, nullptr);
  if (p12 == nullptr) return out;
  const ASN1_OCTET_STRING* salt = nullptr;
  const ASN1_INTEGER* iter = nullptr;
  const X509_ALGOR* mac_alg = nullptr;
  PKCS12_get0_mac(nullptr, &mac_alg, &salt, &iter, p12);
  const ASN1_OBJECT* md = nullptr;
  X509_ALGOR_get0(&md, nullptr, nullptr, mac_alg);
  out.mac_digest = OBJ_obj2nid(md);
  out.mac_iterations = iter ? ASN1_INTEGER_get(iter) : 1;
  out.mac_salt_len = salt ? salt->length : 0;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; i < sk_PKCS7_num(safes); i++) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      ReadPBE(safe->d.encrypted->enc_data->algorithm, out);
    } else {
      STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
      for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); j++) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        ReadPBE(alg, out);
      }
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return out;
}

TEST(EncodePFXTest, ModernAlgorithms) {
  const auto& p = PKI();
  auto der = EncodePFX("s3cret", PFXEncoding::Modern, p.LeafPEM, p.LeafKeyPEM, p.IntermediatePEM);
  ASSERT_TRUE(der) << der.error().Message();
  PFXContents c = Inspect(*der);
  EXPECT_EQ(c.mac_digest, NID_sha256);
  EXPECT_EQ(c.mac_iterations, 2048);
  EXPECT_EQ(c.mac_salt_len, 16);
  // certificates, then the key: each AES-256-CBC with HMAC-SHA-256 as PRF
  EXPECT_EQ(c.safe_algorithms,
            (std::vector<int>{NID_aes_256_cbc, NID_hmacWithSHA256, NID_aes_256_cbc, NID_hmacWithSHA256}));
  EXPECT_EQ(c.salt_lens, (std::vector<int>{16, 16}));
  EXPECT_EQ(c.iterations, (std::vector<long>{2048, 2048}));
}

TEST(EncodePFXTest, LegacyAlgorithms) {
  const auto& p = PKI();
  auto der = EncodePFX("s3cret", PFXEncoding::Legacy, p.LeafPEM, p.LeafKeyPEM, p.IntermediatePEM);
  ASSERT_TRUE(der) << der.error().Message();
  PFXContents c = Inspect(*der);
  EXPECT_EQ(c.mac_digest, NID_sha1);
  EXPECT_EQ(c.mac_iterations, 1);
  EXPECT_EQ(c.mac_salt_len, 8);
  EXPECT_EQ(c.safe_algorithms,
            (std::vector<int>{NID_pbe_WithSHA1And40BitRC2_CBC, NID_pbe_WithSHA1And3_Key_TripleDES_CBC}));
  EXPECT_EQ(c.salt_lens, (std::vector<int>{8, 8}));
  EXPECT_EQ(c.iterations, (std::vector<long>{2048, 2048}));
}

TEST(EncodePFXTest, ModernOpensWithThePasswordAndKeepsDuplicates) {
  const auto& p = PKI();
  auto der = EncodePFX("pässwort", PFXEncoding::Modern, p.LeafPEM + p.IntermediatePEM, p.LeafKeySEC1PEM,
                       p.IntermediatePEM + p.RootPEM);
  ASSERT_TRUE(der) << der.error().Message();
  const auto* q = reinterpret_cast<const unsigned char*>(der->data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &q, static_cast<long>(der->size()));
  ASSERT_NE(p12, nullptr);
  EXPECT_EQ(PKCS12_verify_mac(p12, "wrong", -1), 0);
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* cas = nullptr;
  ASSERT_EQ(PKCS12_parse(p12, "pässwort", &key, &leaf, &cas), 1);
  EXPECT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(leaf, key), 1);
  // intermediate and root from the issuer PEM, then the intermediate again
  EXPECT_EQ(sk_X509_num(cas), 3);
  EVP_PKEY_free(key);
  X509_free(leaf);
  sk_X509_pop_free(cas, X509_free);
  PKCS12_free(p12);
}

TEST(EncodePFXTest, RefusesBadMaterial) {
  const auto& p = PKI();
  const struct {
    std::string_view name;
    std::string cert, key, issuer, want;
  } kCases[] = {
      {.name = "public key as key", .cert = p.LeafPEM,
       .key = "-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n", .issuer = "",
       .want = "err.deploy.no_key_in_pem"},
      {.name = "truncated key", .cert = p.LeafPEM, .key = Truncated(p.LeafKeyPEM), .issuer = "",
       .want = "err.deploy.no_key_in_pem"},
      {.name = "no certificate", .cert = "garbage", .key = p.LeafKeyPEM, .issuer = "",
       .want = "err.deploy.no_cert_in_bundle"},
      {.name = "truncated certificate", .cert = Truncated(p.LeafPEM), .key = p.LeafKeyPEM, .issuer = "",
       .want = "err.deploy.no_cert_in_bundle"},
      {.name = "broken second certificate", .cert = p.LeafPEM + kBrokenCert, .key = p.LeafKeyPEM, .issuer = "",
       .want = "err.deploy.parse_cert"},
      {.name = "broken issuer", .cert = p.LeafPEM, .key = p.LeafKeyPEM, .issuer = kBrokenCert,
       .want = "err.deploy.parse_cert"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto der = EncodePFX("", PFXEncoding::Modern, c.cert, c.key, c.issuer);
    ASSERT_FALSE(der);
    EXPECT_EQ(KeyOf(der.error()), c.want);
  }
}

}  // namespace
}  // namespace quorvane::deploy
