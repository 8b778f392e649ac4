// The local administrator's second factor: its state in the settings table,
// the code check with its replay guard, the re-confirmation every change
// needs and the command-line reset.

#include "web/signin/signin.h"

#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "auth/totp.h"
#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "store/audit_repo.h"
#include "store/settings_repo.h"
#include "web/core/account.h"
#include "web/core/http.h"
#include "web/core/throttle.h"
#include "web/signin/twofactor_reset.h"

namespace quorvane::web {

namespace {

constexpr std::size_t kMaxConfirmPasswordBytes = 1024;
constexpr std::int64_t kPendingSeconds = 15 * 60;
constexpr int kPendingFailsAllowed = 5;

// Surrounding white space trimmed and every blank inside removed.
std::string NormalizeCode(std::string_view typed) {
  std::string out;
  for (char c : base::TrimSpace(typed)) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<void> resetTwoFactor(const base::Context& ctx, store::SettingsRepo& settings) {
  const std::pair<std::string_view, std::string_view> kWrites[] = {
      {store::kSettingTOTPEnabled, "0"},
      {store::kSettingTOTPSecretEnc, ""},
      {store::kSettingTOTPPendingEnc, ""},
      {store::kSettingTOTPPendingAt, ""},
  };
  for (const auto& [key, value] : kWrites) {
    if (auto set = settings.Set(ctx, key, value); !set) return set;
  }
  return Ok();
}

TwoFactorReset ResetTwoFactor(const base::Context& ctx, store::SettingsRepo& settings, store::AuditRepo* audit,
                              std::string_view target) {
  auto enabled = settings.Get(ctx, store::kSettingTOTPEnabled);
  if (!enabled) return {.WasOn = false, .Err = Wrap("read two-factor state", std::move(enabled).error())};
  bool was_on = enabled->has_value() && **enabled == "1";
  if (auto reset = resetTwoFactor(ctx, settings); !reset) {
    return {.WasOn = was_on, .Err = Wrap("reset two-factor", std::move(reset).error())};
  }
  if (!was_on || audit == nullptr) return {.WasOn = was_on};
  i18n::Text detail({i18n::M("msg.audit.two_factor_reset_cli")});
  store::AuditEntry entry{.Actor = "system",
                          .Action = "two_factor_disabled",
                          .Target = std::string(target),
                          .Detail = detail.String(),
                          .DetailMsg = detail.Encode()};
  if (auto added = audit->Add(ctx, std::move(entry)); !added) return {.WasOn = was_on, .Err = added.error()};
  return {.WasOn = was_on};
}

bool SignIn::twoFactorEnabled(const base::Context& ctx) const {
  if (deps_.settings == nullptr) return false;
  auto value = deps_.settings->Get(ctx, store::kSettingTOTPEnabled);
  return value && value->has_value() && **value == "1";
}

bool SignIn::twoFactorRequired(const base::Context& ctx) const {
  if (deps_.settings == nullptr) return false;
  auto value = deps_.settings->Get(ctx, store::kSettingTOTPEnabled);
  // An unreadable state must not open the door: the secret's read decides.
  if (!value) return true;
  return value->has_value() && **value == "1";
}

std::optional<base::Secret> SignIn::secretSetting(const base::Context& ctx, std::string_view key) const {
  if (deps_.settings == nullptr || cipher_ == nullptr) return std::nullopt;
  auto stored = deps_.settings->Get(ctx, key);
  if (!stored || !stored->has_value() || (*stored)->empty()) return std::nullopt;
  auto sealed = base::DecodeBase64(**stored);
  if (!sealed) return std::nullopt;
  auto secret = cipher_->Decrypt(*sealed);
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

Result<void> SignIn::storeSecretSetting(const base::Context& ctx, std::string_view key,
                                        const base::Secret& secret) const {
  if (deps_.settings == nullptr || cipher_ == nullptr) return Error("no settings store or cipher");
  auto sealed = cipher_->Encrypt(secret.View());
  if (!sealed) return std::move(sealed).error();
  return deps_.settings->Set(ctx, key, base::EncodeBase64(*sealed));
}

std::optional<base::Secret> SignIn::pendingTwoFactorSecret(const base::Context& ctx) const {
  if (deps_.settings == nullptr) return std::nullopt;
  auto at = deps_.settings->Get(ctx, store::kSettingTOTPPendingAt);
  if (!at || !at->has_value()) return std::nullopt;
  auto started = ParseDecimal(**at);
  if (!started) return std::nullopt;
  std::int64_t age = base::ToUnix(timeNow()) - *started;
  if (age < 0 || age > kPendingSeconds) return std::nullopt;
  return secretSetting(ctx, store::kSettingTOTPPendingEnc);
}

void SignIn::clearPendingTwoFactor(const base::Context& ctx) const {
  if (deps_.settings == nullptr) return;
  (void)deps_.settings->Set(ctx, store::kSettingTOTPPendingEnc, "");
  (void)deps_.settings->Set(ctx, store::kSettingTOTPPendingAt, "");
}

bool SignIn::checkTOTP(const base::Context& ctx, std::string_view secret, std::string_view code) {
  std::string typed = NormalizeCode(code);
  if (typed.size() != 6 || deps_.settings == nullptr) return false;
  base::MutexLock lock(totpMu_);
  std::int64_t c = base::ToUnix(timeNow()) / auth::kTOTPPeriod;
  std::string f = auth::secretFingerprint(secret);
  auto recorded = deps_.settings->Get(ctx, store::kSettingTOTPLastStep);
  if (!recorded) {
    deps_.logger->Error("read last totp step", {{"error", recorded.error()}});
    return false;
  }
  std::int64_t last = 0;
  if (recorded->has_value()) {
    std::string_view row = **recorded;
    if (auto colon = row.find(':'); colon != std::string_view::npos && row.substr(0, colon) == f) {
      last = ParseDecimal(row.substr(colon + 1)).value_or(0);
    }
  }
  // A step recorded ahead of the clock means the clock was set back.
  if (last > c + 1) last = 0;
  for (std::int64_t s = c - 1; s <= c + 1; s++) {
    if (s <= last) continue;
    auto want = auth::totpCode(secret, s);
    if (!want || !ossl::ConstantTimeEqual(*want, typed)) continue;
    if (auto set = deps_.settings->Set(ctx, store::kSettingTOTPLastStep, f + ":" + std::to_string(s)); !set) {
      deps_.logger->Error("store last totp step", {{"error", set.error()}});
      return false;
    }
    return true;
  }
  return false;
}

void SignIn::confirmAdmin(httpd::Response& w, const base::Context& ctx, std::shared_ptr<const base::Secret> password,
                          std::string code, confirmThen then) {
  if (deps_.account->auth.LocalAdminUser.empty() || password->Size() > kMaxConfirmPasswordBytes) {
    then(w, confirmOutcome::Refused);
    return;
  }
  std::string key = "confirm:" + base::ToLowerASCII(deps_.account->auth.LocalAdminUser);
  if (auto v = throttle_->begin(key, accountPolicy); v.wait > base::Duration{0}) {
    then(w, confirmOutcome::Wait);
    return;
  }
  checkLocalAdmin(w, deps_.account->auth.LocalAdminUser, std::move(password),
                  [this, ctx, key, code = std::move(code), then = std::move(then)](httpd::Response& res,
                                                                                   adminCheck check) {
                    if (check.busy) {
                      throttle_->succeed(key, throttleSuccess::TakeBack);
                      then(res, confirmOutcome::Wait);
                      return;
                    }
                    bool ok = check.ok;
                    if (ok && twoFactorEnabled(ctx)) {
                      auto secret = secretSetting(ctx, store::kSettingTOTPSecretEnc);
                      ok = secret && checkTOTP(ctx, secret->View(), code);
                    }
                    if (!ok) {
                      then(res, confirmOutcome::Refused);
                      return;
                    }
                    throttle_->succeed(key, throttleSuccess::Forget);
                    then(res, confirmOutcome::Confirmed);
                  });
}

}  // namespace quorvane::web
