#pragma once

// Certificates of any shape for the tests of the probe and the trust store.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvane::deploy::testing {

struct MadeCert {
  std::string PEM;
  std::string DER;
  std::string KeyPEM;  // PKCS#8
  std::string Thumbprint;  // upper-case SHA-1 of DER
  std::shared_ptr<EVP_PKEY> Key;
};

struct CertSpec {
  std::string CN;               // empty: no common name
  std::string O = "Quorvane Test";
  bool CA = false;              // basic constraints CA:TRUE
  const MadeCert* Issuer = nullptr;  // nullptr: self-signed
  bool SHA1 = false;            // signature digest SHA-1 instead of SHA-256
  bool BadSignature = false;    // one signature byte flipped
  bool SameIssuerName = false;  // with an Issuer: the subject repeats the issuer's name
  long NotBeforeDays = -1;
  long NotAfterDays = 30;
  std::vector<std::string> DNS;  // subject alternative names; none when empty
  bool RSA = false;              // an RSA 2048 key instead of P-256
};

// Aborts the test binary on an OpenSSL failure.
MadeCert MakeCert(const CertSpec& spec);

}  // namespace quorvane::deploy::testing
