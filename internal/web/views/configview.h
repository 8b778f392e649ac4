#pragma once

// The configuration editor's section of the settings dialog.

#include <string>
#include <string_view>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/settings.h"

namespace quorvane::web::views {

// The notices of the whole configuration, then the form "cfg-form" of the
// group whose ID is section; without such a group the notices alone.
// The display text of option value of the configuration key: its "cfg.o."
// text, else the value itself.
std::string optionLabel(const base::Context& ctx, std::string_view key, std::string_view value);
// The placeholder of a secret's input: whether a value is stored.
std::string secretPlaceholder(const base::Context& ctx, bool set);

html::Component configSection(const base::Context& ctx, std::string section, User user, ConfigPageData data);

}  // namespace quorvane::web::views
