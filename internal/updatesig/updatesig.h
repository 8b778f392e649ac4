#pragma once

// Detached signatures of release files: a bundle of the signing certificate,
// a current revocation list of its root and an Ed25519 signature, checked
// against the release-signing roots built into the program and a floor of
// revocation-list numbers kept on disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quorvane::updatesig {

// The seven kinds of verification errors. Every error of Verify, Embedded
// and NewTrust carries exactly one; its text is the kind's, alone or ahead
// of a detail after ": ".
inline constexpr Sentinel ErrNoRoot{"no dorvik root certificate"};
inline constexpr Sentinel ErrMalformed{"malformed signature bundle"};
inline constexpr Sentinel ErrUntrustedSigner{"signing certificate does not chain to the dorvik root"};
inline constexpr Sentinel ErrRevoked{"signing certificate is revoked"};
inline constexpr Sentinel ErrBadCRL{"revocation list is not valid"};
inline constexpr Sentinel ErrOldCRL{"revocation list is older than one seen before"};
inline constexpr Sentinel ErrBadSignature{"signature does not verify"};

// The bundle's size limit and its three PEM block types.
inline constexpr std::size_t kMaxBundleBytes = 64 * 1024;
inline constexpr std::string_view kCertificateBlock = "CERTIFICATE";
inline constexpr std::string_view kCRLBlock = "X509 CRL";
inline constexpr std::string_view kSignatureBlock = "DORVIK SIGNATURE";

// Opens every signed message; the signing tool, the server and every agent
// use the same text, so it never changes within a version mark.
inline constexpr std::string_view kContextPrefix = "quorvane update signing v1";
static_assert(kContextPrefix.size() == 26, "the signed message's context prefix is 26 bytes");

// The signature name of release manifests.
inline constexpr std::string_view kManifestName = "update-manifest/quorvane";

// The bytes an Ed25519 signature covers: prefix, 0x00, name, 0x00, payload.
std::string SignedMessage(std::string_view name, std::string_view payload);

// The release-signing roots. Immutable once made; copies share the roots,
// and one trust may be used by many threads at once.
class Trust {
 public:
  // A trust without roots: Verify fails with ErrNoRoot.
  Trust() = default;

  // Checks bundle as the signature of payload under name at time now, with
  // floor the lowest revocation-list number still accepted. Returns the
  // revocation list's number. Errors carry one of the seven kinds; the form
  // is checked before the signer, the signer before the revocation list and
  // that before the signature.
  Result<std::int64_t> Verify(std::string_view bundle, std::string_view name, std::string_view payload,
                              base::Time now, std::int64_t floor) const;

  // How many roots the trust holds.
  std::size_t Size() const;

 private:
  friend Result<Trust> NewTrust(const std::vector<std::string>& ders);
  struct Roots;
  std::shared_ptr<const Roots> roots_;
};

// The trust of the DER certificates, in order: each must be a self-signed
// CA certificate with an Ed25519 key. The first one that is not fails the
// whole load (ErrNoRoot with a detail); an empty list fails with ErrNoRoot.
Result<Trust> NewTrust(const std::vector<std::string>& ders);

// The trust of the roots built into the program: every PEM block of the
// built-in text, whatever its type, in order. A build without roots fails
// with ErrNoRoot, and self-update stays off.
Result<Trust> Embedded();

// The floor stored at path: 0 for an empty path, a missing or unreadable
// file, or content that is not a non-negative decimal integer.
std::int64_t ReadFloor(const std::filesystem::path& path);

// Raises the floor at path to number (decimal and a line feed, mode 0644,
// the file replaced whole); a floor already as high stays untouched. An
// empty path does nothing. Calls in one process are serialised, so two
// verifications at once never lower the floor.
Result<void> WriteFloor(const std::filesystem::path& path, std::int64_t number);

}  // namespace quorvane::updatesig
