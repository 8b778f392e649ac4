#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/cipher.h"

namespace quorvane::store {
class SettingsRepo;
}

namespace quorvane::servercmd {

// Fixed forever: every start opens the value the first start sealed with it.
inline constexpr std::string_view kCheckText = "quorvane-master-key-ok";
static_assert(kCheckText.size() == 22);

// The secret cipher of this database: derives its key from the master key
// and the stored salt (made at the first start) and proves with the stored
// check value that the master key is the one that sealed the database.
Result<crypto::Cipher> initCipher(const base::Context& ctx, const store::SettingsRepo& settings,
                                  const base::Secret& masterKey);

}  // namespace quorvane::servercmd
