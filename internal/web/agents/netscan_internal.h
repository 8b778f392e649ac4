#pragma once

// The network scan's plain helpers: included by the agent pages and their tests only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/message.h"

namespace quorvane::web {

// The lines of text: "\r\n" as "\n", each line trimmed, empty lines dropped
// (comment lines stay).
std::vector<std::string> splitLines(std::string_view text);

// The audit detail of a stored scan: one message, the numbers as decimal text.
std::vector<i18n::Msg> formatScanDetail(std::int64_t endpoints, std::int64_t skipped);

}  // namespace quorvane::web
