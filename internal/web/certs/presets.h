#pragma once

// The deploy presets that links carry into the deploy picker, and the
// catalogue entries they may name. The agent pages make such links.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/catalog.h"
#include "web/views/forms.h"

namespace quorvane::httpd {
class Request;
}

namespace quorvane::web {

// The catalogue entry of type that is not withdrawn, or nullptr.
const deploy::DeployerInfo* offeredEntry(const std::vector<deploy::DeployerInfo>& catalog, std::string_view type);
// The fields of the first catalogue entry of type that is not withdrawn.
std::optional<std::vector<deploy::FieldSpec>> catalogFields(std::string_view type);
// The preset a link names in its query ("type", "agent", "c.<key>"), never
// with a secret or command field; nullopt when it names none.
std::optional<views::DeployPreset> presetFrom(const httpd::Request& r);
// "agent" and, when query parses and has a non-empty "app", that "app" and
// the first "scan" (kept even when empty); nothing else of query. Form-encoded
// with its keys in byte order.
std::string pickerQuery(std::string_view agent_id, std::string_view query);

}  // namespace quorvane::web
