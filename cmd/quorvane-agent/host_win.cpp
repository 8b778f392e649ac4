// The agent's installation on Windows: an elevated administrator, the
// Program Files folder, access rules, the swap through ".old" and a helper
// that deletes the running program after its end.
#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/strings.h"
#include "install.h"
#include "svc/svc.h"
#include "winacl/system.h"
#include "windows_host.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;

// Never destroyed: tasks may still use them while the process ends.
winacl::System& security() {
  static const auto& sys = *new std::shared_ptr<winacl::System>(winacl::NewWin32System());
  return *sys;
}

winFiles& files() {
  static winFiles& f = *NewWin32Files().release();
  return f;
}

}  // namespace

std::string defaultInstallDir(const config::Environment& env) {
  // Variable names are not case-sensitive on Windows.
  for (const auto& [name, value] : env) {
    if (base::ToLowerASCII(name) == "programfiles") return windowsInstallDir(value);
  }
  return windowsInstallDir("");
}

Result<void> requireAdmin(adminTask task) {
  return requireElevatedAdmin(security(), task == adminTask::Setup ? kSetupNeedsAdmin : kUninstallNeedsAdmin);
}

Result<void> prepareInstallDir(const fs::path& dir, const fs::path& config_path, const fs::path& data_dir,
                               const fs::path& program) {
  return prepareInstallDirWindows(security(), base::UTF8Of(dir), base::UTF8Of(config_path), base::UTF8Of(data_dir),
                                  base::UTF8Of(program));
}

Result<void> protectProgram(const fs::path& program) { return protectProgramWindows(security(), base::UTF8Of(program)); }

Result<void> swapProgram(const fs::path& /*next: program+".new"*/, const fs::path& program) {
  return swapProgramWindows(files(), base::UTF8Of(program));
}

Result<pendingStep> removeProgram(const removalPlan& plan, removalLists& lists) {
  return removeProgramWindows(files(), svc::DefaultWinSystem(), plan, lists);
}

void finishRemovalHost(const pendingStep& pending, bool /*as_service*/) {
  if (pending) pending();
  std::fflush(nullptr);
  // The service's registration is deleted already: once this process ends
  // the manager drops it instead of starting it again. Other tasks may
  // still run, so no destructors run.
  std::_Exit(0);
}

// Windows has no SIGPIPE: such a write already fails with its error.
void prepareHostProcess() {}

Result<fs::path> hostRunningProgram() {
  QV_ASSIGN_OR_RETURN(std::string path, svc::DefaultWinSystem().Executable());
  return base::PathFromUTF8(path);
}

// A process of its own runs "service restart": it outlives the stop of
// this service, which the restart's stop begins.
Result<void> restartService() { return svc::RestartDetached(svc::DefaultWinSystem()); }

std::optional<Result<void>> runHostCommand(const process& proc, std::string_view command,
                                           std::span<const std::string> words) {
  if (command != kFinishRemovalCommand) return std::nullopt;
  // The step inherits the agent's working folder, which is the program's
  // folder under the service: no folder can be deleted while it is a
  // process's current one.
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec) fs::current_path(temp, ec);
  return runFinishRemoval(proc, words, files(), svc::DefaultWinSystem());
}

}  // namespace quorvane::agentcmd
