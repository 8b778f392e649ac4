#pragma once

#include <openssl/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "ossl/ossl.h"

namespace quorvane::localca {

// The key types of the local CA, in the order the forms list them.
inline constexpr std::array<std::string_view, 5> KeyTypes{"ec256", "ec384", "rsa2048", "rsa3072", "rsa4096"};

// A new signing key: P-256 for "ec256" and the empty text, P-384 for
// "ec384", RSA with exponent 65537 for "rsa2048", "rsa3072" and "rsa4096".
// Names are compared exactly; any other gives err.localca.key_type.
Result<ossl::PKeyPtr> GenerateKey(std::string_view key_type);

// DER forms of private keys: PKCS#8, SEC 1 ("EC PRIVATE KEY") and PKCS#1
// ("RSA PRIVATE KEY").
enum class KeyFormat { PKCS8, SEC1, PKCS1 };

// Parses a DER private key of exactly this form; OpenSSL's error otherwise.
Result<ossl::PKeyPtr> ParseKeyDER(const base::Secret& der, KeyFormat format);
// The DER of a key in this form (SEC 1 needs an EC key, PKCS#1 an RSA key).
Result<base::Secret> EncodeKeyDER(const EVP_PKEY& key, KeyFormat format);

// The named curve (its NID) and public point of an EC key, read from the key
// itself without OpenSSL's encoders; nothing for other keys.
struct CurvePoint {
  int CurveNID = 0;
  std::string Point;
};
std::optional<CurvePoint> NamedCurvePoint(const EVP_PKEY& key);
// Sets pub to the curve's key as it is encoded: X509_set_pubkey and its
// kin run a key through an encoder chain and back through a decoder chain.
// Fails with OpenSSL's error named what.
Result<void> SetEncodedPublicKey(X509_PUBKEY* pub, const CurvePoint& curve, std::string_view what);

// The key as PKCS#8 in one "PRIVATE KEY" PEM block.
Result<base::Secret> EncodeKey(const EVP_PKEY& key);

// Reads the first PEM block, whatever its type, as PKCS#8. A parse failure
// gives err.localca.key_unreadable_cause; no block, or a key that cannot
// sign, err.localca.key_unreadable.
Result<ossl::PKeyPtr> ParseKey(std::string_view pem);

// "ec" and the curve's bits for ECDSA keys, "rsa" and the modulus bits for
// RSA keys, the empty text for any other key.
std::string KeyTypeOf(const EVP_PKEY& public_key);

}  // namespace quorvane::localca
