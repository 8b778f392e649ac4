#pragma once

// JSON Web Signatures as ACME uses them (RFC 7515, 7517, 7638; RFC 8555
// section 6.2 and 7.3.4). Included by acme/*.cpp only.

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "ossl/ossl.h"

namespace quorvane::acme {

// Base64url without padding (RFC 7515 section 2).
std::string Base64URL(std::string_view data);
// Accepts the unpadded and the padded form; any other character fails.
Result<std::string> DecodeBase64URL(std::string_view text);

// The signing key of an account: its JWS algorithm and public JWK.
class AccountSigner {
 public:
  // ECDSA keys on P-256 or P-384 (ES256, ES384) and RSA keys (RS256). The
  // signer keeps its own reference to the key.
  static Result<AccountSigner> New(const EVP_PKEY& key);

  const std::string& Alg() const { return alg_; }
  // The public JWK with its members in lexicographic order and no white
  // space, which is also the thumbprint's input.
  const std::string& JWK() const { return jwk_; }
  // base64url(SHA-256(JWK())).
  const std::string& Thumbprint() const { return thumbprint_; }
  // The JWS signature over signing_input in its JOSE form (r || s for ECDSA).
  Result<std::string> Sign(std::string_view signing_input) const;

  // token "." thumbprint.
  std::string KeyAuthorization(std::string_view token) const;

 private:
  AccountSigner() = default;
  ossl::PKeyPtr key_;
  // Initialised for signing once; each signature works on a copy, as
  // initialising fetches the algorithms under OpenSSL's locks every time.
  ossl::OSSLPtr<EVP_MD_CTX> sign_init_;
  std::string alg_, jwk_, thumbprint_;
  int coord_bytes_ = 0;  // ECDSA: bytes of r and s each
};

// A flattened JWS (RFC 7515 section 7.2.2) in the account's key: the
// protected header carries alg, nonce, url and either the JWK (kid empty) or
// the account URL. payload is the JSON text, empty for POST-as-GET.
Result<std::string> SignJWS(const AccountSigner& signer, std::string_view kid, std::string_view nonce,
                            std::string_view url, std::string_view payload);

// The externalAccountBinding member of a newAccount request: a JWS with
// HS256 over the account's JWK, keyed by the decoded MAC key.
Result<std::string> SignEAB(const AccountSigner& signer, std::string_view kid, std::string_view hmac_b64url,
                            std::string_view url);

// The TXT value of a DNS-01 challenge: base64url(SHA-256(key authorisation)).
std::string DNS01Value(std::string_view key_auth);

}  // namespace quorvane::acme
