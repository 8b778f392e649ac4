// The wrappers in front of the handlers: body caps, the session check with
// its CSRF test and forced password change, roles, and the bearer token.

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "logging/logging.h"
#include "ossl/ossl.h"
#include "store/session_repo.h"
#include "web/core/account.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

// Context keys, compared by address.
const char kBodyRuleKey = 0;
const char kCurrentUserKey = 0;

std::array<unsigned char, SHA256_DIGEST_LENGTH> SHA256Of(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum.data());
  return sum;
}

}  // namespace

httpd::Handler pageHeaders(PageCache cache, httpd::Handler next) {
  return [cache, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    // A page framed by a site of the same site would load signed in (the
    // cookie is SameSite=Lax) and lend its Delete and Renew buttons to
    // clicks meant for the framing page.
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
    if (cache == PageCache::NoStore) w.Header().Set("Cache-Control", "no-store");
    next(r, w);
  };
}

httpd::Handler StrictTransport(httpd::Handler next) {
  return [next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    w.Header().Set("Strict-Transport-Security", "max-age=31536000");
    next(r, w);
  };
}

httpd::Handler bodyLimit(std::uint64_t cap, bodyRule rule, httpd::Handler next) {
  return [cap, rule, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    r.LimitBody(cap);
    r.SetContext(base::WithValue(r.Context(), &kBodyRuleKey, rule));
    next(r, w);
  };
}

bodyRule bodyRuleFrom(const base::Context& ctx) {
  if (const auto* rule = ctx.Value<bodyRule>(&kBodyRuleKey)) return *rule;
  return {};
}

std::optional<CurrentUser> userFrom(const base::Context& ctx) {
  if (const auto* user = ctx.Value<CurrentUser>(&kCurrentUserKey)) return *user;
  return std::nullopt;
}

base::Context withUser(const base::Context& ctx, CurrentUser user) {
  return base::WithValue(ctx, &kCurrentUserKey, std::move(user));
}

int rank(std::string_view role) {
  if (role == "viewer") return 1;
  if (role == "operator") return 2;
  if (role == "admin") return 3;
  return 0;
}

bool isSafeMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool isMultipart(const httpd::Request& r) {
  std::string_view type = r.Header().Get("Content-Type");
  type = type.substr(0, type.find(';'));
  return base::ToLowerASCII(base::TrimSpace(type)).starts_with("multipart/");
}

bool isHTMX(const httpd::Request& r) { return r.Header().Get("HX-Request") == "true"; }

Result<void> parseFormBody(httpd::Request& r) {
  if (isMultipart(r)) return r.ParseMultipartForm(kMultipartMemory);
  return r.ParseForm();
}

bool formIsUTF8(const httpd::Request& r) {
  for (const auto& [key, values] : r.PostForm()) {
    if (!base::ValidUTF8(key)) return false;
    for (const auto& v : values) {
      if (!base::ValidUTF8(v)) return false;
    }
  }
  return true;
}

bool isControlByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

bool hasControl(std::string_view text) { return std::ranges::any_of(text, isControlByte); }

bool boundFormBody(httpd::Response& w, httpd::Request& r) {
  bodyRule rule = bodyRuleFrom(r.Context());
  if (!rule.limited) r.LimitBody(kDefaultBodyCap);
  if (!rule.multipart && isMultipart(r)) {
    uiError(w, r, 415, "err.multipart_refused");
    return false;
  }
  return true;
}

std::string core::Wing::sessionCookieName() const {
  std::shared_lock lock(deps_.account->mu);
  return deps_.account->auth.Secure ? "__Host-quorvane_session" : "quorvane_session";
}

bool core::Wing::mustChangePassword(std::string_view username) const {
  if (username.empty()) return false;
  std::shared_lock lock(deps_.account->mu);
  return username == deps_.account->auth.LocalAdminUser && deps_.account->auth.MustChangePassword;
}

void core::Wing::redirectToLogin(httpd::Response& w, httpd::Request& r) {
  if (isHTMX(r)) {
    w.Header().Set("HX-Redirect", "/login");
    w.WriteHeader(204);
    return;
  }
  httpd::Redirect(r, w, "/login", 303);
}

httpd::Handler core::Wing::requireAuth(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    auto token = r.Cookie(sessionCookieName());
    if (!token || deps_.sessions == nullptr) {
      redirectToLogin(w, r);
      return;
    }
    auto found = deps_.sessions->Get(r.Context(), *token);
    if (!found) {
      deps_.logger->Error("get session", {{"error", found.error()}});
      uiError(w, r, 500, "err.internal");
      return;
    }
    if (!found->has_value()) {
      redirectToLogin(w, r);
      return;
    }
    const store::Session& session = **found;

    if (!isSafeMethod(r.Method())) {
      if (!boundFormBody(w, r)) return;
      std::string presented(r.Header().Get("X-CSRF-Token"));
      if (presented.empty()) {
        // Other parse errors leave the form empty, and so the token missing.
        if (auto parsed = parseFormBody(r); !parsed && parsed.error().Is(httpd::ErrBodyTooLarge)) {
          uiError(w, r, 413, "err.body_too_large");
          return;
        }
        // The body's field only: a token in the query would leak through logs and Referers.
        presented = std::string(r.PostForm().Get("csrf_token"));
      }
      if (!ossl::ConstantTimeEqual(presented, session.CSRFToken)) {
        uiError(w, r, 403, "err.invalid_csrf");
        return;
      }
    }

    if (mustChangePassword(session.Username) && r.Path() != "/account/password" && r.Path() != "/logout") {
      if (isHTMX(r)) {
        w.Header().Set("HX-Redirect", "/account/password");
        w.WriteHeader(204);
        return;
      }
      httpd::Redirect(r, w, "/account/password", 303);
      return;
    }

    r.SetContext(withUser(r.Context(), {.Username = session.Username, .Role = session.Role, .CSRF = session.CSRFToken}));
    next(r, w);
  };
}

httpd::Handler core::Wing::requireRole(std::string role, httpd::Handler next) {
  return [role = std::move(role), next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    auto user = userFrom(r.Context());
    if (user && rank(user->Role) >= rank(role)) {
      next(r, w);
      return;
    }
    if (isHTMX(r)) {
      w.WriteHeader(403);
      return;
    }
    uiError(w, r, 403, "err.forbidden_role");
  };
}

httpd::Handler requireBearerToken(const base::Secret& token, httpd::Handler next) {
  return [&token, next = std::move(next)](httpd::Request& r, httpd::Response& w) {
    if (token.Empty()) {
      writeError(w, 503, "management API is disabled: no api_token configured");
      return;
    }
    constexpr std::string_view kScheme = "Bearer ";
    std::string_view header = r.Header().Get("Authorization");
    if (header.size() > kScheme.size() && header.starts_with(kScheme)) {
      // Digests of equal length, so the time taken tells nothing of the token's length.
      auto presented = SHA256Of(header.substr(kScheme.size()));
      auto configured = SHA256Of(token.View());
      if (CRYPTO_memcmp(presented.data(), configured.data(), presented.size()) == 0) {
        next(r, w);
        return;
      }
    }
    w.Header().Set("WWW-Authenticate", "Bearer");
    writeError(w, 401, "invalid or missing bearer token");
  };
}

}  // namespace quorvane::web
