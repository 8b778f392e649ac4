#pragma once

// Values written into the agent configuration text that the agents page
// shows and setup packages carry.

#include <string>
#include <string_view>

namespace quorvane::agentsetup {

// s as a YAML double-quoted scalar, quotes included. Backslash, double
// quote, control characters and Unicode line separators are escaped, and
// invalid UTF-8 bytes become U+FFFD, so no value (such as a server address
// taken from a request's Host header) can end the scalar or start another key.
std::string QuoteYAML(std::string_view s);

}  // namespace quorvane::agentsetup
