#pragma once

// The configuration editor's section of the settings dialog.

#include <string>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/settings.h"

namespace quorvane::web::views {

// The notices of the whole configuration, then the form "cfg-form" of the
// group whose ID is section; without such a group the notices alone.
html::Component configSection(const base::Context& ctx, std::string section, User user, ConfigPageData data);

}  // namespace quorvane::web::views
