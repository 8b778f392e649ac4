#pragma once

// The service command: registers, controls and queries the agent's service,
// and runs the agent as that service ("service run").

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.h"
#include "base/context.h"
#include "base/error.h"
#include "dispatch.h"
#include "svc/svc.h"

namespace quorvane::agentcmd {

// The words after "service": the action first, none meaning "status".
// Install also sets the recovery actions through win where the service
// manager is Windows'.
Result<void> runServiceCommand(const process& proc, std::span<const std::string> words,
                               svc::Runner& runner = svc::DefaultRunner(),
                               svc::WinSystem& win = svc::DefaultWinSystem());

// The words after "install" to the absolute path of the configuration the
// service loads ("agent.yaml" when -config is not given); the file must exist.
Result<std::string> agentServiceConfig(const process& proc, std::span<const std::string> words);

// err when set; otherwise prints line and a line feed on proc.Out.
Result<void> report(const process& proc, Result<void> err, std::string_view line);

// Whether the service logs into "service.log" in its data folder: a Windows
// service has no standard error, while systemd keeps the agent's in the
// journal.
#ifdef _WIN32
inline constexpr bool kServiceLogFile = true;
#else
inline constexpr bool kServiceLogFile = false;
#endif

// What the service wrapper runs: the agent loop in a task of its own, in
// service mode.
class agentService final : public svc::Program {
 public:
  // restart_op is the restart that the loop hands to the server's restart
  // and update commands; log_file sends the loop's log into service.log.
  agentService(const process& proc, std::vector<std::string> args,
               std::function<Result<void>()> restart_op = restartService, bool log_file = kServiceLogFile);
  ~agentService() override;
  agentService(const agentService&) = delete;
  agentService& operator=(const agentService&) = delete;

  // Parses the words after "run", moves into the configuration's folder and
  // starts the loop; returns at once.
  Result<void> Start() override;
  // Ends the loop and waits for it without a limit; its result is dropped.
  // Never fails, also before Start.
  Result<void> Stop() override;

 private:
  const process& proc_;
  std::vector<std::string> args_;
  std::function<Result<void>()> restart_;
  bool logFile_;
  base::CancelFunc cancel_;
  // The loop's task leaves its result here and ends, whether or not Stop
  // ever comes; Stop reads it only after joining the task.
  std::optional<Result<void>> done_;
  std::thread task_;
};

}  // namespace quorvane::agentcmd
