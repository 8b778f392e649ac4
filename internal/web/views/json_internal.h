#pragma once

// The JSON writer of the data islands; included by view sources only.

#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::web::views {

// Compact text of j; invalid UTF-8 in strings becomes U+FFFD instead of
// throwing. Escaping for a page is the HTML writer's.
inline std::string dumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvane::web::views
