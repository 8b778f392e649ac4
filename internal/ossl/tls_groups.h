#pragma once

// The key-exchange groups every TLS context of ours offers. Set explicitly:
// the machine's OpenSSL configuration may put P-384 first, which OpenSSL 3.0
// computes in generic code at about a millisecond of CPU per handshake, and
// what our connections cost must not depend on a file the operator may never
// have looked at.

#include <openssl/types.h>

#include "base/error.h"

namespace quorvane::ossl {

// X25519 first (fast everywhere), then the two curves every CA and browser
// speaks.
inline constexpr char kKeyExchangeGroups[] = "X25519:P-256:P-384";

// Probes read whatever a peer presents, so after the usual groups they also
// offer the rarer ones a peer may insist on.
inline constexpr char kProbeKeyExchangeGroups[] = "X25519:P-256:P-384:P-521:X448:ffdhe2048:ffdhe3072:ffdhe4096";

// Sets groups (a colon-separated list of OpenSSL group names) on ctx.
Result<void> PinKeyExchangeGroups(SSL_CTX* ctx, const char* groups = kKeyExchangeGroups);

}  // namespace quorvane::ossl
