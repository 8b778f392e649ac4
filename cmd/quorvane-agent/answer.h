#pragma once

// Typed reads of the server's JSON answers: keys the agent does not know are
// ignored, a known key of the wrong type fails as a decoding error.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace quorvane::agentcmd {

// The text under key; empty when the key is missing or null.
Result<std::string> answerText(const nlohmann::json& answer, std::string_view key);
// The switch under key; false when the key is missing or null.
Result<bool> answerSwitch(const nlohmann::json& answer, std::string_view key);

}  // namespace quorvane::agentcmd
