#pragma once

// Turns uploaded certificate files (PEM, DER, PKCS#12 in any mix and order)
// into a leaf, its key and its chain. Stores nothing; every failure is a
// localisable error of the err.import family. Any number of calls may run
// at once.

#include <openssl/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "ossl/ossl.h"

namespace quorvane::certimport {

// The largest file accepted, tested before any decoding.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;
// The most certificates one file may hold (a system's whole CA bundle fits);
// more is refused as too large.
inline constexpr std::size_t kMaxCertsPerFile = 500;
// The most key-derivation rounds a PKCS#12 file may ask for, for its MAC and
// for each encryption; common tools use 2,048 to 600,000. More is refused
// before any derivation runs, as unreadable.
inline constexpr long kMaxPKCS12Iterations = 1000000;

// One imported certificate.
struct Result {
  ossl::X509Ptr Leaf;
  std::string CertPEM;   // the leaf as one "CERTIFICATE" block
  std::string ChainPEM;  // the chain's "CERTIFICATE" blocks; empty when none
  base::Secret KeyPEM;   // one PKCS#8 "PRIVATE KEY" block; empty without key
  std::string CommonName;
  std::vector<std::string> SANs;
  base::Time NotAfter;
  std::string KeyType;  // "ec256", "rsa2048", "ed25519", ...; empty without key
  bool IsCA = false;
  std::string Issuer;  // the issuer's common name, else its whole name

  bool HasKey() const { return !KeyPEM.Empty(); }
};

// Several imported certificates at once.
struct Many {
  std::vector<Result> Results;
  std::vector<std::string> Expired;  // display names of expired leaves
};

// One certificate from all files together: the certificate that fits the
// key (without a key, one that issued no other certificate, preferring one
// that is no CA), its chain, then every other certificate of the files.
// The files may carry one private key (the same key twice counts once).
quorvane::Result<Result> Parse(const base::Clock& clock, std::span<const std::string_view> files,
                               const base::Secret& password);

// One Result per end-entity certificate that has not expired, each with the
// uploaded key that fits it; CA certificates serve only as chain material.
quorvane::Result<Many> ParseMany(const base::Clock& clock, std::span<const std::string_view> files,
                                 const base::Secret& password);

}  // namespace quorvane::certimport
