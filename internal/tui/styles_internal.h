#pragma once

// The console's styles, hints and value formatters, shared by its views.

#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tui/text.h"

namespace quorvane::tui {

namespace styles {
inline const Style Title{.FG = 0x3b82f6, .Bold = true};
inline const Style Heading{.FG = 0xe2e8f0, .Bold = true, .Underline = true};
inline const Style Selected{.FG = 0x3b82f6, .Bold = true};
inline const Style Dim{.FG = 0x6b7280};
inline const Style Success{.FG = 0x34d399};
inline const Style Warning{.FG = 0xfbbf24};
inline const Style Error{.FG = 0xf87171};
inline const Style Help{.FG = 0x9ca3af};
inline const Style Key{.FG = 0xe2e8f0, .Bold = true};
inline const Style ActiveTab{.FG = 0xffffff, .BG = 0x3b82f6, .Bold = true};
inline const Style Tab{.FG = 0x6b7280};
inline const Style StatusBar{.FG = 0x94a3b8, .BG = 0x1e293b};
inline const Style CardBorder{.FG = 0x374151};
}  // namespace styles

// The key in key style, ") " dim, the description.
Text hint(std::string_view key, std::string_view description);
// The hints joined by a dim "  │  " in help style, after an empty line.
Text helpBar(const std::vector<Text>& hints);

// The display group of a certificate status: 0 good, 1 pending, 2 failed, 3 other.
int certGroup(std::string_view status);

Text statusText(std::string_view status);
Text agentStatusText(std::string_view status);
Text svcStatusText(std::string_view status);
Text lastSeenText(const std::optional<base::Time>& t);
Text uptimeText(base::Duration d);
Text expiryText(const std::optional<base::Time>& t, base::Time now);
Text logLineStyle(std::string_view line);

}  // namespace quorvane::tui
