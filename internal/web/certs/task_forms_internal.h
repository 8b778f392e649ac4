#pragma once

// The deployment task forms' shared part. Package web only.

#include "store/deployment_task_repo.h"
#include "web/views/forms.h"

namespace quorvane::web {

// The picker's preset for editing task: its type, agent and server flag,
// and each setting of the type's fields that is not secret, as text
// (strings as they are, numbers and booleans in their plain form). No
// secret value ever goes into the page.
views::DeployPreset editTaskPreset(const store::DeploymentTask& task);

}  // namespace quorvane::web
