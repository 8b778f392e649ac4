// First-run setup: the administrator's first password, chosen in a browser
// on the server itself, and the test of whether a request comes from there.

#include "web/signin/signin.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "base/hostport.h"
#include "base/random.h"
#include "base/strings.h"
#include "crypto/password.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "store/session_repo.h"
#include "web/core/account.h"
#include "web/core/http.h"
#include "web/views/signin.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kSetupCookie = "quorvane_setup";
constexpr int kSetupCookieMaxAge = 3600;
constexpr std::int64_t kMinPasswordChars = 8;

}  // namespace

bool SignIn::setupPending() const {
  std::shared_lock lock(deps_.account->mu);
  return deps_.account->auth.SetupPending;
}

std::string SignIn::localURL(std::string_view path) const {
  std::string port = "443";
  if (auto split = base::SplitHostPort(httpAddr_); split && !split->Port.empty()) port = split->Port;
  return fmt::format("{}://127.0.0.1:{}{}", deps_.account->auth.Secure ? "https" : "http", port, path);
}

views::SetupData SignIn::setupData(const httpd::Request& r) const {
  return views::SetupData{.Local = isLocalRequest(r),
                          .URL = localURL("/setup"),
                          .User = deps_.account->auth.LocalAdminUser,
                          .Token = "",
                          .MinLen = kMinPasswordChars,
                          .ErrKey = ""};
}

httpd::Cookie SignIn::setupTokenCookie(std::string_view token) const {
  return httpd::Cookie{.Name = std::string(kSetupCookie),
                       .Value = std::string(token),
                       .Path = "/setup",
                       .MaxAge = kSetupCookieMaxAge,
                       .Secure = deps_.account->auth.Secure,
                       .HttpOnly = true,
                       .SameSite = httpd::SameSiteMode::Strict};
}

std::string SignIn::NewFormToken(std::string_view what) const {
  auto raw = base::RandomBytes(32);
  if (!raw) {
    // The form then carries no token and its submission is refused.
    deps_.logger->Error(what, {{"error", raw.error()}});
    return "";
  }
  std::string token;
  for (unsigned char c : *raw) token += fmt::format("{:02x}", c);
  return token;
}

bool SignIn::ValidFormToken(httpd::Request& r, std::string_view cookie_name) {
  auto cookie = r.Cookie(cookie_name);
  std::string_view sent = r.PostForm().Get("csrf_token");
  if (!cookie || cookie->empty() || sent.empty()) return false;
  return ossl::ConstantTimeEqual(*cookie, sent);
}

bool SignIn::validSetupToken(httpd::Request& r) { return ValidFormToken(r, kSetupCookie); }

std::string SignIn::issueSetupToken(httpd::Response& w) {
  std::string token = NewFormToken("setup token");
  if (!token.empty()) w.SetCookie(setupTokenCookie(token));
  return token;
}

void SignIn::renderSetup(httpd::Response& w, httpd::Request& r, int status, const views::SetupData& data) {
  base::Context ctx = langContext(w, r);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  auto page = html::RenderToString(ctx, views::Setup(ctx, data));
  if (!page) {
    deps_.logger->Error("render setup page", {{"error", page.error()}});
    return;
  }
  w.Write(*page);
}

void SignIn::handleSetupPage(httpd::Request& r, httpd::Response& w) {
  if (!setupPending()) {
    httpd::Redirect(r, w, "/login", 303);
    return;
  }
  views::SetupData data = setupData(r);
  int status = 403;
  if (data.Local) {
    data.Token = issueSetupToken(w);
    status = 200;
  }
  renderSetup(w, r, status, data);
}

void SignIn::handleSetup(httpd::Request& r, httpd::Response& w) {
  views::SetupData data = setupData(r);
  if (!data.Local) {
    deps_.logger->Warn("first-time setup refused for a request from another computer",
                  {{"remote", r.RemoteAddr()}, {"host", r.Host()}});
    renderSetup(w, r, 403, data);
    return;
  }
  if (auto parsed = r.ParseForm(); !parsed) {
    data.ErrKey = "login.err.invalid_form";
    renderSetup(w, r, 400, data);
    return;
  }
  if (!validSetupToken(r)) {
    uiError(w, r, 403, "err.invalid_csrf");
    return;
  }
  data.Token = std::string(r.PostForm().Get("csrf_token"));

  base::MutexLock setup_lock(firstSetupMu_);
  if (!setupPending()) {
    httpd::Redirect(r, w, "/login", 303);
    return;
  }
  std::string_view password = r.PostForm().Get("new_password");
  auto refuse = [&](int status, std::string_view key) {
    data.ErrKey = std::string(key);
    renderSetup(w, r, status, data);
  };
  if (static_cast<std::int64_t>(charCount(password)) < kMinPasswordChars) return refuse(400, "pw.err.short");
  if (password != r.PostForm().Get("confirm_password")) return refuse(400, "pw.err.mismatch");
  if (!deps_.account->auth.SaveInitialAdmin) return refuse(409, "pw.err.unsupported");
  auto hash = crypto::HashPassword(base::Secret(password));
  if (!hash) {
    deps_.logger->Error("hash first admin password", {{"error", hash.error()}});
    return refuse(500, "pw.err.save");
  }
  if (auto saved = deps_.account->auth.SaveInitialAdmin(*hash); !saved) {
    deps_.logger->Error("persist first admin password", {{"error", saved.error()}});
    return refuse(500, "pw.err.save");
  }
  {
    std::unique_lock lock(deps_.account->mu);
    deps_.account->auth.LocalAdminHash = *hash;
    deps_.account->auth.MustChangePassword = false;
    deps_.account->auth.FirstRunPassword = false;
    deps_.account->auth.LegacyDefaultPassword = false;
    deps_.account->auth.SetupPending = false;
  }
  httpd::Cookie gone = setupTokenCookie("");
  gone.MaxAge = -1;
  w.SetCookie(gone);
  base::Context as_admin = withUser(r.Context(), {.Username = deps_.account->auth.LocalAdminUser, .Role = "admin", .CSRF = ""});
  recordAuditMsg(as_admin, "password_first_setup", deps_.account->auth.LocalAdminUser, {i18n::M("msg.audit.from", r.RemoteAddr())});
  deps_.logger->Info("first-time setup: local admin password set in the browser",
                {{"user", deps_.account->auth.LocalAdminUser}, {"remote", r.RemoteAddr()}});
  // A second factor kept from an earlier installation is asked for at the sign-in.
  if (deps_.sessions == nullptr || twoFactorEnabled(r.Context())) {
    httpd::Redirect(r, w, "/login", 303);
    return;
  }
  auto made = deps_.sessions->Create(r.Context(), deps_.account->auth.LocalAdminUser, "admin", deps_.account->auth.SessionTTL);
  if (!made) {
    deps_.logger->Warn("first-time setup: could not start the session; sign in on the login page", {{"error", made.error()}});
    httpd::Redirect(r, w, "/login", 303);
    return;
  }
  w.SetCookie(sessionCookie(made->Token.View()));
  httpd::Redirect(r, w, "/", 303);
}

}  // namespace quorvane::web
