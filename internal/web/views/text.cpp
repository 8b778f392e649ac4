#include "web/views/text.h"

#include <array>
#include <utility>

#include "i18n/catalog.h"
#include "i18n/message.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

std::string uiLang(const base::Context& ctx) {
  std::string lang = i18n::FromContext(ctx);
  return lang.empty() ? std::string("en") : lang;
}

std::string tOr(const base::Context& ctx, std::string_view key, std::string_view fallback) {
  auto text = i18n::Lookup(uiLang(ctx), key);
  return std::string(text ? *text : fallback);
}

namespace {

std::string prefixedOr(const base::Context& ctx, std::string_view prefix, std::string_view word) {
  std::string key(prefix);
  key += word;
  return tOr(ctx, key, word);
}

}  // namespace

std::string pageTitle(const base::Context& ctx, std::string_view title) { return prefixedOr(ctx, "title.", title); }
std::string statusLabel(const base::Context& ctx, std::string_view status) {
  return prefixedOr(ctx, "status.", status);
}
std::string roleLabel(const base::Context& ctx, std::string_view role) { return prefixedOr(ctx, "role.", role); }
std::string historyLabel(const base::Context& ctx, std::string_view event) {
  return prefixedOr(ctx, "history.", event);
}

std::string AuditActionLabel(const base::Context& ctx, std::string_view action) {
  std::string words(action);
  for (char& c : words) {
    if (c == '_' || c == '.') c = ' ';
  }
  std::string key = "audit.action.";
  key += action;
  return tOr(ctx, key, words);
}

std::string Localized(const base::Context& ctx, std::string_view stored, std::string_view plain) {
  return i18n::Localize(uiLang(ctx), stored, plain);
}

std::string LocalizedStored(const base::Context& ctx, std::string_view stored) {
  return i18n::LocalizeStored(uiLang(ctx), stored);
}

std::string ErrText(const base::Context& ctx, const Error* err) { return i18n::ErrorIn(uiLang(ctx), err); }
std::string ErrText(const base::Context& ctx, const std::optional<Error>& err) {
  return ErrText(ctx, err ? &*err : nullptr);
}

std::string dateIn(const base::Context& ctx, base::Time t) { return i18n::FormatDate(uiLang(ctx), t); }
std::string dateTimeIn(const base::Context& ctx, base::Time t) { return i18n::FormatDateTime(uiLang(ctx), t); }
std::string scanTime(const base::Context& ctx, base::Time t) {
  if (base::IsZero(t)) return "\u2013";
  return dateTimeIn(ctx, t);
}

std::string statusTitle(const base::Context& ctx, const HeaderStatus& status) {
  auto level = status.Level();
  if (level == "crit") return T(ctx, "svc.errors");
  if (level == "warn") return T(ctx, "svc.renewing");
  return T(ctx, "svc.ok");
}

std::string langHref(std::string_view lang) {
  std::string href = "/lang/";
  href += lang;
  return href;
}

std::string_view langCurrent(const base::Context& ctx, std::string_view lang) {
  return lang == uiLang(ctx) ? "true" : "false";
}

std::string deployText(const base::Context& ctx, std::string_view type, std::string_view field,
                       std::string_view attribute, std::string_view fallback) {
  if (fallback.empty()) return "";
  std::string lang = uiLang(ctx);
  if (lang == "en") return std::string(fallback);
  if (field.empty()) {
    return tOr(ctx, "deploy." + std::string(type) + "." + std::string(attribute), fallback);
  }
  // The SSH variants of the file-based types share the texts of "ssh".
  std::string_view owner = type.ends_with("ssh") ? std::string_view("ssh") : type;
  std::string own = "deploy." + std::string(owner) + "." + std::string(field) + "." + std::string(attribute);
  // A type's own text where either catalogue has one, else the shared text of the field.
  if (i18n::Has(lang, own) || i18n::Has("en", own)) return tOr(ctx, own, fallback);
  return tOr(ctx, "deploy.field." + std::string(field) + "." + std::string(attribute), fallback);
}

std::string_view statusClass(std::string_view status) {
  if (status == "active") return "bg-ok-bg text-ok ring-ok/25";
  if (status == "error" || status == "revoked") return "bg-crit-bg text-crit ring-crit/25";
  return "bg-warn-bg text-warn ring-warn/25";
}

std::string_view auditBadgeClass(std::string_view category, std::string_view action) {
  if (action.find("failed") != std::string_view::npos) return "bg-crit-bg text-crit";
  if (category == "security") return "bg-info-bg text-info";
  if (category == "credentials") return "bg-warn-bg text-warn";
  if (category == "deployments") return "bg-ok-bg text-ok";
  if (category == "domains") return "bg-accent/10 text-accent";
  return "audit-badge-muted";
}

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKeyTypeNames{{
    {"ec256", "ECDSA P-256"},
    {"ec384", "ECDSA P-384"},
    {"rsa2048", "RSA 2048"},
    {"rsa3072", "RSA 3072"},
    {"rsa4096", "RSA 4096"},
}};

}  // namespace

std::string KeyTypeName(std::string_view code) {
  for (const auto& [c, name] : kKeyTypeNames) {
    if (c == code) return std::string(name);
  }
  return std::string(code);
}

std::string_view tableSpan(bool actions) { return actions ? "6" : "5"; }

}  // namespace quorvane::web::views
