#pragma once

// Fragments of the local CA pages that other pages place; no other package
// includes this.

#include "base/context.h"
#include "html/writer.h"
#include "web/views/localca.h"

namespace quorvane::web::views {

// A neutral "Imported" badge for an imported CA and a warning "No key"
// badge for a CA without its key; nothing otherwise.
html::Component caBadges(const base::Context& ctx, LocalCARow ca);
void writeCABadges(const base::Context& ctx, html::Writer& w, const LocalCARow& ca);

}  // namespace quorvane::web::views
