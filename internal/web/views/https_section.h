#pragma once

// The settings section "https": the web interface's own certificate.

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/settings.h"

namespace quorvane::web::views {

// The web interface's HTTPS state, the choice of a managed certificate and
// the order of one; no form for the dialog's save button.
html::Component httpsSection(const base::Context& ctx, User user, HTTPSSettings settings);

}  // namespace quorvane::web::views
