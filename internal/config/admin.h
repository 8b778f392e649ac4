#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "config/config.h"

// The local administrator: auth.local_admin_user, the Argon2id hash in
// auth.local_admin_password_hash and auth.local_admin_must_change. An empty
// path means "config.yaml"; every write is its own read-modify-write of the
// file (see writer.h).
namespace quorvane::config {

// Makes the password hash string stored in the file (the crypto package's
// HashPassword), so this package needs no hashing of its own.
using HashFunc = std::function<Result<std::string>(const base::Secret& password)>;

// Whether nobody could sign in: no password hash, no plain password and no
// directory sign-in.
bool NeedsLocalAdmin(const Config& cfg);

// 20 characters drawn uniformly from the letters and digits that cannot be
// mistaken for each other (no l, I, O, 0 or 1), from the system's secure
// random source.
Result<base::Secret> GeneratePassword();

struct GeneratedAdmin {
  base::Secret Password;  // empty when nothing was needed; shown to the operator once, stored nowhere
  std::string Path;       // the file written
};

// When NeedsLocalAdmin holds: generates a password, hashes it with hash and
// writes user name (default "admin"), hash and must_change true under auth;
// then stores hash and flag into cfg. Writes made before a failure stay.
Result<GeneratedAdmin> EnsureLocalAdmin(std::string_view path, Config& cfg, const HashFunc& hash);

// Stores the user name and hash chosen at first-run set-up (must_change false).
Result<void> SaveInitialAdmin(std::string_view path, std::string_view user, std::string_view hash);

// Stores a new hash after a password change (must_change false).
Result<void> SaveLocalAdminHash(std::string_view path, std::string_view hash);

}  // namespace quorvane::config
