#pragma once

// The audit log page: a filter bar whose changes htmx sends as GET /audit
// while the user types, and the result block it swaps in. Every text comes
// from the catalogue in ctx's UI language; every value is escaped.

#include "base/context.h"
#include "html/writer.h"
#include "web/views/certs.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The whole page inside the page frame with the title "Audit log". The
// component holds its arguments, so it may outlive them.
html::Component AuditPage(const base::Context& ctx, User user, AuditData data);

}  // namespace quorvane::web::views
