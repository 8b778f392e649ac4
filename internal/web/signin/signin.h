#pragma once

// Sign-in, sign-out and sessions, the administrator's password, first-run
// setup and the check of the second factor.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "httpd/cookie.h"
#include "httpd/handler.h"
#include "web/core/wing.h"

namespace quorvane {
namespace auth {
class LDAP;
}
namespace crypto {
class Cipher;
}
namespace web::views {
struct PasswordData;
struct SetupData;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

class throttle;
class passwordSlotPool;
struct loginAttempt;

// Its state is the directory client, the sign-in throttle and the places of
// the password check; the account itself is in the dependencies. Thread-safe.
class SignIn final : public core::Wing {
 public:
  // cipher seals the second factor's secrets (absent: the factor cannot be
  // read or set); http_addr is the main listener's address, for the links to
  // this computer; ldap is the directory client (absent: none).
  SignIn(core::Deps& deps, crypto::Cipher* cipher, std::string http_addr, std::shared_ptr<auth::LDAP> ldap);
  ~SignIn();

  void handleLoginPage(httpd::Request& r, httpd::Response& w);
  void handleSetupPage(httpd::Request& r, httpd::Response& w);
  void handleLogin(httpd::Request& r, httpd::Response& w);
  void handleSetup(httpd::Request& r, httpd::Response& w);
  void handleLogout(httpd::Request& r, httpd::Response& w);
  void handlePasswordPage(httpd::Request& r, httpd::Response& w);
  void handlePasswordChange(httpd::Request& r, httpd::Response& w);

  // First-run setup is due.
  bool setupPending() const;
  // The administrator still has the former default password.
  bool legacyDefaultPassword() const;

  // The directory client; replaced at run time, so readers keep a copy.
  std::shared_ptr<auth::LDAP> directory() const;
  void setDirectory(std::shared_ptr<auth::LDAP> client);

  // Ends the user's other sessions and, with a signed-in user in ctx and a
  // current token, replaces the current one, setting its cookie on w.
  void endOtherSessions(httpd::Response& w, const base::Context& ctx, std::string_view current_token,
                        std::string_view user);

  // The second factor of the local administrator.
  enum class confirmOutcome { Confirmed, Refused, Wait };
  using confirmThen = std::function<void(httpd::Response&, confirmOutcome)>;
  // "totp_enabled" is exactly "1"; false without a settings store or when the read fails.
  bool twoFactorEnabled(const base::Context& ctx) const;
  // The unsealed secret under key; nullopt when absent, empty or undecipherable.
  std::optional<base::Secret> secretSetting(const base::Context& ctx, std::string_view key) const;
  Result<void> storeSecretSetting(const base::Context& ctx, std::string_view key, const base::Secret& secret) const;
  // The pending secret while its set-up is at most 15 min old.
  std::optional<base::Secret> pendingTwoFactorSecret(const base::Context& ctx) const;
  void clearPendingTwoFactor(const base::Context& ctx) const;
  // True at most once per time step of a secret; the accepted step is recorded first.
  bool checkTOTP(const base::Context& ctx, std::string_view secret, std::string_view code);
  // The administrator's password and, while the factor is on, a current
  // code; then runs at once or later with a deferred response.
  void confirmAdmin(httpd::Response& w, const base::Context& ctx, std::shared_ptr<const base::Secret> password,
                    std::string code, confirmThen then);

  // The link to path on this computer, as the sign-in pages show it.
  std::string localURL(std::string_view path) const;

  // Test hooks: the password check (tests put a fake or a slow one in its
  // place), the clock of the server and the throttle, how long a sign-in
  // waits for a password-check place, how many wait now, and the
  // administrator's current hash.
  void SetPasswordCheckForTest(std::function<Result<bool>(std::string_view hash, const base::Secret& password)> check);
  void SetClockForTest(const base::Clock& clock);
  void SetPasswordCheckWaitForTest(std::chrono::nanoseconds wait);
  std::size_t PasswordChecksWaitingForTest() const;
  std::string AdminHashForTest() const;

 private:
  struct adminCheck {
    bool ok = false;
    bool busy = false;
  };
  using adminCheckThen = std::function<void(httpd::Response&, adminCheck)>;
  // Checks the administrator's name and password with a password-check
  // place held; then runs at once or, while every place is taken, later on a
  // worker with a deferred response (busy when none freed in time).
  void checkLocalAdmin(httpd::Response& w, std::string_view user, std::shared_ptr<const base::Secret> password,
                       adminCheckThen then);
  // The Login page with the request's language and the form token of its
  // cookie (a new one when it brings none).
  void renderLogin(httpd::Response& w, httpd::Request& r, int status, std::string_view key);
  // The Login page with ctx's language (its headers set already) and token in its form.
  void writeLogin(httpd::Response& w, const base::Context& ctx, int status, std::string_view key,
                  std::string_view token);
  // The sign-in form's token: the one the request's cookie holds when it has
  // the form of one, else a new one set as the cookie.
  std::string LoginToken(httpd::Request& r, httpd::Response& w);
  void loginHeldBack(httpd::Response& w, httpd::Request& r, std::string_view kind, std::string_view target,
                     base::Duration wait, bool announce);
  // Sign-in from the credential check on: steps that need no request.
  void finishLogin(httpd::Response& w, const loginAttempt& a, std::string_view role, bool ok, bool local_admin,
                   bool busy);
  httpd::Cookie sessionCookie(std::string_view token) const;
  httpd::Cookie setupTokenCookie(std::string_view token) const;
  httpd::Cookie LoginTokenCookie(std::string_view token) const;
  // 32 random bytes in hexadecimal for a form that no session covers yet
  // (the token goes in the form and in a cookie); empty, and logged, when
  // no random bytes could be had.
  std::string NewFormToken(std::string_view what) const;
  // Whether the form's "csrf_token" is not empty and equals the cookie
  // named cookie_name, compared in constant time.
  static bool ValidFormToken(httpd::Request& r, std::string_view cookie_name);
  std::string firstRunUser() const;
  std::string defaultPasswordURL() const;
  views::PasswordData passwordData(std::string_view user) const;
  views::SetupData setupData(const httpd::Request& r) const;
  std::string issueSetupToken(httpd::Response& w);
  bool validSetupToken(httpd::Request& r);
  void renderSetup(httpd::Response& w, httpd::Request& r, int status, const views::SetupData& data);
  // The same as twoFactorEnabled for the sign-in, where a failed read counts as on.
  bool twoFactorRequired(const base::Context& ctx) const;

  crypto::Cipher* cipher_ = nullptr;
  std::string httpAddr_;
  mutable std::shared_mutex ldapMu_;
  std::shared_ptr<auth::LDAP> ldap_;
  // Serialises first-run setup; taken before the account's lock, never after it.
  base::Mutex firstSetupMu_;
  // Serialises the code checks, so a code's step is accepted once.
  base::Mutex totpMu_;
  // Held across writing a changed password to the file and into the account.
  base::Mutex passwordChangeMu_;
  std::chrono::nanoseconds passwordCheckWait_ = std::chrono::seconds(5);
  std::shared_ptr<passwordSlotPool> passwordSlots_;
  std::unique_ptr<throttle> throttle_;
  // The password check; tests put a slow one in its place.
  std::function<Result<bool>(std::string_view hash, const base::Secret& password)> verifyPassword_;
};

}  // namespace quorvane::web
