#pragma once

// A release-signing hierarchy made at test time: roots, intermediates and
// signing certificates with chosen usages, validity and key types,
// revocation lists with chosen numbers, dates and entries, and signature
// bundles in any block order.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ossl/ossl.h"

namespace quorvane::updatesig::testing {

// The time the defaults below are relative to: 2026-05-28T20:26:40Z.
inline const base::Time kTestNow = base::Time{} + std::chrono::seconds(1780000000);

enum class KeyKind { Ed25519, ECDSA };

// Extension values are OpenSSL configuration texts ("critical,CA:TRUE");
// an empty one leaves the extension out.
struct CertOptions {
  std::string CommonName = "test release signer";
  KeyKind Key = KeyKind::Ed25519;
  std::string BasicConstraints;
  std::string KeyUsage = "critical,digitalSignature";
  std::string ExtKeyUsage = "codeSigning";
  std::string SerialHex;  // empty: a random positive serial
  base::Time NotBefore = kTestNow - std::chrono::hours(24 * 30);
  base::Time NotAfter = kTestNow + std::chrono::hours(24 * 365);
};

// A CA certificate as the release roots are made: CA with path length 1,
// certificate and revocation-list signing, all critical.
CertOptions CAOptions(std::string common_name = "test release root");

struct CRLOptions {
  // Decimal, any size or sign; empty: no number.
  std::string Number = "1";
  base::Time ThisUpdate = kTestNow - std::chrono::hours(1);
  std::optional<base::Time> NextUpdate = kTestNow + std::chrono::hours(24 * 7);
  std::vector<std::string> RevokedHex;  // serials of revoked certificates
};

// A key with its certificate. Move-only.
class Authority {
 public:
  // A self-signed certificate (CAOptions unless given).
  static Authority Root(const CertOptions& options = CAOptions());

  // A certificate for a new key, issued and signed by this one.
  Authority Issue(const CertOptions& options) const;
  // A revocation list issued and signed by this one, as DER.
  std::string CRL(const CRLOptions& options = {}) const;
  // The raw 64-byte Ed25519 signature of message (an ECDSA key gives DER).
  std::string Sign(std::string_view message) const;

  const std::string& DER() const { return der_; }
  std::string PEM() const;
  std::string SerialHex() const;

 private:
  Authority(ossl::PKeyPtr key, ossl::X509Ptr cert);
  ossl::PKeyPtr key_;
  ossl::X509Ptr cert_;
  std::string der_;
};

// The bundle of a manifest signed by the release signer in dir, as the
// feed-test server's build makes it (signer.key, signer.der, crl.der).
Result<std::string> SignManifestWithFiles(const std::filesystem::path& dir, std::string_view manifest);

// The three blocks in the order given as a permutation of "CLS"
// (certificate, revocation list, signature), each a PEM block.
std::string Bundle(std::string_view cert_der, std::string_view crl_der, std::string_view signature,
                   std::string_view order = "CLS");

// A root, a signer it issued and a current list of number 1: the bundle of
// any payload that verifies against the root at kTestNow.
struct Hierarchy {
  Authority Root = Authority::Root();
  Authority Signer = Root.Issue(CertOptions{});
  std::string CRL = Root.CRL();

  // The bundle of Signer's signature of name and payload, with CRL.
  std::string Sign(std::string_view name, std::string_view payload, std::string_view order = "CLS") const;
};

}  // namespace quorvane::updatesig::testing
