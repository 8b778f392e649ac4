#include "selfupdate/steps_testing.h"

#include <csignal>

#include "selfupdate/steps_internal.h"

namespace quorvane::selfupdate::testing {

FailAt::FailAt(std::string name) {
  setStepHook([name = std::move(name)](std::string_view at) -> Result<void> {
    if (at == name) return Error("stopped at " + name);
    return Ok();
  });
}

FailAt::~FailAt() { setStepHook(nullptr); }

void KillAt(std::string name) {
  setStepHook([name = std::move(name)](std::string_view at) -> Result<void> {
    if (at == name) std::raise(SIGKILL);
    return Ok();
  });
}

}  // namespace quorvane::selfupdate::testing
