#include "acme/jose_internal.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64.h"
#include "base/json_text.h"
#include "ossl/ossl.h"

namespace quorvane::acme {
namespace {

std::string BigNumParam(const EVP_PKEY& key, const char* name, int pad_to) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(&key, name, &raw) != 1) return {};
  ossl::BNPtr bn(raw);
  int n = pad_to > 0 ? pad_to : BN_num_bytes(bn.get());
  std::string out(static_cast<std::size_t>(n), '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), n) != n) return {};
  return out;
}

void AppendMember(std::string& out, std::string_view name, std::string_view value) {
  if (out.size() > 1) out += ',';
  base::AppendJSONString(out, name);
  out += ':';
  base::AppendJSONString(out, value);
}

}  // namespace

std::string Base64URL(std::string_view data) {
  std::string s = base::EncodeBase64Raw(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

Result<std::string> DecodeBase64URL(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return Error("illegal base64url data: standard alphabet character");
  }
  return base::DecodeBase64Raw(s);
}

Result<AccountSigner> AccountSigner::New(const EVP_PKEY& key) {
  AccountSigner s;
  s.key_ = ossl::Share(key);
  std::string jwk = "{";
  if (EVP_PKEY_is_a(&key, "EC")) {
    char group[64] = {};
    if (EVP_PKEY_get_group_name(&key, group, sizeof group, nullptr) != 1) {
      return ossl::OpenSSLError("read account key curve");
    }
    std::string_view curve(group);
    std::string crv;
    if (curve == "prime256v1" || curve == "P-256") {
      s.alg_ = "ES256", crv = "P-256", s.coord_bytes_ = 32;
    } else if (curve == "secp384r1" || curve == "P-384") {
      s.alg_ = "ES384", crv = "P-384", s.coord_bytes_ = 48;
    } else {
      return Error("account key on curve " + std::string(curve) + " is not supported");
    }
    std::string x = BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_X, s.coord_bytes_);
    std::string y = BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, s.coord_bytes_);
    if (x.empty() || y.empty()) return ossl::OpenSSLError("read account public key");
    AppendMember(jwk, "crv", crv);
    AppendMember(jwk, "kty", "EC");
    AppendMember(jwk, "x", Base64URL(x));
    AppendMember(jwk, "y", Base64URL(y));
  } else if (EVP_PKEY_is_a(&key, "RSA")) {
    s.alg_ = "RS256";
    std::string n = BigNumParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    std::string e = BigNumParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (n.empty() || e.empty()) return ossl::OpenSSLError("read account public key");
    AppendMember(jwk, "e", Base64URL(e));
    AppendMember(jwk, "kty", "RSA");
    AppendMember(jwk, "n", Base64URL(n));
  } else {
    return Error("account key type is not supported");
  }
  jwk += '}';
  s.sign_init_.reset(EVP_MD_CTX_new());
  const EVP_MD* digest = s.alg_ == "ES384" ? EVP_sha384() : EVP_sha256();
  if (!s.sign_init_ || EVP_DigestSignInit(s.sign_init_.get(), nullptr, digest, nullptr, ossl::Mut(key)) != 1) {
    return ossl::OpenSSLError("prepare account key for signing");
  }
  s.jwk_ = std::move(jwk);
  s.thumbprint_ = Base64URL(ossl::SHA256(s.jwk_));
  return s;
}

Result<std::string> AccountSigner::Sign(std::string_view signing_input) const {
  ossl::OSSLPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_MD_CTX_copy_ex(md.get(), sign_init_.get()) != 1) return ossl::OpenSSLError("sign request");
  // The copy signs once: without this, finishing copies the context again.
  EVP_MD_CTX_set_flags(md.get(), EVP_MD_CTX_FLAG_FINALISE);
  const auto* in = reinterpret_cast<const unsigned char*>(signing_input.data());
  const int max_len = EVP_PKEY_get_size(key_.get());
  if (max_len <= 0) return ossl::OpenSSLError("sign request");
  std::size_t len = static_cast<std::size_t>(max_len);
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, signing_input.size()) != 1) {
    return ossl::OpenSSLError("sign request");
  }
  sig.resize(len);
  if (coord_bytes_ == 0) return sig;  // RSA signatures are already in their JOSE form

  // ECDSA signs as DER; JOSE wants r and s as fixed-size big-endian numbers.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* raw = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (raw == nullptr) return ossl::OpenSSLError("decode signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(raw, &r, &s);
  std::string out(static_cast<std::size_t>(2 * coord_bytes_), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  bool ok = BN_bn2binpad(r, o, coord_bytes_) == coord_bytes_ && BN_bn2binpad(s, o + coord_bytes_, coord_bytes_) == coord_bytes_;
  ECDSA_SIG_free(raw);
  if (!ok) return Error("encode signature: number too large");
  return out;
}

std::string AccountSigner::KeyAuthorization(std::string_view token) const {
  std::string out(token);
  out += '.';
  out += thumbprint_;
  return out;
}

Result<std::string> SignJWS(const AccountSigner& signer, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  std::string header = "{";
  AppendMember(header, "alg", signer.Alg());
  if (kid.empty()) {
    header += ",\"jwk\":";
    header += signer.JWK();
  } else {
    AppendMember(header, "kid", kid);
  }
  AppendMember(header, "nonce", nonce);
  AppendMember(header, "url", url);
  header += '}';
  std::string protected64 = Base64URL(header);
  std::string payload64 = Base64URL(payload);
  QV_ASSIGN_OR_RETURN(std::string sig, signer.Sign(protected64 + "." + payload64));
  std::string out = "{";
  AppendMember(out, "protected", protected64);
  AppendMember(out, "payload", payload64);
  AppendMember(out, "signature", Base64URL(sig));
  out += '}';
  return out;
}

Result<std::string> SignEAB(const AccountSigner& signer, std::string_view kid, std::string_view hmac_b64url,
                            std::string_view url) {
  auto key = DecodeBase64URL(hmac_b64url);
  if (!key) return Wrap("decode external account binding HMAC key", std::move(key).error());
  if (key->empty()) return Error("decode external account binding HMAC key: the key is empty");
  base::Secret mac_key(std::move(*key));
  std::string header = "{";
  AppendMember(header, "alg", "HS256");
  AppendMember(header, "kid", kid);
  AppendMember(header, "url", url);
  header += '}';
  std::string input = Base64URL(header) + "." + Base64URL(signer.JWK());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), mac_key.View().data(), static_cast<int>(mac_key.Size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len) == nullptr) {
    return ossl::OpenSSLError("sign external account binding");
  }
  std::string out = "{";
  AppendMember(out, "protected", Base64URL(header));
  AppendMember(out, "payload", Base64URL(signer.JWK()));
  AppendMember(out, "signature", Base64URL(std::string_view(reinterpret_cast<char*>(mac), mac_len)));
  out += '}';
  return out;
}

std::string DNS01Value(std::string_view key_auth) { return Base64URL(ossl::SHA256(key_auth)); }

}  // namespace quorvane::acme
