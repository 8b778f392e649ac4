#pragma once

// The stateless core of the local CA: certificates of its roots,
// intermediates and leaves, and the small rules about purposes, thumbprints
// and serials. Nothing here touches the database; every function may run
// concurrently with any other.

#include <openssl/types.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "ossl/ossl.h"

namespace quorvane::localca {

// The result of every certificate creation.
struct Issued {
  ossl::X509Ptr Cert;          // parsed back from its DER
  std::string CertPEM;   // one "CERTIFICATE" block
  base::Secret KeyPEM;   // the new key, one unencrypted PKCS#8 "PRIVATE KEY" block
};

// One entry of a revocation list.
struct Revoked {
  ossl::BNPtr Serial;
  base::Time At;
  int Reason = 0;  // RFC 5280 CRLReason, 0 to 5
};

// The CA purposes, in the order the CA form lists them.
inline constexpr std::array<std::string_view, 6> Purposes{"tls-server", "tls-client", "tls", "email", "codesign", "any"};

// Whether purpose is one of Purposes (exact, case-sensitive).
bool ValidCAPurpose(std::string_view purpose);
// The leaf purposes a CA of this purpose may issue, in form order; none for
// an unknown purpose.
std::vector<std::string> LeafPurposes(std::string_view ca_purpose);
// The purpose of an existing CA certificate from its extended key usages.
std::string PurposeOf(const X509& ca_cert);

// Reads the first PEM block, which must be a "CERTIFICATE"
// (err.localca.cert_unreadable otherwise); a DER error is returned as
// OpenSSL gives it.
Result<ossl::X509Ptr> ParseCert(std::string_view pem);
// What the issued register keeps of a certificate: its serial as SerialHex
// gives it, its subject's common name as ossl::SubjectCommonName gives it,
// and its validity.
struct CertFacts {
  std::string Serial;
  std::string CommonName;
  base::Time NotBefore;
  base::Time NotAfter;
};
// The facts of the first PEM block, which must be a "CERTIFICATE"
// (err.localca.cert_unreadable otherwise), read from the serial, validity
// and subject of its DER alone: a full parse also decodes the public key,
// through OpenSSL's provider decoders and their locks, which costs more than
// the rest of what a deployment result stores. Malformed DER gives "read
// certificate: malformed DER".
Result<CertFacts> ReadCertFacts(std::string_view pem);
// The same facts of a parsed certificate.
CertFacts FactsOf(const X509& cert);
// The certificate's DER as one "CERTIFICATE" PEM block.
std::string CertPEM(const X509& cert);
// SHA-1 of the DER as 40 upper-case hexadecimal digits.
std::string Thumbprint(const X509& cert);
// Lower-case hexadecimal without leading zeros or prefix ("a" for 10).
std::string SerialHex(const BIGNUM& serial);
std::string SerialHex(const ASN1_INTEGER& serial);
// The serial of the issued register for hex; nullptr when hex is no
// hexadecimal number.
ossl::BNPtr ParseSerialHex(std::string_view hex);
// Raw subject equals raw issuer and the certificate's own key verifies its
// signature (SHA-1 signatures count).
bool SelfSigned(const X509& cert);
// Key usage includes cRLSign and the subject key identifier is not empty.
bool CanSignCRL(const X509& cert);
// "/crl/<id>.crl" and "/ca/<id>.crt", the routes of the revocation-list service.
std::string CRLPath(std::string_view ca_id);
std::string CertPath(std::string_view ca_id);

struct RootRequest {
  std::string Name;
  std::string Organization;
  int Years = 0;
  std::string KeyType;
  // Permitted DNS domains of the name constraint; none gives no constraint.
  std::vector<std::string> Domains;
};

// A self-signed root CA, path length 1.
Result<Issued> NewRoot(const base::Clock& clock, const RootRequest& req);

struct IntermediateRequest {
  std::string Name;
  std::string Purpose;
  int Years = 0;
  std::string KeyType;
  // The parent's own URLs, or empty texts.
  std::string CRLURL;
  std::string IssuerURL;
};

// A purpose-bound intermediate CA below parent, path length 0, never
// outliving its parent.
Result<Issued> NewIntermediate(const base::Clock& clock, const X509& parent, const EVP_PKEY& parent_key,
                               const IntermediateRequest& req);

struct LeafRequest {
  std::string CAPurpose;
  // DNS names, IP addresses and e-mail addresses; the first is the common name.
  std::vector<std::string> Names;
  std::string Purpose;
  int Days = 0;
  std::string KeyType;
  std::string CRLURL;
  std::string IssuerURL;
  // The host-name rule each DNS name (not an address) must pass as well, as
  // the server holds every certificate's names to it; none: only the
  // leaf's own checks. Its refusal is returned; the name is signed as given.
  std::function<Result<std::string>(std::string_view name)> CheckDNSName;
};

// An end-entity certificate from ca, checked against root (its only trust
// anchor) before it is returned, so the root's name constraints hold.
Result<Issued> IssueLeaf(const base::Clock& clock, const X509& ca, const EVP_PKEY& ca_key, const X509& root,
                         const LeafRequest& req);

}  // namespace quorvane::localca
