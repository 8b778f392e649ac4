#pragma once

// Certificate material shared by the targets: the full chain and PKCS#12.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::deploy {

// The certificate PEM with its issuer chain behind it: the certificate PEM
// unchanged when it already holds more than one certificate or the issuer
// PEM is empty; otherwise the two joined, with a line feed between them
// when the certificate PEM does not end in one.
std::string fullchainPEM(std::string_view certificate_pem, std::string_view issuer_pem);

// The algorithms of a PKCS#12 file.
enum class PFXEncoding {
  // PBES2 (PBKDF2 with HMAC-SHA-256, AES-256-CBC) for key and certificates,
  // HMAC-SHA-256 MAC; 2048 iterations, 16-byte salts.
  Modern,
  // Certificates with pbeWithSHAAnd40BitRC2-CBC, the key with
  // pbeWithSHAAnd3-KeyTripleDES-CBC (2048 iterations, 8-byte salts),
  // HMAC-SHA-1 MAC with one iteration: for readers that know nothing newer.
  Legacy,
};

// A PKCS#12 file of the key, the first certificate of certificate_pem, and
// as CA certificates the issuer PEM's followed by the rest of
// certificate_pem (a chain present in both lands there twice). Fails with
// the key's parse error or "err.deploy.no_key_in_pem", with
// "err.deploy.parse_cert", or with "err.deploy.no_cert_in_bundle".
// Thread-safe.
quorvane::Result<std::string> EncodePFX(std::string_view password, PFXEncoding encoding,
                                        std::string_view certificate_pem, std::string_view key_pem,
                                        std::string_view issuer_pem);

}  // namespace quorvane::deploy
