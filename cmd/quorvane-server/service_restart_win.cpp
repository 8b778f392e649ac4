#include "service.h"
#include "svc/svc.h"

namespace quorvane::servercmd {

// The service manager restarts the service: "service restart" of this
// program, started detached so that it outlives the service it stops.
Result<void> restartDetachedProcess(const std::filesystem::path& program) {
  if (program.empty()) return Error("find the program file: the system does not tell it");
  return svc::RestartDetached();
}

}  // namespace quorvane::servercmd
