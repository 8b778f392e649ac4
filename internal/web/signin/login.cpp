// Sign-in, sign-out, sessions and the check of the administrator's password.

#include "web/signin/signin.h"

#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "auth/ldap.h"
#include "base/duration.h"
#include "base/strings.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/audit_repo.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"
#include "web/core/account.h"
#include "web/core/http.h"
#include "web/core/password_slots.h"
#include "web/core/throttle.h"
#include "web/views/signin.h"

namespace quorvane::web {

// What the sign-in carries past the credential check, which may finish
// after the request has gone (a deferred response).
struct loginAttempt {
  std::string user;    // as typed, trimmed
  std::string logged;  // logName of it
  std::string remote;  // the connection's address
  std::string addr;    // the throttle's address text
  std::string accountKey;
  std::string totp;  // the second factor's code as typed
  std::string token;  // the form's token, for the page shown again
  bool local = false;
  base::Context ctx = base::Context::Background();  // the request's, with its language
};

namespace {

constexpr std::size_t kMaxUserBytes = 256;
constexpr std::size_t kMaxPasswordBytes = 1024;
// The sign-in form's token until a session has one of its own. Limited to
// the sign-in's path and kept for the browser's session, so a sign-in page
// left open for long still works and several tabs share one token.
constexpr std::string_view kLoginCookie = "quorvane_login";
constexpr std::size_t kFormTokenChars = 64;

bool IsFormToken(std::string_view text) {
  return text.size() == kFormTokenChars && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether a browser says that the request comes from a page of another
// origin: its Origin names another host and port than the request's (or is
// "null"). Requests without Origin come from programs, not pages of a site.
bool FromAnotherSite(const httpd::Request& r) {
  std::string_view origin = r.Header().Get("Origin");
  if (origin.empty()) return false;
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || !url->has_authority()) return true;
  return !base::EqualFoldASCII(url->encoded_host_and_port(), r.Host());
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> DigestOf(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum.data());
  return sum;
}

std::string WholeSecondsPlusOne(base::Duration wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1);
}

void WriteHTML(httpd::Response& w, int status, const Result<std::string>& page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (page) w.Write(*page);
}

}  // namespace

httpd::Cookie SignIn::sessionCookie(std::string_view token) const {
  return httpd::Cookie{.Name = sessionCookieName(),
                       .Value = std::string(token),
                       .Path = "/",
                       .MaxAge = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(deps_.account->auth.SessionTTL).count()),
                       .Secure = deps_.account->auth.Secure,
                       .HttpOnly = true,
                       .SameSite = httpd::SameSiteMode::Lax};
}

std::shared_ptr<auth::LDAP> SignIn::directory() const {
  std::shared_lock lock(ldapMu_);
  return ldap_;
}

void SignIn::setDirectory(std::shared_ptr<auth::LDAP> client) {
  std::unique_lock lock(ldapMu_);
  ldap_ = std::move(client);
}

void SignIn::checkLocalAdmin(httpd::Response& w, std::string_view user, std::shared_ptr<const base::Secret> password,
                             adminCheckThen then) {
  std::string hash;
  {
    std::shared_lock lock(deps_.account->mu);
    hash = deps_.account->auth.LocalAdminHash;
  }
  if (hash.empty()) {
    then(w, {.ok = false, .busy = false});
    return;
  }
  // Digests of equal length: the time taken tells nothing of the name's length.
  auto typed = DigestOf(user);
  auto configured = DigestOf(deps_.account->auth.LocalAdminUser);
  bool name_ok = CRYPTO_memcmp(typed.data(), configured.data(), typed.size()) == 0;
  passwordSlots_->Acquire(
      w, passwordCheckWait_,
      [this, hash = std::move(hash), name_ok, password = std::move(password), then = std::move(then)](
          httpd::Response& res, std::unique_ptr<passwordSlotPool::Lease> lease) {
        if (!lease) {
          then(res, {.ok = false, .busy = true});
          return;
        }
        // Verified whatever the name, so a right name takes no other time than a wrong one.
        auto verified = verifyPassword_(hash, *password);
        lease->Release();
        if (!verified) {
          deps_.logger->Error("verify password", {{"error", verified.error()}});
          then(res, {.ok = false, .busy = false});
          return;
        }
        then(res, {.ok = name_ok && *verified, .busy = false});
      });
}

httpd::Cookie SignIn::LoginTokenCookie(std::string_view token) const {
  return httpd::Cookie{.Name = std::string(kLoginCookie),
                       .Value = std::string(token),
                       .Path = "/login",
                       .Secure = deps_.account->auth.Secure,
                       .HttpOnly = true,
                       .SameSite = httpd::SameSiteMode::Strict};
}

std::string SignIn::LoginToken(httpd::Request& r, httpd::Response& w) {
  if (auto kept = r.Cookie(kLoginCookie); kept && IsFormToken(*kept)) return std::string(*kept);
  std::string token = NewFormToken("sign-in token");
  if (!token.empty()) w.SetCookie(LoginTokenCookie(token));
  return token;
}

void SignIn::renderLogin(httpd::Response& w, httpd::Request& r, int status, std::string_view key) {
  std::string token = LoginToken(r, w);
  writeLogin(w, langContext(w, r), status, key, token);
}

void SignIn::writeLogin(httpd::Response& w, const base::Context& ctx, int status, std::string_view key,
                        std::string_view token) {
  std::string setup = setupPending() ? localURL("/setup") : "";
  auto page = html::RenderToString(ctx, views::Login(ctx, std::move(setup), std::string(key), firstRunUser(),
                                                     defaultPasswordURL(), std::string(token)));
  WriteHTML(w, status, page);
}

void SignIn::loginHeldBack(httpd::Response& w, httpd::Request& r, std::string_view kind, std::string_view target,
                           base::Duration wait, bool announce) {
  if (announce) {
    std::string text = base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(
        wait + std::chrono::milliseconds(500)));
    deps_.logger->Warn("sign-ins held back after failed attempts",
                  {{"by", kind}, {"target", target}, {"remote", r.RemoteAddr()}, {"wait", text}});
    recordAuditMsg(r.Context(), "login_throttled", target,
                   {i18n::M("msg.audit.throttled_" + std::string(kind), text, r.RemoteAddr())});
  }
  w.Header().Set("Retry-After", WholeSecondsPlusOne(wait));
  renderLogin(w, r, 429, "login.err.rate_limited");
}

void SignIn::handleLogin(httpd::Request& r, httpd::Response& w) {
  if (deps_.sessions == nullptr) {
    renderLogin(w, r, 503, "login.err.not_configured");
    return;
  }
  loginAttempt a;
  a.addr = throttleAddr(r);
  // Counted before anything is read: a malformed or refused form counts too.
  if (auto v = throttle_->begin("addr:" + a.addr, addressPolicy); v.wait > base::Duration{0}) {
    loginHeldBack(w, r, "address", a.addr, v.wait, v.announce);
    return;
  }
  if (auto parsed = r.ParseForm(); !parsed) {
    deps_.logger->Warn("login form refused", {{"remote", r.RemoteAddr()}, {"error", parsed.error()}});
    renderLogin(w, r, parsed.error().Is(httpd::ErrBodyTooLarge) || r.BodyTooLarge() ? 413 : 400,
                "login.err.invalid_form");
    return;
  }
  // A sign-in is a form like any other: a page of another site must not
  // sign this browser in to an account of its choosing.
  if (FromAnotherSite(r) || !ValidFormToken(r, kLoginCookie)) {
    deps_.logger->Warn("login form refused: no valid form token or sent from another site",
                       {{"remote", r.RemoteAddr()}, {"origin", r.Header().Get("Origin")}});
    renderLogin(w, r, 403, "login.err.invalid_form");
    return;
  }
  a.token = std::string(r.PostForm().Get("csrf_token"));
  a.user = std::string(base::TrimSpace(r.PostForm().Get("username")));
  auto password = std::make_shared<const base::Secret>(r.PostForm().Get("password"));
  if (a.user.size() > kMaxUserBytes || password->View().size() > kMaxPasswordBytes) {
    deps_.logger->Warn("login form refused: user name or password too long", {{"remote", r.RemoteAddr()}});
    renderLogin(w, r, 400, "login.err.invalid_form");
    return;
  }
  a.logged = logName(a.user);
  a.totp = std::string(r.PostForm().Get("totp"));
  a.remote = r.RemoteAddr();
  a.local = isLocalRequest(r);
  if (!a.local) {
    a.accountKey = throttle_->accountKey(a.user, a.addr);
    if (auto v = throttle_->begin(a.accountKey, accountPolicy); v.wait > base::Duration{0}) {
      loginHeldBack(w, r, "account", a.logged, v.wait, v.announce);
      return;
    }
  }
  // The language headers go with a deferred answer too.
  a.ctx = langContext(w, r);

  if (auto dir = directory()) {
    auto found = dir->Authenticate(r.Context(), a.user, *password);
    if (!found) {
      deps_.logger->Error("ldap authenticate", {{"error", found.error()}});
    } else if (found->Accepted) {
      finishLogin(w, a, found->Role, /*ok=*/true, /*local_admin=*/false, /*busy=*/false);
      return;
    }
  }
  checkLocalAdmin(w, a.user, password, [this, a](httpd::Response& res, adminCheck check) {
    finishLogin(res, a, "admin", check.ok, /*local_admin=*/check.ok, check.busy);
  });
}

void SignIn::finishLogin(httpd::Response& w, const loginAttempt& a, std::string_view role, bool ok,
                         bool local_admin, bool busy) {
  if (busy) {
    deps_.logger->Warn("login refused: too many password checks at once", {{"remote", a.remote}});
    w.Header().Set("Retry-After", "5");
    writeLogin(w, a.ctx, 503, "login.err.rate_limited", a.token);
    return;
  }
  if (!ok) {
    deps_.logger->Warn("failed login attempt", {{"username", a.logged}, {"remote", a.remote}});
    recordAuditMsg(a.ctx, "login_failed", a.logged, {i18n::M("msg.audit.from", a.remote)});
    writeLogin(w, a.ctx, 401, "login.err.invalid_credentials", a.token);
    return;
  }
  if (local_admin && legacyDefaultPassword() && !a.local) {
    deps_.logger->Warn(
        "sign-in with the former default password refused: it is accepted on the server itself only, sign in there "
        "and set a new password",
        {{"username", a.logged}, {"remote", a.remote}, {"url", localURL("/login")}});
    recordAuditMsg(a.ctx, "login_failed", a.logged, {i18n::M("msg.audit.default_password_remote", a.remote)});
    writeLogin(w, a.ctx, 401, "login.err.invalid_credentials", a.token);
    return;
  }
  // The name decides, not the source of the check: a directory account
  // named like the administrator is asked for the code too.
  if (a.user == deps_.account->auth.LocalAdminUser && twoFactorRequired(a.ctx)) {
    auto secret = secretSetting(a.ctx, store::kSettingTOTPSecretEnc);
    if (!secret || !checkTOTP(a.ctx, secret->View(), a.totp)) {
      deps_.logger->Warn("failed two-factor attempt", {{"username", a.logged}, {"remote", a.remote}});
      recordAuditMsg(a.ctx, "login_2fa_failed", a.logged, {i18n::M("msg.audit.from", a.remote)});
      writeLogin(w, a.ctx, 401, "login.err.invalid_credentials", a.token);
      return;
    }
  }
  throttle_->succeed("addr:" + a.addr, throttleSuccess::TakeBack);
  if (!a.accountKey.empty()) {
    throttle_->succeed(a.accountKey, throttleSuccess::Forget);
    throttle_->remember(a.user, a.addr);
  }
  auto made = deps_.sessions->Create(a.ctx, a.user, role, deps_.account->auth.SessionTTL);
  if (!made) {
    deps_.logger->Error("create session", {{"error", made.error()}});
    writeLogin(w, a.ctx, 500, "login.err.session", a.token);
    return;
  }
  w.SetCookie(sessionCookie(made->Token.View()));
  if (auto swept = deps_.sessions->DeleteExpired(a.ctx); !swept) {
    deps_.logger->Warn("delete expired sessions", {{"error", swept.error()}});
  }
  if (deps_.audit != nullptr) {
    i18n::Text detail({i18n::M("msg.audit.login", role, a.remote)});
    store::AuditEntry entry{.Actor = a.user,
                            .Action = "login",
                            .Target = a.user,
                            .Detail = detail.String(),
                            .DetailMsg = detail.Encode()};
    if (auto added = deps_.audit->Add(a.ctx, std::move(entry)); !added) {
      deps_.logger->Error("audit", {{"action", "login"}, {"error", added.error()}});
    }
  }
  w.Header().Set("Location", mustChangePassword(a.user) ? "/account/password" : "/");
  w.WriteHeader(303);
}

void SignIn::handleLogout(httpd::Request& r, httpd::Response& w) {
  if (auto token = r.Cookie(sessionCookieName()); token && deps_.sessions != nullptr) {
    (void)deps_.sessions->Delete(r.Context(), *token);
  }
  httpd::Cookie gone = sessionCookie("");
  gone.MaxAge = -1;
  w.SetCookie(gone);
  httpd::Redirect(r, w, "/login", 303);
}

void SignIn::handleLoginPage(httpd::Request& r, httpd::Response& w) {
  if (auto token = r.Cookie(sessionCookieName()); token && deps_.sessions != nullptr) {
    if (auto found = deps_.sessions->Get(r.Context(), *token); found && found->has_value()) {
      httpd::Redirect(r, w, "/", 303);
      return;
    }
  }
  if (setupPending() && isLocalRequest(r)) {
    httpd::Redirect(r, w, "/setup", 303);
    return;
  }
  renderLogin(w, r, 200, "");
}

void SignIn::endOtherSessions(httpd::Response& w, const base::Context& ctx, std::string_view current_token,
                              std::string_view user) {
  if (deps_.sessions == nullptr) return;
  auto deleted = deps_.sessions->DeleteOthers(ctx, user, current_token);
  if (!deleted) {
    deps_.logger->Error("end other sessions", {{"user", user}, {"error", deleted.error()}});
  } else if (*deleted > 0) {
    deps_.logger->Info("other sessions ended after a change of the sign-in", {{"user", user}, {"count", *deleted}});
  }
  auto signed_in = userFrom(ctx);
  if (!signed_in || current_token.empty()) return;
  auto renewed = deps_.sessions->Create(ctx, signed_in->Username, signed_in->Role, deps_.account->auth.SessionTTL);
  if (!renewed) {
    deps_.logger->Error("renew session", {{"user", user}, {"error", renewed.error()}});
    return;
  }
  (void)deps_.sessions->Delete(ctx, current_token);
  w.SetCookie(sessionCookie(renewed->Token.View()));
}

}  // namespace quorvane::web
