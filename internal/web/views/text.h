#pragma once

// Text helpers of the pages: catalogue lookups in the request's language,
// stored messages and errors, dates, labels and the badge classes.
// Stateless; safe from any thread once the catalogues are loaded.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "i18n/catalog.h"

namespace quorvane::web::views {

struct HeaderStatus;

// The language i18n::WithLang stored in ctx when it is not empty, else "en".
std::string uiLang(const base::Context& ctx);

// The text of key in the UI language, else English, else the key itself.
// Only with arguments is the text a format, filled printf-style (a missing
// argument shows as %!d(MISSING)); without them it comes back unformatted.
template <class... A>
std::string T(const base::Context& ctx, std::string_view key, const A&... args) {
  return i18n::T(uiLang(ctx), key, args...);
}

// The text of key in the UI language, else English, else fallback as given.
// Never formats.
std::string tOr(const base::Context& ctx, std::string_view key, std::string_view fallback);

// "title." + title, falling back to the English title itself.
std::string pageTitle(const base::Context& ctx, std::string_view title);
// "status." + status, falling back to the status word.
std::string statusLabel(const base::Context& ctx, std::string_view status);
// "role." + role, falling back to the role word.
std::string roleLabel(const base::Context& ctx, std::string_view role);
// "history." + event, falling back to the event word.
std::string historyLabel(const base::Context& ctx, std::string_view event);
// "audit.action." + action; without a text the action's words, every "_"
// and "." made a blank ("certificate.renew_failed" gives "certificate renew failed").
std::string AuditActionLabel(const base::Context& ctx, std::string_view action);

// The stored message in the UI language; plain unchanged when the stored
// form is empty, does not decode, uses unknown keys or no longer renders to
// plain in English.
std::string Localized(const base::Context& ctx, std::string_view stored, std::string_view plain);
// The stored encoded text in the UI language when every key is known, else
// the stored text unchanged.
std::string LocalizedStored(const base::Context& ctx, std::string_view stored);
// An error's text in the UI language (a wrapped localisable error is
// rendered in place within the outer words); empty for no error.
std::string ErrText(const base::Context& ctx, const Error* err);
std::string ErrText(const base::Context& ctx, const std::optional<Error>& err);

// "31.12.2025" in German, "2025-12-31" otherwise, in the server's local zone.
std::string dateIn(const base::Context& ctx, base::Time t);
// "31.12.2025, 14:05" in German, "2025-12-31 14:05" otherwise, local zone.
std::string dateTimeIn(const base::Context& ctx, base::Time t);
// "–" (en dash) for the unset instant, else dateTimeIn.
std::string scanTime(const base::Context& ctx, base::Time t);

// The sentence for the header status's Level: "svc.errors", "svc.renewing" or "svc.ok".
std::string statusTitle(const base::Context& ctx, const HeaderStatus& status);

// "/lang/" + lang.
std::string langHref(std::string_view lang);
// "true" when lang is exactly the UI language, else "false".
std::string_view langCurrent(const base::Context& ctx, std::string_view lang);

// The localised label, description or help of a deployment type (field
// empty) or of one of its fields. English comes from the deployment
// catalogue as fallback; the "deploy." keys hold the other languages. An
// empty fallback gives "". Field texts of a type ending in "ssh" are those
// of "ssh"; a type's own field text comes before the shared "deploy.field." one.
std::string deployText(const base::Context& ctx, std::string_view type, std::string_view field,
                       std::string_view attribute, std::string_view fallback);

// Badge classes of a certificate status: ok for "active", crit for "error"
// and "revoked", warn for every other status.
std::string_view statusClass(std::string_view status);
// Badge classes of an audit entry: crit when the action contains "failed",
// else by category.
std::string_view auditBadgeClass(std::string_view category, std::string_view action);
// "ECDSA P-256" and the like for the key type codes; any other code unchanged.
std::string KeyTypeName(std::string_view code);
// Column span of the certificate table's expanded row: "6" with an actions column, else "5".
std::string_view tableSpan(bool actions);

}  // namespace quorvane::web::views
