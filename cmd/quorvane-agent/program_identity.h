#pragma once

// What the service, setup and uninstall commands know of the agent program:
// its service identity, its file name and the service operations.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "svc/svc.h"

namespace quorvane::agentcmd {

// Name "quorvane-agent", display name "Quorvane Agent" and its description.
const svc::Spec& serviceSpec();

// ".exe" for builds for Windows, else empty.
std::string_view exeSuffix();
// "quorvane-agent" and exeSuffix.
std::string programFileName();

// What a program run by the setup printed, and why it failed, if it did
// (it did not start, or ended with a status other than 0).
struct programRun {
  std::string Output;  // standard output and standard error together
  std::optional<Error> Err;
};

// What setup, uninstall and removal do outside the process; tests replace
// the whole set at once through hostOps().
struct systemOps {
  std::function<programRun(const std::filesystem::path& program, const std::vector<std::string>& args)> RunProgram;
  // Carries out what removeProgram left pending, stops the service when the
  // agent runs as one, and ends the process. A replacement that returns
  // stands for the end of the process.
  std::function<void(const std::function<void()>& pending, bool as_service)> FinishRemoval;
  std::function<Result<std::filesystem::path>()> RunningProgram;
  // The service's status, stop and removal of its registration, bound to
  // serviceSpec.
  std::function<Result<std::string>(const base::Context&)> ServiceStatus;
  std::function<Result<void>(const base::Context&)> ServiceStop;
  std::function<Result<void>(const base::Context&)> ServiceUninstall;
};
// The operations of this system.
systemOps realSystemOps();
// The set in use; starts as realSystemOps().
systemOps& hostOps();

}  // namespace quorvane::agentcmd
