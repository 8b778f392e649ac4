#pragma once

// What the service, setup and uninstall commands know of the agent program:
// its service identity, its file name and the service operations.

#include <functional>
#include <string>
#include <string_view>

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

// The service's status, stop and uninstall operations, bound to
// serviceSpec; tests replace them.
extern std::function<Result<std::string>(const base::Context&)> serviceStatus;
extern std::function<Result<void>(const base::Context&)> serviceStop;
extern std::function<Result<void>(const base::Context&)> serviceUninstall;

}  // namespace quorvane::agentcmd
