#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "svc/runner.h"

// The Windows service control manager and process operations the service
// wrapper stands on. Errors carry the system's own text.
namespace quorvane::svc {

// The service control manager does not know the service.
inline constexpr Sentinel ErrServiceDoesNotExist{"The specified service does not exist as an installed service."};
// System error 1056: the service runs already.
inline constexpr Sentinel ErrServiceAlreadyRunning{"An instance of the service is already running."};
// System error 1062: the service is not running, so it takes no stop.
inline constexpr Sentinel ErrServiceNotActive{"The service has not been started."};
// System error 1072: a deleted service that some program still holds open.
inline constexpr Sentinel ErrServiceMarkedForDelete{"The specified service has been marked for deletion."};
// This system has no Windows service control manager.
inline constexpr Sentinel ErrNotWindows{"the Windows service control manager is not available on this system"};

// A handle of the service control manager or of one service; 0 is invalid.
using SCHandle = std::uint64_t;

enum class ServiceState { Stopped, StartPending, StopPending, Running, Paused };

// The service manager's number of a state: 1 stopped, 2 start pending, 3
// stop pending, 4 running, 7 paused.
int StateNumber(ServiceState state);

// The service manager's start types.
inline constexpr std::uint32_t kStartAuto = 2;
inline constexpr std::uint32_t kStartDemand = 3;
inline constexpr std::uint32_t kStartDisabled = 4;

// Error control values: ignore (log nothing) and normal.
inline constexpr std::uint32_t kErrorIgnore = 0;
inline constexpr std::uint32_t kErrorNormal = 1;

// A service as the service control manager registers it.
struct ServiceRecord {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // The command line the manager starts: the quoted program and its arguments.
  std::string BinaryPath;
  bool AutoStart = true;
  // The logon account; "LocalSystem" is the local system account.
  std::string Account = "LocalSystem";
  std::uint32_t ErrorControl = kErrorNormal;
};

// A service's registration as the manager reports it.
struct ServiceConfig {
  std::string BinaryPath;  // exactly as stored
  std::uint32_t StartType = kStartAuto;
  std::string Account;
  std::string DisplayName;
};

// What ChangeConfig writes: the command line, names, an automatic (not
// delayed) start as its own process. Account, password, error control,
// dependencies and load-order group stay as registered.
struct ConfigChange {
  std::string BinaryPath;
  // nullopt: left as registered.
  std::optional<std::string> DisplayName;
  std::optional<std::string> Description;
  // Start automatically, not delayed, as its own process.
  bool AutoStart = false;
};

// A service's state and the process that runs it (0: none).
struct ServiceStatus {
  ServiceState State = ServiceState::Stopped;
  std::uint32_t ProcessID = 0;
};

enum class FailureActionType { None, Restart, Reboot, RunCommand };

struct FailureAction {
  FailureActionType Type = FailureActionType::None;
  std::chrono::milliseconds Delay{0};
};

// What the manager does when the service fails; the last action repeats for
// later failures.
struct FailureActions {
  std::chrono::seconds ResetPeriod{0};
  std::string RebootMessage;
  std::string Command;
  std::vector<FailureAction> Actions;
};

// Thread-safe.
class WinSystem {
 public:
  virtual ~WinSystem() = default;

  // The service control manager of this computer, with full access.
  virtual Result<SCHandle> Connect() = 0;
  // A service of that manager, with full access; ErrServiceDoesNotExist.
  virtual Result<SCHandle> OpenService(SCHandle manager, std::string_view name) = 0;
  virtual Result<SCHandle> CreateService(SCHandle manager, const ServiceRecord& record) = 0;
  virtual Result<void> DeleteService(SCHandle service) = 0;
  virtual Result<void> StartService(SCHandle service) = 0;
  // Sends the stop control; does not wait.
  virtual Result<void> StopService(SCHandle service) = 0;
  virtual Result<ServiceState> QueryState(SCHandle service) = 0;
  virtual Result<ServiceStatus> QueryStatus(SCHandle service) = 0;
  virtual Result<ServiceConfig> QueryConfig(SCHandle service) = 0;
  virtual Result<void> ChangeConfig(SCHandle service, const ConfigChange& change) = 0;
  virtual Result<void> SetFailureActions(SCHandle service, const FailureActions& actions) = 0;
  virtual Result<void> CloseServiceHandle(SCHandle h) = 0;

  // Whether the service control manager started this process.
  virtual Result<bool> IsService() = 0;
  // Runs program as the named service until the manager stops it or ctx
  // ends: Start, report running, wait, Stop, report stopped.
  virtual Result<void> Dispatch(const base::Context& ctx, std::string_view name, Program& program) = 0;
  // Blocks until the console is interrupted or ctx ends.
  virtual void WaitInterrupt(const base::Context& ctx) = 0;

  // The path of the running program.
  virtual Result<std::string> Executable() = 0;
  // Starts a command line in a new process group, detached from the
  // console, with its window hidden, and does not wait for it.
  virtual Result<void> StartDetached(std::string_view command_line) = 0;
};

// One argument as the Windows command-line parser reads it back: quoted
// when empty or holding blanks or quotes, with backslashes doubled before a
// quote and at the end.
std::string QuoteWindowsArg(std::string_view arg);
// The program, always quoted (file names cannot hold quotes), then the
// quoted arguments.
Result<std::string> WindowsCommandLine(std::string_view program, std::span<const std::string> args);

// The Linux stand-in: every operation fails with ErrNotWindows.
std::unique_ptr<WinSystem> NewUnixWinSystem();

// The service control manager of this computer, over Win32 (Windows builds).
std::unique_ptr<WinSystem> NewWin32System();

// The runner over the Windows service control manager. The clock paces the
// wait for a stopping service.
std::unique_ptr<Runner> NewSCMRunner(WinSystem& system, const base::Clock& clock);

}  // namespace quorvane::svc
