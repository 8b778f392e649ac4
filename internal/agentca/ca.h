#pragma once

// The agent CA: a private CA between the server and its agents. It signs
// the agents' client certificates and the agent port's certificate, and
// agents pin it by its fingerprint.

#include <openssl/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ossl/ossl.h"

namespace quorvane::agentca {

inline constexpr std::string_view kCACommonName = "Quorvane Agent CA";
inline constexpr std::string_view kCertFile = "ca-cert.pem";
inline constexpr std::string_view kKeyFile = "ca-key.pem";

class CA;
Result<CA> LoadOrCreate(const std::filesystem::path& dir, const base::Clock& clock);

// Made only by LoadOrCreate; read-only afterwards, so any number of request
// handlers and TLS handshakes may use one CA at once.
class CA {
 public:
  CA(CA&&) noexcept = default;
  CA& operator=(CA&&) noexcept = default;
  CA(const CA&) = delete;
  CA& operator=(const CA&) = delete;
  ~CA();

  // A client certificate (one "CERTIFICATE" PEM block) for the public key of
  // a PEM certificate request, with common_name as its only subject; the
  // request's own names and subject are ignored. Valid for 365 days.
  Result<std::string> SignCSR(std::string_view csr_pem, std::string_view common_name) const;

  // The certificate file's bytes exactly as read or written.
  const std::string& CertPEM() const { return cert_pem_; }
  // FingerprintDER of the CA certificate.
  std::string Fingerprint() const;
  // A store holding only the CA certificate, for verifying client
  // certificates. Owned by the CA.
  X509_STORE* Pool() const { return pool_.get(); }

  const X509& Cert() const { return *cert_; }
  const EVP_PKEY& Key() const { return *key_; }
  const base::Clock& Clock() const { return *clock_; }

 private:
  friend Result<CA> LoadOrCreate(const std::filesystem::path& dir, const base::Clock& clock);
  CA(ossl::X509Ptr cert, ossl::PKeyPtr key, std::string cert_pem, ossl::X509StorePtr pool,
     const base::Clock& clock);

  ossl::X509Ptr cert_;
  ossl::PKeyPtr key_;
  std::string cert_pem_;
  ossl::X509StorePtr pool_;
  const base::Clock* clock_;
};

// Loads the CA from "ca-cert.pem" and "ca-key.pem" in dir (created 0700
// with its parents), or creates a new CA there when neither file exists.
// One file without the other, or an unreadable file, is an error that
// leaves both files untouched.
Result<CA> LoadOrCreate(const std::filesystem::path& dir, const base::Clock& clock);

// "sha256:" and the SHA-256 of der as 32 upper-case hexadecimal pairs
// joined by ":" (102 characters).
std::string FingerprintDER(std::string_view der);

}  // namespace quorvane::agentca
