#pragma once

// The settings section "ldap": directory sign-in with its connection,
// access rules, group picker and trial sign-in.

#include <string>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/settings.h"

namespace quorvane::web::views {

// The head with its state badge and notices, then the form "ldap-form"
// that the dialog's footer saves; only a read-only note when data is not
// Editable.
html::Component ldapSection(const base::Context& ctx, User user, LDAPPageData data);
// One field of the form with its label, environment pill and hint.
html::Component ldapInput(const base::Context& ctx, ldapField field, LDAPPageData data);
// The outcome badge of a connection test or trial sign-in.
html::Component LDAPTestResult(bool ok, std::string message);

}  // namespace quorvane::web::views
