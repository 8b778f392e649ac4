#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace quorvane::crypto {

// Seals secret values before they are stored. Cipher implements it;
// implementations must be safe for concurrent use.
class Sealer {
 public:
  virtual ~Sealer() = default;
  // Returns the sealed bytes of plaintext.
  virtual Result<std::string> Encrypt(std::string_view plaintext) const = 0;
  // Returns the plaintext of sealed bytes, or an error when they were changed
  // or sealed under another key; never a partial plaintext.
  virtual Result<base::Secret> Decrypt(std::string_view sealed) const = 0;
};

}  // namespace quorvane::crypto
