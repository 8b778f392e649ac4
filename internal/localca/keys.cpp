#include "localca/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "i18n/message.h"

namespace quorvane::localca {
namespace {

struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};

const char* TypeSpecificName(KeyFormat format) { return format == KeyFormat::SEC1 ? "EC" : "RSA"; }

base::Secret TakeSecret(unsigned char* bytes, std::size_t n) {
  base::Secret out(std::string(reinterpret_cast<char*>(bytes), n));
  OPENSSL_clear_free(bytes, n);
  return out;
}

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

// Key generation contexts set up once per key type and kept for reuse:
// building one looks the algorithm up in the provider store under its lock,
// which cost as much as generating an EC key. A context holds no key
// material; a taken one serves one generation on one thread. They are kept
// in one shared pool rather than per thread, as mingw-w64's emulated
// thread-local storage releases a thread's objects before their destructors
// run, so a thread_local context would be freed from released memory when
// its thread ends. The pool holds at most one context per key type and
// thread generating at once.
class keygenPool {
 public:
  static constexpr std::size_t kTypes = 5;

  PKeyCtxPtr Take(std::size_t index, const char* algorithm, const char* curve, unsigned bits) {
    {
      base::MutexLock lock(mu_);
      auto& kept = free_[index];
      if (!kept.empty()) {
        PKeyCtxPtr ctx = std::move(kept.back());
        kept.pop_back();
        return ctx;
      }
    }
    PKeyCtxPtr made(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    if (!made || EVP_PKEY_keygen_init(made.get()) <= 0) return nullptr;
    if (curve != nullptr && EVP_PKEY_CTX_set_group_name(made.get(), curve) <= 0) return nullptr;
    if (curve == nullptr && EVP_PKEY_CTX_set_rsa_keygen_bits(made.get(), static_cast<int>(bits)) <= 0) return nullptr;
    return made;
  }

  void Give(std::size_t index, PKeyCtxPtr ctx) {
    base::MutexLock lock(mu_);
    free_[index].push_back(std::move(ctx));
  }

 private:
  base::Mutex mu_;
  std::array<std::vector<PKeyCtxPtr>, kTypes> free_ QV_GUARDED_BY(mu_);
};

// Never destroyed: the contexts outlive every thread that may still generate
// while the process ends.
keygenPool& KeygenPool() {
  static keygenPool* pool = new keygenPool();
  return *pool;
}

void AppendDER(std::string& out, unsigned char tag, std::string_view content) {
  out += static_cast<char>(tag);
  std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  out += content;
}

// The PKCS #8 form of a P-256 or P-384 key, written directly: OpenSSL builds
// an encoder chain for every key it encodes, looking up every encoder of
// every provider, which cost more than generating the key. The bytes are
// those OpenSSL writes (named curve, public key, no parameters inside).
// Nothing for other keys, which take OpenSSL's way.
std::optional<base::Secret> NamedCurvePKCS8(const EVP_PKEY& key) {
  auto curve = NamedCurvePoint(key);
  if (!curve) return std::nullopt;
  std::string_view curve_oid;
  std::size_t scalar = 0;
  if (curve->CurveNID == NID_X9_62_prime256v1) {
    curve_oid = std::string_view("\x2A\x86\x48\xCE\x3D\x03\x01\x07", 8);
    scalar = 32;
  } else if (curve->CurveNID == NID_secp384r1) {
    curve_oid = std::string_view("\x2B\x81\x04\x00\x22", 5);
    scalar = 48;
  } else {
    return std::nullopt;
  }
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) return std::nullopt;
  unsigned char priv_bytes[48];
  int written = BN_bn2binpad(priv, priv_bytes, static_cast<int>(scalar));
  BN_clear_free(priv);
  if (written != static_cast<int>(scalar)) {
    OPENSSL_cleanse(priv_bytes, sizeof priv_bytes);
    return std::nullopt;
  }

  // Every buffer that held the scalar is wiped: the parts, then the whole.
  // Reserved so no buffer moves and leaves a copy behind.
  std::string ec, octets, inner, alg, body, outer;
  for (std::string* part : {&ec, &octets, &inner, &body, &outer}) part->reserve(256);
  AppendDER(ec, 0x02, std::string_view("\x01", 1));
  AppendDER(ec, 0x04, std::string_view(reinterpret_cast<const char*>(priv_bytes), scalar));
  OPENSSL_cleanse(priv_bytes, sizeof priv_bytes);
  std::string bits(1, '\0');
  bits += curve->Point;
  std::string pub;
  AppendDER(pub, 0x03, bits);
  AppendDER(ec, 0xA1, pub);
  AppendDER(inner, 0x30, ec);
  AppendDER(octets, 0x04, inner);
  AppendDER(alg, 0x06, std::string_view("\x2A\x86\x48\xCE\x3D\x02\x01", 7));
  AppendDER(alg, 0x06, curve_oid);
  AppendDER(body, 0x02, std::string_view("\x00", 1));
  AppendDER(body, 0x30, alg);
  body += octets;
  AppendDER(outer, 0x30, body);
  for (std::string* part : {&ec, &inner, &octets, &body}) OPENSSL_cleanse(part->data(), part->size());
  return base::Secret(std::move(outer));
}

}  // namespace

Result<void> SetEncodedPublicKey(X509_PUBKEY* pub, const CurvePoint& curve, std::string_view what) {
  auto* point = static_cast<unsigned char*>(OPENSSL_memdup(curve.Point.data(), curve.Point.size()));
  if (point == nullptr || X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                                                 OBJ_nid2obj(curve.CurveNID), point,
                                                 static_cast<int>(curve.Point.size())) != 1) {
    OPENSSL_free(point);
    return ossl::OpenSSLError(what);
  }
  return Ok();
}

std::optional<CurvePoint> NamedCurvePoint(const EVP_PKEY& key) {
  if (EVP_PKEY_get_base_id(&key) != EVP_PKEY_EC) return std::nullopt;
  char group[64] = {};
  std::size_t group_len = 0;
  if (EVP_PKEY_get_utf8_string_param(&key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1) {
    return std::nullopt;
  }
  int nid = OBJ_sn2nid(group);
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  if (nid == NID_undef) return std::nullopt;
  unsigned char point[1 + 2 * 66];
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(&key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) != 1) {
    return std::nullopt;
  }
  return CurvePoint{.CurveNID = nid, .Point = std::string(reinterpret_cast<const char*>(point), point_len)};
}

Result<ossl::PKeyPtr> GenerateKey(std::string_view key_type) {
  struct keyType {
    std::string_view name;
    const char* algorithm;
    const char* curve;
    unsigned bits;
  };
  static constexpr std::array<keyType, keygenPool::kTypes> kTypes{{
      {"ec256", "EC", "P-256", 0},
      {"ec384", "EC", "P-384", 0},
      {"rsa2048", "RSA", nullptr, 2048},
      {"rsa3072", "RSA", nullptr, 3072},
      {"rsa4096", "RSA", nullptr, 4096},
  }};
  const std::string_view wanted = key_type.empty() ? kTypes[0].name : key_type;
  std::size_t index = 0;
  while (index < kTypes.size() && kTypes[index].name != wanted) index++;
  if (index == kTypes.size()) return i18n::E("err.localca.key_type", key_type);
  const keyType& t = kTypes[index];
  PKeyCtxPtr ctx = KeygenPool().Take(index, t.algorithm, t.curve, t.bits);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_generate(ctx.get(), &raw) <= 0) return ossl::OpenSSLError("generate key");
  KeygenPool().Give(index, std::move(ctx));
  return ossl::PKeyPtr(raw);
}

Result<ossl::PKeyPtr> ParseKeyDER(const base::Secret& der, KeyFormat format) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.View().data());
  if (format == KeyFormat::PKCS8) {
    ossl::OSSLPtr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.Size())));
    if (!p8) return ossl::OpenSSLError("parse PKCS#8 key");
    ossl::PKeyPtr key(EVP_PKCS82PKEY(p8.get()));
    if (!key) return ossl::OpenSSLError("parse PKCS#8 key");
    return key;
  }
  const char* step = format == KeyFormat::SEC1 ? "parse EC private key" : "parse RSA private key";
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", TypeSpecificName(format), OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!ctx) return ossl::OpenSSLError(step);
  std::size_t left = der.Size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    return ossl::OpenSSLError(step);
  }
  return ossl::PKeyPtr(raw);
}

Result<base::Secret> EncodeKeyDER(const EVP_PKEY& key, KeyFormat format) {
  if (format == KeyFormat::PKCS8) {
    if (auto direct = NamedCurvePKCS8(key)) return std::move(*direct);
    ossl::OSSLPtr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(&key));
    if (!p8) return ossl::OpenSSLError("encode key");
    unsigned char* out = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
    if (n <= 0) return ossl::OpenSSLError("encode key");
    return TakeSecret(out, static_cast<std::size_t>(n));
  }
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(OSSL_ENCODER_CTX_new_for_pkey(
      &key, OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS, "DER", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return ossl::OpenSSLError("encode key");
  unsigned char* out = nullptr;
  std::size_t n = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &out, &n) != 1) return ossl::OpenSSLError("encode key");
  return TakeSecret(out, n);
}

Result<base::Secret> EncodeKey(const EVP_PKEY& key) {
  QV_ASSIGN_OR_RETURN(base::Secret der, EncodeKeyDER(key, KeyFormat::PKCS8));
  return ossl::EncodePEMSecret("PRIVATE KEY", der);
}

Result<ossl::PKeyPtr> ParseKey(std::string_view pem) {
  auto block = ossl::FirstPEMBlock(pem);
  if (!block) return i18n::E("err.localca.key_unreadable");
  auto key = ParseKeyDER(block->Bytes, KeyFormat::PKCS8);
  if (!key) return i18n::Wrap(std::move(key).error(), "err.localca.key_unreadable_cause");
  if (EVP_PKEY_can_sign(key->get()) != 1) return i18n::E("err.localca.key_unreadable");
  return key;
}

std::string KeyTypeOf(const EVP_PKEY& public_key) {
  switch (EVP_PKEY_get_base_id(&public_key)) {
    case EVP_PKEY_EC:
      return "ec" + std::to_string(EVP_PKEY_get_bits(&public_key));
    case EVP_PKEY_RSA:
      return "rsa" + std::to_string(EVP_PKEY_get_bits(&public_key));
    default:
      return "";
  }
}

}  // namespace quorvane::localca
