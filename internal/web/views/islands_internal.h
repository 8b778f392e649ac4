#pragma once

// The data islands of the certificate form, the project select and the
// deploy picker as JSON values, for the writer's island encoder; included
// by view sources only.

#include <span>

#include <nlohmann/json.hpp>

#include "web/views/credentials.h"
#include "web/views/forms.h"

namespace quorvane::web::views {

// "quorvane-cert-prefill": the thirteen serialised fields in order,
// "wildcard" a boolean, every other a string.
nlohmann::ordered_json certFormValue(const CertFormValues& values);
// "deploy-preset": "type", "agent", "server" only when true, "config".
nlohmann::ordered_json deployPresetValue(const DeployPreset& preset);
// "quorvane-projects": one object per project, all seven keys always present.
nlohmann::ordered_json projectOptionsValue(std::span<const ProjectOption> projects);

}  // namespace quorvane::web::views
