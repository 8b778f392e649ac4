#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// The service runner: one way to register, control, query and run a program
// as a service of the operating system's service manager.
namespace quorvane::svc {

// The service manager does not know the service.
inline constexpr Sentinel ErrNotInstalled{"the service is not installed"};
// No service manager runs on this host (a container, a system without
// systemd as its init).
inline constexpr Sentinel ErrNoServiceManager{"no service manager runs on this host"};

// What the runner registers.
struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  // Arguments after the program's own path.
  std::vector<std::string> Arguments;
  // Empty: the service manager's default.
  std::string WorkingDirectory;
  // Started again 10 s after every failed exit, without a limit on starts.
  bool RestartOnFailure = false;
};

// A program run as a service. Start must return promptly; Stop ends what
// Start began.
class Program {
 public:
  virtual ~Program() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

enum class State { Unknown, Running, Stopped };

// One service of the service manager for one program. Errors of the service
// manager are returned as it gives them; a service it does not know fails
// with ErrNotInstalled ("service NAME is not installed").
class Service {
 public:
  virtual ~Service() = default;
  // Runs the program: Start, then Stop when the service manager (or, from a
  // console, an interrupt or the end of ctx) asks the service to stop.
  // A Start error is returned and the service fails to start.
  virtual Result<void> Run(const base::Context& ctx) = 0;
  // Registers an automatically started service under the system account;
  // "service NAME already exists" when the name is taken.
  virtual Result<void> Install(const base::Context& ctx) = 0;
  virtual Result<void> Uninstall(const base::Context& ctx) = 0;
  virtual Result<void> Start(const base::Context& ctx) = 0;
  // Returns once the service has stopped.
  virtual Result<void> Stop(const base::Context& ctx) = 0;
  virtual Result<void> Restart(const base::Context& ctx) = 0;
  virtual Result<State> Status(const base::Context& ctx) = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // A service handle for program, which must outlive it.
  virtual Result<std::unique_ptr<Service>> New(Program& program, const Config& config) = 0;
  // The name of the service system, such as "linux-systemd".
  virtual std::string Platform() const = 0;
};

// "service NAME is not installed", carrying ErrNotInstalled.
Error NotInstalled(std::string_view name);
// "service NAME already exists".
Error AlreadyExists(std::string_view name);

}  // namespace quorvane::svc
