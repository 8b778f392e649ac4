#pragma once

// Building blocks for X.509 certificates, shared by the local CA and the
// agent CA. Each Add* appends one extension, so calling them in profile
// order gives the profile's extension order.

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ossl/ossl.h"

namespace quorvane::localca {

// Key usage bits (RFC 5280 bit positions).
enum class KeyUsage { DigitalSignature = 0, KeyEncipherment = 2, CertSign = 5, CRLSign = 6 };
enum class ExtKeyUsage { ServerAuth, ClientAuth, EmailProtection, CodeSigning };

struct AltNames {
  std::vector<std::string> DNS;
  std::vector<std::string> Emails;
  std::vector<std::string> IPs;  // 4 or 16 raw bytes each
  bool Empty() const { return DNS.empty() && Emails.empty() && IPs.empty(); }
};

// The raw bytes of an IPv4 or IPv6 address in text form; nullopt otherwise.
std::optional<std::string> ParseIP(std::string_view text);

// A random serial of n bytes (as an unsigned number).
Result<ossl::BNPtr> RandomSerial(std::size_t bytes);

// A name of organisation attributes followed by one common name, all
// UTF8String without OpenSSL's attribute length limits.
Result<ossl::X509NamePtr> MakeName(const std::vector<std::string>& organization, std::string_view common_name);

// A version 3 certificate with serial, subject, issuer (the subject when
// issuer is null), validity and public key set.
Result<ossl::X509Ptr> NewCertificate(const BIGNUM& serial, const X509_NAME& subject, const X509_NAME* issuer,
                               base::Time not_before, base::Time not_after, const EVP_PKEY& public_key);
// The same, for a certificate signed and used here: the public key of a
// named-curve EC key is set as a legacy key object of its point, which
// skips OpenSSL's encode-and-decode round of the key. X509_get0_pubkey of
// the result is that object; parse the signed certificate's DER to hand a
// key object of the default provider on.
Result<ossl::X509Ptr> NewCertificateFast(const BIGNUM& serial, const X509_NAME& subject, const X509_NAME* issuer,
                                         base::Time not_before, base::Time not_after, const EVP_PKEY& public_key);

Result<void> AddKeyUsage(X509& cert, const std::vector<KeyUsage>& usages);  // critical
Result<void> AddExtKeyUsage(X509& cert, const std::vector<ExtKeyUsage>& usages);
Result<void> AddBasicConstraintsCA(X509& cert, long path_len);  // critical, path length stated
Result<void> AddSubjectKeyID(X509& cert, std::string_view id);
Result<void> AddAuthorityKeyID(X509& cert, std::string_view id);
Result<void> AddIssuerURL(X509& cert, std::string_view url);  // caIssuers
Result<void> AddSubjectAltNames(X509& cert, const AltNames& names);
Result<void> AddPermittedDNS(X509& cert, const std::vector<std::string>& domains);
Result<void> AddCRLURL(X509& cert, std::string_view url);

// The first 160 bits of SHA-256 over the public key bits (RFC 7093 method 1).
Result<std::string> KeyIDSHA256(const EVP_PKEY& key);
// SHA-1 over the public key bits (RFC 5280 method 1).
Result<std::string> KeyIDSHA1(const EVP_PKEY& key);
// The subject key identifier of a certificate; empty when it has none.
std::string SubjectKeyID(const X509& cert);

// Signs with the key's default digest.
Result<void> Sign(X509& cert, const EVP_PKEY& signer);
// The same, then parses the result back from DER.
Result<ossl::X509Ptr> SignAndReparse(X509& cert, const EVP_PKEY& signer);

}  // namespace quorvane::localca
