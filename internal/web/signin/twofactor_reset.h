#pragma once

// The reset of the administrator's second factor: by the settings of the
// factor, and by the server program's reset command (through web/server.h).

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::store {
class SettingsRepo;
class AuditRepo;
}  // namespace quorvane::store

namespace quorvane::web {

// Writes "totp_enabled" "0" and empties the active and pending secrets and
// the pending start, in this order; stops at the first error.
Result<void> resetTwoFactor(const base::Context& ctx, store::SettingsRepo& settings);

// What the command-line reset of the second factor found and did.
struct TwoFactorReset {
  bool WasOn = false;  // "totp_enabled" was "1" before
  std::optional<Error> Err;
};

// Switches the second factor off from any state (the lost authenticator):
// writes "totp_enabled" "0" and empties the secrets and any pending set-up.
// When it was on and audit is given, records "two_factor_disabled" for
// target as "system".
TwoFactorReset ResetTwoFactor(const base::Context& ctx, store::SettingsRepo& settings, store::AuditRepo* audit,
                              std::string_view target);

}  // namespace quorvane::web
