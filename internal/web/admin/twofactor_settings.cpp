// The settings side of the administrator's second factor: its set-up with
// the QR image, its switch-on with the first code and its switch-off, each
// re-confirmed with the password and, while the factor is on, a code.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/totp.h"
#include "base/timefmt.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/settings_repo.h"
#include "web/admin/admin.h"
#include "web/admin/settings_internal.h"
#include "web/core/account.h"
#include "web/core/http.h"
#include "web/signin/signin.h"
#include "web/signin/twofactor_reset.h"
#include "web/views/settings.h"

namespace quorvane::web {

namespace {

// Wrong codes against a pending secret before its set-up is dropped.
constexpr int kPendingFailsAllowed = 5;

void SeeOther(httpd::Response& w, std::string_view location) {
  w.Header().Set("Location", location);
  w.WriteHeader(303);
}

}  // namespace

void Admin::confirmTwoFactorChange(httpd::Response& w, httpd::Request& r, const settingsRequest& q,
                                    std::function<void(httpd::Response&)> confirmed) {
  (void)parseFormBody(r);
  auto password = std::make_shared<const base::Secret>(r.PostForm().Get("current_password"));
  std::string code(r.PostForm().Get("code"));
  signIn_.confirmAdmin(w, q.ctx, std::move(password), std::move(code),
               [this, q, confirmed = std::move(confirmed)](httpd::Response& res, SignIn::confirmOutcome outcome) {
                 switch (outcome) {
                   case SignIn::confirmOutcome::Confirmed:
                     confirmed(res);
                     return;
                   case SignIn::confirmOutcome::Wait:
                     SeeOther(res, "/settings?2fa=wait");
                     return;
                   case SignIn::confirmOutcome::Refused:
                     deps_.logger->Warn("change of the second factor refused: wrong password or code",
                                   {{"remote", q.remote}});
                     recordAuditMsg(q.ctx, "two_factor_change_failed", deps_.account->auth.LocalAdminUser,
                                    {i18n::M("msg.audit.from", q.remote)});
                     SeeOther(res, "/settings?2fa=denied");
                     return;
                 }
               });
}

void Admin::handleTwoFactorSetup(httpd::Request& r, httpd::Response& w) {
  if (deps_.settings == nullptr || cipher_ == nullptr) {
    uiError(w, r, 503, "err.internal");
    return;
  }
  settingsRequest q = settingsRequestOf(w, r);
  confirmTwoFactorChange(w, r, q, [this, q](httpd::Response& res) {
    auto secret = auth::generateTOTPSecret();
    if (!secret) {
      deps_.logger->Error("totp generate", {{"error", secret.error()}});
      writeSettingsError(res, q, 500);
      return;
    }
    base::Secret kept(std::move(*secret));
    auto qr = auth::qrDataURI(auth::totpKeyURI(auth::kTOTPIssuer, deps_.account->auth.LocalAdminUser, kept.View()));
    if (!qr) {
      deps_.logger->Error("totp qr", {{"error", qr.error()}});
      writeSettingsError(res, q, 500);
      return;
    }
    Result<void> stored = Ok();
    {
      base::MutexLock lock(totpPendingMu_);
      stored = signIn_.storeSecretSetting(q.ctx, store::kSettingTOTPPendingEnc, kept);
      if (stored) {
        stored = deps_.settings->Set(q.ctx, store::kSettingTOTPPendingAt, std::to_string(base::ToUnix(timeNow())));
      }
      totpPendingFails_ = 0;
    }
    if (!stored) {
      deps_.logger->Error("store pending totp secret", {{"error", stored.error()}});
      writeSettingsError(res, q, 500);
      return;
    }
    recordAuditMsg(q.ctx, "two_factor_setup_started", deps_.account->auth.LocalAdminUser, {i18n::M("msg.audit.from", q.remote)});
    views::SettingsData data = settingsData(q, "account");
    data.TwoFactorSetup = views::TwoFactorSetup{.Secret = std::string(kept.View()), .QRDataURI = std::move(*qr)};
    // The secret is shown in this answer only: no cache may keep it.
    res.Header().Set("Cache-Control", "no-store");
    renderSettings(res, q, data);
  });
}

void Admin::handleTwoFactorEnable(httpd::Request& r, httpd::Response& w) {
  (void)parseFormBody(r);
  auto secret = signIn_.pendingTwoFactorSecret(r.Context());
  if (!secret) {
    SeeOther(w, "/settings?2fa=expired");
    return;
  }
  if (signIn_.checkTOTP(r.Context(), secret->View(), r.PostForm().Get("code"))) {
    bool was_on = signIn_.twoFactorEnabled(r.Context());
    Result<void> stored = signIn_.storeSecretSetting(r.Context(), store::kSettingTOTPSecretEnc, *secret);
    if (stored) stored = deps_.settings->Set(r.Context(), store::kSettingTOTPEnabled, "1");
    if (!stored) {
      deps_.logger->Error("enable totp", {{"error", stored.error()}});
      uiError(w, r, 500, "err.internal");
      return;
    }
    signIn_.clearPendingTwoFactor(r.Context());
    std::vector<i18n::Msg> detail;
    if (was_on) detail.push_back(i18n::M("msg.audit.two_factor_replaced"));
    recordAuditMsg(r.Context(), "two_factor_enabled", deps_.account->auth.LocalAdminUser, detail);
    deps_.logger->Info("second factor of the local admin enabled", {{"replaced", was_on}});
    signIn_.endOtherSessions(w, r.Context(), r.Cookie(sessionCookieName()).value_or(""), deps_.account->auth.LocalAdminUser);
    SeeOther(w, "/settings?2fa=enabled");
    return;
  }
  int fails = 0;
  {
    base::MutexLock lock(totpPendingMu_);
    fails = ++totpPendingFails_;
  }
  if (fails < kPendingFailsAllowed) {
    SeeOther(w, "/settings?2fa=invalid");
    return;
  }
  signIn_.clearPendingTwoFactor(r.Context());
  recordAuditMsg(r.Context(), "two_factor_change_failed", deps_.account->auth.LocalAdminUser,
                 {i18n::M("msg.audit.two_factor_setup_dropped", r.RemoteAddr())});
  SeeOther(w, "/settings?2fa=expired");
}

void Admin::handleTwoFactorDisable(httpd::Request& r, httpd::Response& w) {
  if (deps_.settings == nullptr) {
    uiError(w, r, 503, "err.internal");
    return;
  }
  if (!signIn_.twoFactorEnabled(r.Context())) {
    signIn_.clearPendingTwoFactor(r.Context());
    SeeOther(w, "/settings?s=account");
    return;
  }
  settingsRequest q = settingsRequestOf(w, r);
  confirmTwoFactorChange(w, r, q, [this, q](httpd::Response& res) {
    if (auto reset = resetTwoFactor(q.ctx, *deps_.settings); !reset) {
      deps_.logger->Error("disable totp", {{"error", reset.error()}});
      writeSettingsError(res, q, 500);
      return;
    }
    recordAudit(q.ctx, "two_factor_disabled", deps_.account->auth.LocalAdminUser, "");
    deps_.logger->Info("second factor of the local admin disabled");
    signIn_.endOtherSessions(res, q.ctx, q.token, deps_.account->auth.LocalAdminUser);
    SeeOther(res, "/settings?2fa=disabled");
  });
}
}  // namespace quorvane::web
