#pragma once

// The server's fixed path rule for reports of agents that had no truster.

#include <optional>
#include <string_view>

#include "discover/report.h"
#include "i18n/message.h"

namespace quorvane::discover {

// One trust finding: a localisable text of one message.
struct distrust {
  i18n::Text msg;
};

// The legacy rule for one application of a report of platform. May rewrite
// a Windows application's reload command settings into their safe form.
std::optional<distrust> legacyDistrust(std::string_view platform, App& app);

}  // namespace quorvane::discover
