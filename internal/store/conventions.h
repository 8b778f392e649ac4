#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/db.h"
#include "store/sealer.h"

namespace quorvane::store {

// A new record identifier: 16 bytes of the secure random source as 32
// lower-case hexadecimal characters. A failing random source ends the
// process ("generate id: ..."): no identifier is ever made another way.
std::string NewID();

// The prefix of a sealed TEXT value; a value without it is legacy plaintext.
inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// How many values SealLegacySecrets sealed, also when it stopped at an error.
struct SealResult {
  std::int64_t Count = 0;
  Result<void> Status;
};

// Seals the plaintext values that older versions left in the sealed TEXT
// columns (deployment task configurations, then the certificates' EAB keys).
// Values already sealed or empty are left alone, so a second run seals
// nothing. Without a sealer it fails with "value is encrypted but no master
// key is available".
SealResult SealLegacySecrets(const base::Context& ctx, DB& db, const Sealer* sealer);

}  // namespace quorvane::store
