#include "localca/keys.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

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

}  // namespace

Result<ossl::PKeyPtr> GenerateKey(std::string_view key_type) {
  ossl::PKeyPtr key;
  if (key_type.empty() || key_type == "ec256") {
    key.reset(EVP_EC_gen("P-256"));
  } else if (key_type == "ec384") {
    key.reset(EVP_EC_gen("P-384"));
  } else if (key_type == "rsa2048") {
    key.reset(EVP_RSA_gen(2048));
  } else if (key_type == "rsa3072") {
    key.reset(EVP_RSA_gen(3072));
  } else if (key_type == "rsa4096") {
    key.reset(EVP_RSA_gen(4096));
  } else {
    return i18n::E("err.localca.key_type", key_type);
  }
  if (!key) return ossl::OpenSSLError("generate key");
  return key;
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
