// The agent's installation on Unix systems: root rights, /opt, POSIX
// modes, a rename for the update and systemd for the end of a removal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "install.h"
#include "svc/systemd.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;

// Starts program with args in a session of its own (its own process group,
// no controlling terminal) with PATH as its only environment; a thread
// reaps it. Returns once it started.
Result<void> spawnDetachedRestart(const fs::path& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; fd++) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path_var = "PATH=";
  if (const char* p = std::getenv("PATH")) path_var += p;
  std::vector<char*> envp{path_var.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(fmt::format("start {}: {}", program.string(), base::ErrnoText(rc)));
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Ok();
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
  if (!root && removeEmptyDir(plan.programDir)) lists.removed.push_back(plan.programDir.string());
  return pendingStep();
}

void finishRemovalHost(const pendingStep& /*pending: none in Unix builds*/, bool as_service) {
  if (as_service && svc::SystemdRuns()) {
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

void prepareHostProcess() { std::signal(SIGPIPE, SIG_IGN); }

Result<fs::path> hostRunningProgram() {
  // Read once: after a swap the link names the replaced file as deleted.
  static const std::pair<fs::path, std::string> found = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return std::pair<fs::path, std::string>{p, ec ? ec.message() : std::string()};
  }();
  if (!found.second.empty()) return Error("find the running program: " + found.second);
  return found.first;
}

Result<void> restartService() {
  if (!svc::SystemdRuns()) {
    QV_ASSIGN_OR_RETURN(fs::path program, runningProgram());
    return spawnDetachedRestart(program, {"service", "restart"});
  }
  const std::string& name = serviceSpec().Name;
  auto ran = base::RunCommand(base::Context::Background(), {.Args = {"systemctl", "--no-block", "restart", name}});
  if (!ran) return Wrap("systemctl --no-block restart " + name, std::move(ran).error());
  // Ended by a signal: systemd stopping this service took systemctl along.
  if (ran->Signal != 0) return Ok();
  if (ran->ExitCode != 0) {
    return Error(fmt::format("systemctl --no-block restart {}: exit status {}: {}", name, ran->ExitCode,
                             base::TrimSpace(ran->Output)));
  }
  return Ok();
}

std::optional<Result<void>> runHostCommand(const process&, std::string_view, std::span<const std::string>) {
  return std::nullopt;
}

}  // namespace quorvane::agentcmd
