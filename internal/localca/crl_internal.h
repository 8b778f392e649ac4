#pragma once

// The parts of a revocation list's DER that the issuer keeps between
// signings: each entry encoded once, and the list signed over them.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "localca/certs.h"

namespace quorvane::localca::crl {

// Appends one revokedCertificates entry: serial, date, and the reason code
// entry extension when there is a reason. scratch is reused between calls.
Result<void> AppendEntry(std::string& out, std::string& scratch, const Revoked& entry);

// Signs a list whose revokedCertificates hold revoked: the DER of its
// entries, one after the other, in their order.
Result<std::string> SignList(const X509& ca, const EVP_PKEY& key, std::string_view revoked, std::int64_t number,
                             base::Time this_update, base::Time next_update);

}  // namespace quorvane::localca::crl
