#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace quorvane::crypto {

// Hashes a password with Argon2id (64 MiB, 2 passes, 4 lanes, 16-byte salt,
// 32-byte hash) into the 97-character PHC string
// "$argon2id$v=19$m=65536,t=2,p=4$<salt>$<hash>".
Result<std::string> HashPassword(const base::Secret& password);

// Checks a password against a PHC string. A wrong password is no error, only
// false; an error means the string is malformed or asks for more memory,
// passes or lanes than a sign-in check may spend. Strings made elsewhere with
// other Argon2id parameters (version 19) verify within those limits.
Result<bool> VerifyPassword(std::string_view encoded, const base::Secret& password);

// The most a stored hash may ask for, so that a crafted string cannot
// exhaust the machine on every sign-in.
inline constexpr std::uint32_t kMaxHashMemoryKiB = 256 * 1024;
inline constexpr std::uint32_t kMaxHashPasses = 16;
inline constexpr std::uint32_t kMaxHashLanes = 16;
inline constexpr std::size_t kMaxHashBytes = 64;
inline constexpr std::size_t kMaxSaltBytes = 64;

}  // namespace quorvane::crypto
