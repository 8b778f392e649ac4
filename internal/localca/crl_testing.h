#pragma once

// A revocation list built entirely through OpenSSL's objects and its
// template encoder: what BuildCRL's hand-written encoding is compared with,
// byte for byte before the signature, and what the benchmark times beside it.

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "localca/certs.h"

namespace quorvane::localca {

// The same list as BuildCRL (no CanSignCRL check), signed, in DER.
Result<std::string> BuildCRLThroughOpenSSL(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                                           std::int64_t number, base::Time this_update, base::Time next_update);

// The parts of a DER revocation list as their bytes stand: the to-be-signed
// list and the signature algorithm. Empty when the outer layout is broken.
struct CRLParts {
  std::string ToBeSigned;
  std::string Algorithm;
};
CRLParts SplitCRL(std::string_view crl_der);

}  // namespace quorvane::localca
