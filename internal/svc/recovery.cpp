#include <array>

#include "svc/svc.h"

namespace quorvane::svc {

Result<void> SetRecovery(WinSystem& system, SCHandle service) {
  using std::chrono::milliseconds;
  FailureActions actions{
      .ResetPeriod = std::chrono::seconds(86400),
      .Actions =
          {
              {.Type = FailureActionType::Restart, .Delay = milliseconds(10'000)},
              {.Type = FailureActionType::Restart, .Delay = milliseconds(30'000)},
              {.Type = FailureActionType::Restart, .Delay = milliseconds(60'000)},
          },
  };
  return system.SetFailureActions(service, actions);
}

Result<void> Spec::EnsureRecovery(WinSystem& system) const {
  QV_ASSIGN_OR_RETURN(SCHandle manager, system.Connect());
  auto service = system.OpenService(manager, Name);
  if (!service) {
    (void)system.CloseServiceHandle(manager);
    return std::move(service).error();
  }
  Result<void> first = SetRecovery(system, *service);
  auto closed_service = system.CloseServiceHandle(*service);
  if (first && !closed_service) first = std::move(closed_service);
  auto closed_manager = system.CloseServiceHandle(manager);
  if (first && !closed_manager) first = std::move(closed_manager);
  return first;
}

Result<void> RestartDetached(WinSystem& system) {
  QV_ASSIGN_OR_RETURN(std::string program, system.Executable());
  const std::array<std::string, 2> args{"service", "restart"};
  QV_ASSIGN_OR_RETURN(std::string command_line, WindowsCommandLine(program, args));
  return system.StartDetached(command_line);
}

}  // namespace quorvane::svc
