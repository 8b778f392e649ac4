#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "svc/runner.h"
#include "svc/win_system.h"

namespace quorvane::svc {

// The exit status of service mode when the detached restart after an update
// could not be started: the recovery actions then start the service again.
inline constexpr int kDetachedRestartFailedExit = 75;

// The service runner of this system (the Windows service control manager
// or systemd). Never destroyed.
Runner& DefaultRunner();
// The Windows layer of this system; on Linux every operation fails with
// ErrNotWindows. Never destroyed.
WinSystem& DefaultWinSystem();

// The identity of one service. The operations build a fresh runner handle
// each time and keep nothing; any task may call them.
struct Spec {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // Restarted by the service manager after a failed exit, as the Windows
  // recovery actions do (systemd).
  bool RestartOnFailure = false;

  // A service handle for program (which must outlive it), registered
  // without a configuration path; service mode runs it.
  Result<std::unique_ptr<Service>> New(Program& program, Runner& runner = DefaultRunner()) const;
  // Registers the service; a relative configuration path is made absolute
  // first, and an empty one registers a service without "-config".
  Result<void> Install(const base::Context& ctx, std::string_view config_path,
                       Runner& runner = DefaultRunner()) const;
  Result<void> Uninstall(const base::Context& ctx, Runner& runner = DefaultRunner()) const;
  Result<void> Start(const base::Context& ctx, Runner& runner = DefaultRunner()) const;
  Result<void> Stop(const base::Context& ctx, Runner& runner = DefaultRunner()) const;
  Result<void> Restart(const base::Context& ctx, Runner& runner = DefaultRunner()) const;
  // "running", "stopped", "not installed" or "unknown"; other failures of
  // the runner are errors.
  Result<std::string> Status(const base::Context& ctx, Runner& runner = DefaultRunner()) const;
  // Sets the recovery actions on the installed service of this name
  // (Windows). The first error met is returned unchanged.
  Result<void> EnsureRecovery(WinSystem& system = DefaultWinSystem()) const;

 private:
  enum class Action { Install, Uninstall, Start, Stop, Restart };
  Config config(std::string_view config_path) const;
  Result<void> control(const base::Context& ctx, Action action, std::string_view config_path,
                       Runner& runner) const;
};

// A control of the service command that needs no argument: the operation
// and the line printed once it succeeds.
struct Control {
  std::string_view Action;
  Result<void> (Spec::*Run)(const base::Context&, Runner&) const;
  std::string_view Done;
};
// The control named action ("uninstall", "start", "stop", "restart"), or
// null for any other word.
const Control* FindControl(std::string_view action);

// The server's identity: "quorvane-server", "Quorvane Server".
const Spec& ServerSpec();

// The operations of ServerSpec() on this system's runner.
Result<std::unique_ptr<Service>> New(Program& program);
Result<void> Install(const base::Context& ctx, std::string_view config_path);
Result<void> Uninstall(const base::Context& ctx);
Result<void> Start(const base::Context& ctx);
Result<void> Stop(const base::Context& ctx);
Result<void> Restart(const base::Context& ctx);
Result<std::string> Status(const base::Context& ctx);
Result<void> EnsureRecovery();

// The runner's name for the service system in use.
std::string Platform(const Runner& runner = DefaultRunner());

// The arguments of the service command line: "service", "run", then
// "-config" and the path when one is given.
std::vector<std::string> RunArgs(std::string_view config_path);

// Sets the failure actions of an open service: restart after 10 s, 30 s and
// 60 s (the last repeating), the count reset after one day.
Result<void> SetRecovery(WinSystem& system, SCHandle service);

// Starts "<this program> service restart" as a process of its own, which
// survives the stop of this service (Windows). Returns once it is started.
Result<void> RestartDetached(WinSystem& system = DefaultWinSystem());

}  // namespace quorvane::svc
