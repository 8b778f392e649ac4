#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "crypto/sealer.h"

namespace quorvane::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// AES-256-GCM over secrets at rest. The sealed form is the 12-byte nonce,
// the ciphertext and the 16-byte tag, with no associated data. Read-only
// after construction and safe for any number of concurrent callers.
class Cipher final : public Sealer {
 public:
  Cipher(Cipher&& other) noexcept;
  Cipher& operator=(Cipher&& other) noexcept;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() override;

  // Seals plaintext under a fresh random nonce: 28 bytes longer than plaintext.
  Result<std::string> Encrypt(std::string_view plaintext) const override;
  // Opens a sealed value; fails with "ciphertext too short" below 12 bytes and
  // with "decrypt: ..." when the value was changed or sealed under another key.
  Result<base::Secret> Decrypt(std::string_view sealed) const override;

 private:
  friend Result<Cipher> NewCipher(const base::Secret& key);
  Cipher(EVP_CIPHER* aead, base::Secret key);

  EVP_CIPHER* aead_ = nullptr;
  base::Secret key_;
};

// Builds the cipher over a 32-byte key; any other length fails with
// "key must be 32 bytes, got N".
Result<Cipher> NewCipher(const base::Secret& key);

// 16 random bytes, the salt of the master-key derivation.
Result<std::string> GenerateSalt();

// Derives the cipher's 32-byte key from the master key text and the stored
// salt: Argon2id with 1 pass, 64 MiB and 4 lanes. Uses 64 MiB while it runs.
Result<base::Secret> DeriveKey(const base::Secret& master_key, std::string_view salt);

}  // namespace quorvane::crypto
