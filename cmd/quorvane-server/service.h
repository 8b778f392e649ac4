#pragma once

// The service command and service mode: registering, controlling and
// running quorvane-server as a service of the operating system.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wake.h"
#include "logging/logging.h"
#include "selfupdate/selfupdate.h"
#include "server_process.h"
#include "startup.h"
#include "svc/svc.h"

namespace quorvane::servercmd {

// The update state as service mode consults it.
class updateRecovery {
 public:
  virtual ~updateRecovery() = default;
  virtual Result<selfupdate::Recovery> Recover(std::string_view version) = 0;
  virtual Result<selfupdate::Recovery> AbortPending(std::string_view version) = 0;
};

// Everything service mode reaches outside itself; the defaults are this
// system's, tests replace them.
struct serviceDeps {
  svc::Runner* runner = &svc::DefaultRunner();
  svc::WinSystem* win = &svc::DefaultWinSystem();
  updateRecovery* updates = nullptr;  // null: the self-update package's state
  std::function<Result<serverConfig>(const Process&, std::string_view cfgPath, RunMode mode)> load;
  std::function<Result<void>(const base::Context&, serverConfig&)> serve;
  std::function<Result<void>(std::string_view version)> syncVersion;
  // Starts "<program> service restart" detached from this process.
  std::function<Result<void>()> restartDetached;
  // Ends the process with a status; in tests it records and returns.
  std::function<void(int status)> exit;
  const base::Clock* clock = &base::RealClock::Get();
  std::string version;
};

// Starts "<program> service restart" in a process group of its own, which
// the service manager's stop of this service does not wait for, with PATH
// as its only environment; a thread reaps it. Returns once it started.
Result<void> restartDetachedProcess(const std::filesystem::path& program);

// The defaults of this system, with the fields deps leaves unset filled in.
serviceDeps withServiceDefaults(serviceDeps deps);

// The words after "service": the action first, none meaning "status".
Result<void> runServiceCommand(const Process& proc, std::span<const std::string> args, serviceDeps deps = {});

// The words after "install" to the configuration path the service pins:
// absolute, or empty when none is pinned.
Result<std::string> resolveServiceConfig(const Process& proc, std::span<const std::string> args);

// Registers the service with cfgPath (may be empty) and hardens the
// installation; the console's service manager installs through it too.
Result<void> installService(std::string_view cfgPath, const logging::Logger& logger, svc::Runner& runner);

// What the service wrapper runs under "service run".
class serviceProgram final : public svc::Program {
 public:
  serviceProgram(const Process& proc, std::vector<std::string> args, serviceDeps deps);
  ~serviceProgram() override;
  serviceProgram(const serviceProgram&) = delete;
  serviceProgram& operator=(const serviceProgram&) = delete;

  // Prepares the run and starts the server in a task of its own; returns
  // the start-up failure that leaves no rollback.
  Result<void> Start() override;
  // Ends the server run and waits for it at most 20 s; never fails.
  Result<void> Stop() override;
  // The restart hook of the run: a detached "service restart", or when that
  // cannot start, the stop and exit status 75.
  void restart();

 private:
  // The server task's result; the slot holds one, so the task never waits.
  struct runState {
    std::mutex mu;
    std::optional<Result<void>> result;
    base::Wake done;
    serverConfig sc;
  };
  void serverTask(std::shared_ptr<runState> state, base::Context ctx);

  const Process& proc_;
  std::vector<std::string> args_;
  serviceDeps deps_;
  std::shared_ptr<logging::Logger> logger_;
  base::CancelFunc cancel_;
  std::shared_ptr<runState> errc_;
  std::thread task_;
  std::mutex restartMu_;
  std::thread restarter_;
};

// How long Stop waits for the server run.
inline constexpr auto kServiceStopWait = std::chrono::seconds(20);

}  // namespace quorvane::servercmd
