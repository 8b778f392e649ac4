#pragma once

// What every reader of PKCS#12 files needs before it opens one.

#include <openssl/types.h>

struct PKCS12_st;
typedef struct PKCS12_st PKCS12;  // NOLINT(modernize-use-using): as <openssl/pkcs12.h> declares it

namespace quorvane::ossl {

// Loads OpenSSL's default and legacy providers into the default library
// context, once: PKCS#12 files from older tools encrypt with RC2 or 3DES
// under SHA-1, which OpenSSL 3 only offers through the legacy provider.
void LoadLegacyProvider();

// Whether the file's MAC and every encrypted part it shows without a
// password ask for at most max key-derivation rounds. Read before any key
// is derived, since OpenSSL cannot interrupt a derivation.
bool PKCS12IterationsWithin(const PKCS12& p12, long max);

}  // namespace quorvane::ossl
