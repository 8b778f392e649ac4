#include "localca/keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "i18n/message.h"

namespace quorvane::localca {

Result<PKeyPtr> GenerateKey(std::string_view key_type) {
  PKeyPtr key;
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
  if (!key) return OpenSSLError("generate key");
  return key;
}

Result<base::Secret> EncodeKey(const EVP_PKEY& key) {
  OSSLPtr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(&key));
  if (!p8) return OpenSSLError("encode key");
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) return OpenSSLError("encode key");
  base::Secret der(std::string(static_cast<std::size_t>(n), '\0'));
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(der.View().data()));
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return EncodePEMSecret("PRIVATE KEY", der);
}

Result<PKeyPtr> ParseKey(std::string_view pem) {
  auto block = FirstPEMBlock(pem);
  if (!block) return i18n::E("err.localca.key_unreadable");
  const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.View().data());
  OSSLPtr<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->Bytes.Size())));
  if (!p8) return i18n::Wrap(OpenSSLError("parse PKCS#8 key"), "err.localca.key_unreadable_cause");
  PKeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return i18n::Wrap(OpenSSLError("parse PKCS#8 key"), "err.localca.key_unreadable_cause");
  if (EVP_PKEY_can_sign(key.get()) != 1) return i18n::E("err.localca.key_unreadable");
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
