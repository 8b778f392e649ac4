#pragma once

// The second factor's internals that its tests reach: the clock, the code
// check and the pending set-up. Tests of the web layer only.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "web/core/core.h"
#include "web/core/password_slots.h"
#include "web/core/throttle.h"

namespace quorvane::web {

struct TwoFactorInternalsForTest {
  // The server's clock and the throttle's.
  static void Clock(Server& s, const base::Clock& clock) {
    s.deps_.clock = &clock;
    s.throttle_ = std::make_unique<throttle>(clock);
  }
  static bool CheckTOTP(Server& s, std::string_view secret, std::string_view code) {
    return s.checkTOTP(base::Context::Background(), secret, code);
  }
  static std::optional<std::string> Pending(Server& s) {
    auto secret = s.pendingTwoFactorSecret(base::Context::Background());
    if (!secret) return std::nullopt;
    return std::string(secret->View());
  }
  static bool Enabled(Server& s) { return s.twoFactorEnabled(base::Context::Background()); }
  static Result<void> StoreSecret(Server& s, std::string_view key, std::string_view secret) {
    return s.storeSecretSetting(base::Context::Background(), key, base::Secret(secret));
  }
};

}  // namespace quorvane::web
