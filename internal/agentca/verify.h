#pragma once

// The agent's side of the agent CA: which certificate of its server an
// agent accepts, and which interception product re-signed a connection it
// refuses.

#include <openssl/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ossl/ossl.h"

namespace quorvane::agentca {

// How a presented chain was verified.
enum class Way : int { None = 0, AgentCA = 1, Fingerprint = 2, SystemStore = 3 };
inline constexpr Way WayAgentCA = Way::AgentCA;
inline constexpr Way WayFingerprint = Way::Fingerprint;
inline constexpr Way WaySystemStore = Way::SystemStore;

// What a recognised interception product is and how to exempt the server.
struct Inspection {
  std::string Vendor;
  std::string Issuer;  // issuer common name of the last presented certificate
  std::string Hint;
};

// A chain refused because it is re-signed; found with Error::Find.
struct InspectionError final : ErrorDetail {
  std::string Vendor;
  std::string Issuer;
  std::string Hint;
  bool Known = false;
  std::string Server;

  std::string Text() const;
  // An Error with Text() and this detail.
  Error ToError() const;
};

// A chain only the system's store trusts, refused because the server is
// pinned to its agent CA; found with Error::Find.
struct PinnedError final : ErrorDetail {
  std::string Issuer;
  std::string Server;

  std::string Text() const;
  Error ToError() const;
};

// The roots of the system's certificate store, or null when it cannot be
// read. The default reads OpenSSL's default locations once per process
// (SSL_CERT_FILE and SSL_CERT_DIR name others).
// In Windows builds the certificates of the local machine's "ROOT" and "CA"
// stores (the intermediates there only help to build chains: without a
// partial-chain check a chain must still end at a root).
using SystemRoots = std::function<X509_STORE*()>;
X509_STORE* DefaultSystemRoots();
// A new store of the system's roots and the certificates of extra_pem, for
// a client that trusts roots of its own beside them (the caller owns it).
// Null only when OpenSSL cannot make a store.
X509_STORE* SystemRootsWith(std::string_view extra_pem);

// A store of the DER certificates given; entries that do not parse are
// skipped. Null only when OpenSSL cannot make a store.
ossl::X509StorePtr StoreOfDER(std::span<const std::string> certs);

// Decides whether a chain presented by the server is accepted. Immutable;
// safe to use from any thread.
struct PeerVerifier {
  std::string CAPEM;
  std::string Fingerprint;
  std::string ServerName;
  bool Pinned = false;
  // Null: DefaultSystemRoots.
  SystemRoots Roots;

  // How the chain (DER, leaf first) verifies, or why not: exactly one of a
  // way other than None and an error. Refusals carry InspectionError or
  // PinnedError where they say so.
  Result<Way> VerifyWay(std::span<const std::string> raw) const;
  // VerifyWay's error, shaped as a peer check.
  Result<void> Verify(std::span<const std::string> raw) const;

  std::string serverLabel() const;
};

// "sha256:" and 32 upper-case hexadecimal pairs joined by ":", or "" when
// text is no fingerprint.
std::string NormalizeFingerprint(std::string_view text);

// The first vendor of the table named in the chain (leaf first).
std::optional<Inspection> DetectInspection(std::span<X509* const> chain);

// Whether word occurs in text where it does not continue a lower-case
// letter or digit.
bool containsWord(std::string_view text, std::string_view word);

}  // namespace quorvane::agentca
