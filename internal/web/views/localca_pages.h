#pragma once

// The local CA pages: the tree of CAs, one CA with its downloads, issued
// certificates and trust hints, and the form that creates a root or an
// intermediate CA or issues a certificate. Each is a pure renderer of its
// records inside Layout, in ctx's UI language; every value is escaped.
// Actions a user's role does not allow are left out, not disabled.

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/localca.h"

namespace quorvane::web::views {

// "Local CA": the head with the import and create links, the flash, the
// steps while there is no root, and one card per root with its
// intermediate CAs and certificates. clock must outlive the rendering.
html::Component LocalCAPage(const base::Context& ctx, const base::Clock& clock, User user, LocalCAListData data);

// One CA: head with its actions, metadata, downloads, issued certificates
// and the trust hints of its root. clock must outlive the rendering.
html::Component LocalCADetailPage(const base::Context& ctx, const base::Clock& clock, User user,
                                  LocalCADetailData data);

// The form of data.Mode ("root", "intermediate" or "issue"), sent by the
// page script so a refusal shows in place with the values kept.
html::Component LocalCAFormPage(const base::Context& ctx, LocalCAFormData data, User user);

// The upload that takes over an existing CA with its private key, sent by
// the page script so a refusal shows in place.
html::Component LocalCAImportPage(const base::Context& ctx, User user);

}  // namespace quorvane::web::views
