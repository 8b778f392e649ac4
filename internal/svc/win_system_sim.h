#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc/win_system.h"

namespace quorvane::svc {

// Operations a test can make fail.
enum class SimSCMOp {
  Connect,
  Open,
  Create,
  Delete,
  Start,
  Stop,
  Query,
  QueryConfig,
  ChangeConfig,
  SetFailureActions,
  Close,
  Executable,
  StartDetached,
};

// How a simulated service behaves over time, on the clock given by SetClock.
struct SimServiceBehaviour {
  // A stop control leaves it stop pending this long; nullopt: it stops at once.
  std::optional<std::chrono::milliseconds> StopTakes;
  // It stops by itself this long after it reached running.
  std::optional<std::chrono::milliseconds> StopsAfterStart;
  // The process id it reports while not stopped.
  std::uint32_t ProcessID = 0;
};

// An in-memory service control manager: registered services with their
// state and failure actions, a dispatcher that runs a program until the
// service is stopped, and a record of detached launches. Thread-safe.
class SimWinSystem final : public WinSystem {
 public:
  SimWinSystem();

  // Set-up.
  void SetExecutable(std::string path);
  void SetIsService(bool under_manager);
  void Fail(SimSCMOp op, Error err);
  // Registers a service as another installer would.
  void AddService(ServiceRecord record, ServiceState state = ServiceState::Stopped);
  // Sets its start type to disabled.
  void DisableService(std::string_view name);
  // The clock that paces behaviours; unset, time stands still.
  void SetClock(const base::Clock& clock);
  void SetBehaviour(std::string_view name, SimServiceBehaviour behaviour);
  // Sets the state from outside, as the end of the service's process does.
  void SetState(std::string_view name, ServiceState state);
  // Ends WaitInterrupt, as Ctrl+C would.
  void Interrupt();

  // Inspection.
  std::optional<ServiceRecord> Record(std::string_view name) const;
  std::optional<ServiceState> StateOf(std::string_view name) const;
  std::optional<FailureActions> FailureActionsOf(std::string_view name) const;
  std::vector<std::string> DetachedLaunches() const;
  int OpenHandles() const;
  std::optional<std::string> DescriptionOf(std::string_view name) const;
  // How often an operation was called, failed calls included.
  int Calls(SimSCMOp op) const;
  // Whether Dispatch is running the named service now.
  bool Dispatching(std::string_view name) const;

  // WinSystem.
  Result<SCHandle> Connect() override;
  Result<SCHandle> OpenService(SCHandle manager, std::string_view name) override;
  Result<SCHandle> CreateService(SCHandle manager, const ServiceRecord& record) override;
  Result<void> DeleteService(SCHandle service) override;
  Result<void> StartService(SCHandle service) override;
  Result<void> StopService(SCHandle service) override;
  Result<ServiceState> QueryState(SCHandle service) override;
  Result<ServiceStatus> QueryStatus(SCHandle service) override;
  Result<ServiceConfig> QueryConfig(SCHandle service) override;
  Result<void> ChangeConfig(SCHandle service, const ConfigChange& change) override;
  Result<void> SetFailureActions(SCHandle service, const FailureActions& actions) override;
  Result<void> CloseServiceHandle(SCHandle h) override;
  Result<bool> IsService() override;
  Result<void> Dispatch(const base::Context& ctx, std::string_view name, Program& program) override;
  void WaitInterrupt(const base::Context& ctx) override;
  Result<std::string> Executable() override;
  Result<void> StartDetached(std::string_view command_line) override;

 private:
  struct Entry {
    ServiceRecord record;
    ServiceState state = ServiceState::Stopped;
    std::optional<FailureActions> failure_actions;
    bool dispatching = false;
    bool stop_requested = false;
    SimServiceBehaviour behaviour;
    base::Time stop_due;
    base::Time running_since;
    std::uint32_t start_type = kStartAuto;
  };
  struct OpenHandle {
    bool manager = false;
    std::string name;
  };

  std::optional<Error> FailureLocked(SimSCMOp op);
  base::Time NowLocked() const;
  // Applies what the behaviour did since the last look.
  void AdvanceLocked(Entry& entry);
  void NotifyChanged();
  Result<Entry*> ServiceLocked(SCHandle h);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string executable_;
  bool under_manager_ = false;
  bool interrupted_ = false;
  std::map<SimSCMOp, Error> failures_;
  std::map<SimSCMOp, int> calls_;
  const base::Clock* clock_ = nullptr;
  std::map<std::string, Entry> services_;
  std::map<SCHandle, OpenHandle> handles_;
  SCHandle next_handle_ = 1;
  std::vector<std::string> launches_;
};

}  // namespace quorvane::svc
