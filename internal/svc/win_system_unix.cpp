#include "svc/win_system.h"

namespace quorvane::svc {
namespace {

Error notWindows() { return Error(ErrNotWindows); }

// Linux has no service control manager: every operation answers so.
class unixWinSystem final : public WinSystem {
 public:
  Result<SCHandle> Connect() override { return notWindows(); }
  Result<SCHandle> OpenService(SCHandle, std::string_view) override { return notWindows(); }
  Result<SCHandle> CreateService(SCHandle, const ServiceRecord&) override { return notWindows(); }
  Result<void> DeleteService(SCHandle) override { return notWindows(); }
  Result<void> StartService(SCHandle) override { return notWindows(); }
  Result<void> StopService(SCHandle) override { return notWindows(); }
  Result<ServiceState> QueryState(SCHandle) override { return notWindows(); }
  Result<ServiceStatus> QueryStatus(SCHandle) override { return notWindows(); }
  Result<ServiceConfig> QueryConfig(SCHandle) override { return notWindows(); }
  Result<void> ChangeConfig(SCHandle, const ConfigChange&) override { return notWindows(); }
  Result<void> SetFailureActions(SCHandle, const FailureActions&) override { return notWindows(); }
  Result<void> CloseServiceHandle(SCHandle) override { return notWindows(); }
  Result<bool> IsService() override { return false; }
  Result<void> Dispatch(const base::Context&, std::string_view, Program&) override { return notWindows(); }
  void WaitInterrupt(const base::Context& ctx) override { ctx.Wait(); }
  Result<std::string> Executable() override { return notWindows(); }
  Result<void> StartDetached(std::string_view) override { return notWindows(); }
};

}  // namespace

std::unique_ptr<WinSystem> NewUnixWinSystem() { return std::make_unique<unixWinSystem>(); }

}  // namespace quorvane::svc
