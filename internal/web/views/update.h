#pragma once

// The update section of the settings dialog: the card with the update state
// and the panel it reloads.

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/settings.h"

namespace quorvane::web::views {

// The update card of the settings section "update", around UpdatePanel.
html::Component UpdateCard(const base::Context& ctx, User user, UpdateStatus status);
// The update state with its actions; the answer of the update routes.
html::Component UpdatePanel(const base::Context& ctx, UpdateStatus status);

}  // namespace quorvane::web::views
