#pragma once

// A revocation list built entirely through OpenSSL's objects and its
// template encoder: what BuildCRL's output is compared with, byte for byte,
// and what the benchmark times beside it.

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "localca/certs.h"

namespace quorvane::localca {

Result<std::string> BuildCRLThroughOpenSSL(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                                           std::int64_t number, base::Time this_update, base::Time next_update);

// The to-be-signed part of a DER revocation list, as its bytes stand.
std::string ToBeSigned(std::string_view crl_der);

}  // namespace quorvane::localca
