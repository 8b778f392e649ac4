// The agent's installation on Unix systems: root rights, /opt, POSIX
// modes, a rename for the update and systemd for the end of a removal.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "install.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string defaultInstallDir(const config::Environment& /*env*/) { return std::string(kDefaultInstallDir); }

Result<void> requireAdmin(adminTask task) {
  if (::geteuid() == 0) return Ok();
  if (task == adminTask::Setup) return Error("the setup installs a service and needs root: run it with sudo");
  return Error("the uninstall removes a service and needs root: run it with sudo");
}

Result<void> prepareInstallDir(const fs::path& dir, const fs::path&, const fs::path&, const fs::path&) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec) fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return Error("create " + dir.string() + " (run as administrator?): " + ec.message());
  return Ok();
}

// copyFile creates the program with mode 0755 already.
Result<void> protectProgram(const fs::path& /*program*/) { return Ok(); }

Result<void> swapProgram(const fs::path& next, const fs::path& program) {
  std::error_code ec;
  fs::rename(next, program, ec);
  if (ec) return Error(fmt::format("rename {} to {}: {}", next.string(), program.string(), ec.message()));
  return Ok();
}

Result<pendingStep> removeProgram(const removalPlan& plan, removalLists& lists) {
  for (const auto& p : plan.programs) {
    if (present(p)) note(lists, p, removeFile(p));
  }
  const bool root = plan.programDir.empty() || plan.programDir == plan.programDir.root_path();
  if (!root && ::rmdir(plan.programDir.c_str()) == 0) lists.removed.push_back(plan.programDir.string());
  return pendingStep();
}

void finishRemovalHost(const pendingStep& /*pending: none in Unix builds*/, bool as_service) {
  if (as_service && present("/run/systemd/system")) {
    // systemd would otherwise see the service end by itself and restart it;
    // the stop it queues ends this process.
    (void)base::RunCommand(base::Context::Background(),
                           {.Args = {"systemctl", "--no-block", "stop", serviceSpec().Name}, .Env = std::nullopt});
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  std::fflush(nullptr);
  // Other tasks may still run: no destructors of this process run after
  // its files are gone.
  ::_exit(0);
}

std::optional<Result<void>> runHostCommand(const process&, std::string_view, std::span<const std::string>) {
  return std::nullopt;
}

}  // namespace quorvane::agentcmd
