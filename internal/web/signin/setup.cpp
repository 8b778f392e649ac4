// First-run setup: the administrator's first password, chosen in a browser
// on the server itself, and the test of whether a request comes from there.

#include <arpa/inet.h>
#include <netinet/in.h>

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
#include "web/core/core.h"
#include "web/views/signin.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kSetupCookie = "quorvane_setup";
constexpr int kSetupCookieMaxAge = 3600;
constexpr std::int64_t kMinPasswordChars = 8;

}  // namespace

bool isLoopbackIP(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::string host(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool isLocalRequest(const httpd::Request& r) {
  for (std::string_view h : {"X-Forwarded-For", "X-Forwarded-Host", "X-Real-Ip", "Forwarded"}) {
    if (!r.Header().Get(h).empty()) return false;
  }
  auto remote = base::SplitHostPort(r.RemoteAddr());
  if (!remote || !isLoopbackIP(remote->Host)) return false;
  std::string host = r.Host();
  if (auto split = base::SplitHostPort(host)) host = split->Host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  if (!host.empty() && host.back() == '.') host.pop_back();
  return base::ToLowerASCII(host) == "localhost" || isLoopbackIP(host);
}

bool Server::setupPending() const {
  std::shared_lock lock(adminMu_);
  return auth_.SetupPending;
}

std::string Server::localURL(std::string_view path) const {
  std::string port = "443";
  if (auto split = base::SplitHostPort(httpAddr_); split && !split->Port.empty()) port = split->Port;
  return fmt::format("{}://127.0.0.1:{}{}", auth_.Secure ? "https" : "http", port, path);
}

views::SetupData Server::setupData(const httpd::Request& r) const {
  return views::SetupData{.Local = isLocalRequest(r),
                          .URL = localURL("/setup"),
                          .User = auth_.LocalAdminUser,
                          .Token = "",
                          .MinLen = kMinPasswordChars,
                          .ErrKey = ""};
}

httpd::Cookie Server::setupTokenCookie(std::string_view token) const {
  return httpd::Cookie{.Name = std::string(kSetupCookie),
                       .Value = std::string(token),
                       .Path = "/setup",
                       .MaxAge = kSetupCookieMaxAge,
                       .Secure = auth_.Secure,
                       .HttpOnly = true,
                       .SameSite = httpd::SameSiteMode::Strict};
}

std::string Server::issueSetupToken(httpd::Response& w) {
  auto raw = base::RandomBytes(32);
  if (!raw) {
    // The form then carries no token and its submission is refused.
    deps_.logger->Error("setup token", {{"error", raw.error()}});
    return "";
  }
  std::string token;
  for (unsigned char c : *raw) token += fmt::format("{:02x}", c);
  w.SetCookie(setupTokenCookie(token));
  return token;
}

bool Server::validSetupToken(httpd::Request& r) {
  auto cookie = r.Cookie(kSetupCookie);
  std::string_view sent = r.PostForm().Get("csrf_token");
  if (!cookie || cookie->empty() || sent.empty()) return false;
  return ossl::ConstantTimeEqual(*cookie, sent);
}

void Server::renderSetup(httpd::Response& w, httpd::Request& r, int status, const views::SetupData& data) {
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

void Server::handleSetupPage(httpd::Request& r, httpd::Response& w) {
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

void Server::handleSetup(httpd::Request& r, httpd::Response& w) {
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
  if (!auth_.SaveInitialAdmin) return refuse(409, "pw.err.unsupported");
  auto hash = crypto::HashPassword(base::Secret(password));
  if (!hash) {
    deps_.logger->Error("hash first admin password", {{"error", hash.error()}});
    return refuse(500, "pw.err.save");
  }
  if (auto saved = auth_.SaveInitialAdmin(*hash); !saved) {
    deps_.logger->Error("persist first admin password", {{"error", saved.error()}});
    return refuse(500, "pw.err.save");
  }
  {
    std::unique_lock lock(adminMu_);
    auth_.LocalAdminHash = *hash;
    auth_.MustChangePassword = false;
    auth_.FirstRunPassword = false;
    auth_.LegacyDefaultPassword = false;
    auth_.SetupPending = false;
  }
  httpd::Cookie gone = setupTokenCookie("");
  gone.MaxAge = -1;
  w.SetCookie(gone);
  base::Context as_admin = withUser(r.Context(), {.Username = auth_.LocalAdminUser, .Role = "admin", .CSRF = ""});
  recordAuditMsg(as_admin, "password_first_setup", auth_.LocalAdminUser, {i18n::M("msg.audit.from", r.RemoteAddr())});
  deps_.logger->Info("first-time setup: local admin password set in the browser",
                {{"user", auth_.LocalAdminUser}, {"remote", r.RemoteAddr()}});
  // A second factor kept from an earlier installation is asked for at the sign-in.
  if (deps_.sessions == nullptr || twoFactorEnabled(r.Context())) {
    httpd::Redirect(r, w, "/login", 303);
    return;
  }
  auto made = deps_.sessions->Create(r.Context(), auth_.LocalAdminUser, "admin", auth_.SessionTTL);
  if (!made) {
    deps_.logger->Warn("first-time setup: could not start the session; sign in on the login page", {{"error", made.error()}});
    httpd::Redirect(r, w, "/login", 303);
    return;
  }
  w.SetCookie(sessionCookie(made->Token.View()));
  httpd::Redirect(r, w, "/", 303);
}

}  // namespace quorvane::web
