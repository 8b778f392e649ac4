#include "selfupdate/steps_internal.h"

#include <utility>

namespace quorvane::selfupdate {
namespace {

StepHook& hook() {
  static StepHook* const h = new StepHook();
  return *h;
}

}  // namespace

Result<void> step(std::string_view name) {
  if (!hook()) return Ok();
  return hook()(name);
}

void setStepHook(StepHook h) { hook() = std::move(h); }

}  // namespace quorvane::selfupdate
