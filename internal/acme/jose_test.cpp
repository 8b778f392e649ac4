#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/jose_internal.h"
#include "localca/keys.h"

namespace quorvane::acme {
namespace {

using nlohmann::json;

json Segment(const json& jws, const char* name) {
  auto raw = DecodeBase64URL(jws[name].get<std::string>());
  EXPECT_TRUE(raw);
  return raw->empty() ? json() : json::parse(*raw);
}

TEST(Base64URLTest, AlphabetAndPadding) {
  EXPECT_EQ(Base64URL(""), "");
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  EXPECT_EQ(*DecodeBase64URL("-_8"), "\xfb\xff");
  EXPECT_EQ(*DecodeBase64URL("-_8="), "\xfb\xff");
  EXPECT_FALSE(DecodeBase64URL("+/8"));
  EXPECT_FALSE(DecodeBase64URL("a b"));
}

// RFC 7638 section 3.1: the thumbprint of a known RSA key.
TEST(AccountSignerTest, ThumbprintMatchesRFC7638) {
  auto n = DecodeBase64URL(
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3"
      "oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZH"
      "zu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEg"
      "U8awapJzKnqDKgw");
  ASSERT_TRUE(n);
  ossl::BNPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  ossl::BNPtr bn_e(BN_new());
  BN_set_word(bn_e.get(), 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  ossl::PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(pctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params), 1);
  ossl::PKeyPtr key(raw);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);

  auto signer = AccountSigner::New(*key);
  ASSERT_TRUE(signer) << signer.error().Message();
  EXPECT_EQ(signer->Alg(), "RS256");
  EXPECT_EQ(signer->Thumbprint(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_EQ(signer->KeyAuthorization("tok"), "tok.NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

// Whether sig, in its JOSE form, verifies over input as a verifier that
// knows only RFC 7518 would check it: ECDSA's r || s back to DER first.
bool VerifiesAsJOSE(const EVP_PKEY& key, const EVP_MD* md, const std::string& sig, std::string_view input) {
  std::string der = sig;
  if (EVP_PKEY_is_a(&key, "EC")) {
    ECDSA_SIG* es = ECDSA_SIG_new();
    int half = static_cast<int>(sig.size() / 2);
    const auto* b = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG_set0(es, BN_bin2bn(b, half, nullptr), BN_bin2bn(b + half, half, nullptr));
    unsigned char* raw = nullptr;
    int der_len = i2d_ECDSA_SIG(es, &raw);
    ECDSA_SIG_free(es);
    der.assign(reinterpret_cast<char*>(raw), static_cast<std::size_t>(der_len));
    OPENSSL_free(raw);
  }
  ossl::OSSLPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, ossl::Mut(key)) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

TEST(AccountSignerTest, SignaturesVerifyInJOSEForm) {
  const struct {
    std::string_view key_type, alg;
    std::size_t sig_bytes;
    const EVP_MD* (*md)();
  } kCases[] = {{"ec256", "ES256", 64, EVP_sha256}, {"ec384", "ES384", 96, EVP_sha384}, {"rsa2048", "RS256", 256, EVP_sha256}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.alg);
    auto key = localca::GenerateKey(c.key_type);
    ASSERT_TRUE(key);
    auto signer = AccountSigner::New(**key);
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->Alg(), c.alg);
    json jwk = json::parse(signer->JWK());
    EXPECT_EQ(signer->JWK().find(' '), std::string::npos);
    if (c.alg != "RS256") {
      EXPECT_EQ(jwk.size(), 4u);
      EXPECT_EQ(jwk["kty"], "EC");
      EXPECT_EQ(DecodeBase64URL(jwk["x"].get<std::string>())->size(), c.sig_bytes / 2);
      EXPECT_TRUE(signer->JWK().starts_with("{\"crv\":"));
    }

    // Every request of every order signs with the one signer, many at once:
    // no signature may be lost to, or carry over from, another.
    constexpr int kThreads = 4, kEach = 8;
    std::vector<std::vector<std::string>> sigs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          auto sig = signer->Sign("header.payload" + std::to_string(t * kEach + i));
          sigs[t].push_back(sig ? *sig : std::string());
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
      for (int i = 0; i < kEach; i++) {
        const std::string input = "header.payload" + std::to_string(t * kEach + i);
        SCOPED_TRACE(input);
        ASSERT_EQ(sigs[t][i].size(), c.sig_bytes);
        EXPECT_TRUE(VerifiesAsJOSE(**key, c.md(), sigs[t][i], input));
        EXPECT_FALSE(VerifiesAsJOSE(**key, c.md(), sigs[t][i], input + "x"));
      }
    }
  }
}

TEST(JWSTest, HeaderCarriesJWKOrKid) {
  auto key = localca::GenerateKey("ec256");
  auto signer = AccountSigner::New(**key);
  ASSERT_TRUE(signer);

  auto with_jwk = SignJWS(*signer, "", "n1", "https://ca.test/new-acct", R"({"a":1})");
  ASSERT_TRUE(with_jwk);
  json jws = json::parse(*with_jwk);
  json h = Segment(jws, "protected");
  EXPECT_EQ(h["alg"], "ES256");
  EXPECT_EQ(h["nonce"], "n1");
  EXPECT_EQ(h["url"], "https://ca.test/new-acct");
  EXPECT_EQ(h["jwk"].dump(), signer->JWK());
  EXPECT_FALSE(h.contains("kid"));
  EXPECT_EQ(Segment(jws, "payload"), json({{"a", 1}}));

  auto post_as_get = SignJWS(*signer, "https://ca.test/acct/1", "n2", "https://ca.test/order/1", "");
  ASSERT_TRUE(post_as_get);
  jws = json::parse(*post_as_get);
  h = Segment(jws, "protected");
  EXPECT_EQ(h["kid"], "https://ca.test/acct/1");
  EXPECT_FALSE(h.contains("jwk"));
  EXPECT_EQ(jws["payload"], "");
}

TEST(EABTest, BindsTheAccountKeyWithTheDecodedMACKey) {
  auto key = localca::GenerateKey("ec256");
  auto signer = AccountSigner::New(**key);
  ASSERT_TRUE(signer);
  // 32 bytes, as a CA issues them: base64url without padding.
  const std::string hmac = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXh4eHg";
  auto eab = SignEAB(*signer, "kid-1", hmac, "https://ca.test/new-acct");
  ASSERT_TRUE(eab) << eab.error().Message();
  json jws = json::parse(*eab);
  EXPECT_EQ(Segment(jws, "protected"), json({{"alg", "HS256"}, {"kid", "kid-1"}, {"url", "https://ca.test/new-acct"}}));
  EXPECT_EQ(Segment(jws, "payload").dump(), signer->JWK());
  EXPECT_EQ(DecodeBase64URL(jws["signature"].get<std::string>())->size(), 32u);
  // Padding is tolerated and changes nothing.
  auto padded = SignEAB(*signer, "kid-1", hmac + "=", "https://ca.test/new-acct");
  ASSERT_TRUE(padded);
  EXPECT_EQ(json::parse(*padded)["signature"], jws["signature"]);

  for (std::string_view bad : {"", "not base64url!", "ab+/"}) {
    SCOPED_TRACE(bad);
    auto r = SignEAB(*signer, "kid-1", bad, "https://ca.test/new-acct");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("decode external account binding HMAC key"));
  }
}

}  // namespace
}  // namespace quorvane::acme
