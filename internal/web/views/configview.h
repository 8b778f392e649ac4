#pragma once

// The configuration editor's section of the settings dialog.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/settings.h"

namespace quorvane::web::views {

// The display text of option value of the configuration key: its "cfg.o."
// text, else the value itself.
std::string optionLabel(const base::Context& ctx, std::string_view key, std::string_view value);
// The placeholder of a secret's input: whether a value is stored.
std::string secretPlaceholder(const base::Context& ctx, bool set);

// The notices of the whole configuration (error, message, the restart
// notice with its form), then the form "cfg-form" of the group whose ID is
// section; without such a group the notices alone. Only user.CSRF is read.
html::Component configSection(const base::Context& ctx, std::string section, User user, ConfigPageData data);

// One cell of a group's grid: the label with its badges, the control of the
// field's kind and the help line. A secret's value is never written.
html::Component configField(const base::Context& ctx, ConfigField field);
// The environment badge, then the restart badge, each when it applies.
html::Component configBadges(const base::Context& ctx, ConfigField field);

// A listen address as the reach select and the port input show it.
struct ListenParts {
  std::string Host;
  std::string Port;
  std::vector<std::string> Choices;  // "127.0.0.1", "0.0.0.0", then Host when it is neither
};
// Splits addr as host and port; an address that does not split is
// "127.0.0.1" without a port, an empty host is "0.0.0.0". Never fails.
ListenParts listenOf(std::string_view addr);
// The display text of a reach choice.
std::string reachLabel(const base::Context& ctx, std::string_view host);

}  // namespace quorvane::web::views
