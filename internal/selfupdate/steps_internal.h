#pragma once

// Included by selfupdate/*.cpp and its testing library only.

#include <functional>
#include <string_view>

#include "base/error.h"

namespace quorvane::selfupdate {

// Named points of the swap and of the rollbacks where a test makes the
// operation fail or the process stop. Without a hook each point passes.
Result<void> step(std::string_view name);

using StepHook = std::function<Result<void>(std::string_view name)>;
// Replaces the hook (empty: none); not for use while an operation runs.
void setStepHook(StepHook hook);

}  // namespace quorvane::selfupdate
