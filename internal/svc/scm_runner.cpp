#include <optional>

#include "base/duration.h"
#include "base/strings.h"
#include "base/wake.h"
#include "svc/win_system.h"

namespace quorvane::svc {
namespace {

constexpr std::chrono::seconds kStopLimit{30};
constexpr std::chrono::milliseconds kStopPoll{250};

// Closes service-manager handles in reverse order of opening and keeps the
// first error of the whole operation.
class handleScope {
 public:
  explicit handleScope(WinSystem& system) : system_(system) {}
  handleScope(const handleScope&) = delete;
  handleScope& operator=(const handleScope&) = delete;
  ~handleScope() { (void)Close(); }

  void Keep(SCHandle h) { handles_.push_back(h); }
  Result<void> Close() {
    std::optional<Error> first;
    while (!handles_.empty()) {
      auto closed = system_.CloseServiceHandle(handles_.back());
      handles_.pop_back();
      if (!closed && !first) first = std::move(closed).error();
    }
    if (first) return *first;
    return Ok();
  }

 private:
  WinSystem& system_;
  std::vector<SCHandle> handles_;
};

class scmService final : public Service {
 public:
  scmService(WinSystem& system, const base::Clock& clock, Program& program, Config config)
      : system_(system), clock_(clock), program_(program), config_(std::move(config)) {}

  Result<void> Run(const base::Context& ctx) override {
    auto under_manager = system_.IsService();
    if (under_manager && *under_manager) return system_.Dispatch(ctx, config_.Name, program_);
    QV_RETURN_IF_ERROR(program_.Start());
    system_.WaitInterrupt(ctx);
    return program_.Stop();
  }

  Result<void> Install(const base::Context&) override {
    QV_ASSIGN_OR_RETURN(std::string program, system_.Executable());
    QV_ASSIGN_OR_RETURN(std::string command_line, WindowsCommandLine(program, config_.Arguments));
    handleScope handles(system_);
    QV_ASSIGN_OR_RETURN(SCHandle manager, system_.Connect());
    handles.Keep(manager);
    if (auto existing = system_.OpenService(manager, config_.Name); existing) {
      handles.Keep(*existing);
      return AlreadyExists(config_.Name);
    } else if (!existing.error().Is(ErrServiceDoesNotExist)) {
      return std::move(existing).error();
    }
    QV_ASSIGN_OR_RETURN(SCHandle service, system_.CreateService(manager, ServiceRecord{
                                                                            .Name = config_.Name,
                                                                            .DisplayName = config_.DisplayName,
                                                                            .Description = config_.Description,
                                                                            .BinaryPath = command_line,
                                                                        }));
    handles.Keep(service);
    return handles.Close();
  }

  Result<void> Uninstall(const base::Context&) override {
    return withService([&](SCHandle service) { return system_.DeleteService(service); });
  }

  Result<void> Start(const base::Context&) override {
    return withService([&](SCHandle service) { return system_.StartService(service); });
  }

  Result<void> Stop(const base::Context& ctx) override {
    return withService([&](SCHandle service) -> Result<void> {
      QV_RETURN_IF_ERROR(system_.StopService(service));
      return waitStopped(ctx, service);
    });
  }

  Result<void> Restart(const base::Context& ctx) override {
    return withService([&](SCHandle service) -> Result<void> {
      QV_ASSIGN_OR_RETURN(ServiceState state, system_.QueryState(service));
      if (state != ServiceState::Stopped) {
        QV_RETURN_IF_ERROR(system_.StopService(service));
        QV_RETURN_IF_ERROR(waitStopped(ctx, service));
      }
      return system_.StartService(service);
    });
  }

  Result<State> Status(const base::Context&) override {
    State out = State::Unknown;
    QV_RETURN_IF_ERROR(withService([&](SCHandle service) -> Result<void> {
      QV_ASSIGN_OR_RETURN(ServiceState state, system_.QueryState(service));
      if (state == ServiceState::Running) out = State::Running;
      if (state == ServiceState::Stopped) out = State::Stopped;
      return Ok();
    }));
    return out;
  }

 private:
  template <class Fn>
  Result<void> withService(Fn&& fn) {
    handleScope handles(system_);
    QV_ASSIGN_OR_RETURN(SCHandle manager, system_.Connect());
    handles.Keep(manager);
    auto service = system_.OpenService(manager, config_.Name);
    if (!service) {
      if (service.error().Is(ErrServiceDoesNotExist)) return NotInstalled(config_.Name);
      return std::move(service).error();
    }
    handles.Keep(*service);
    Result<void> done = fn(*service);
    Result<void> closed = handles.Close();
    if (!done) return done;
    return closed;
  }

  Result<void> waitStopped(const base::Context& ctx, SCHandle service) {
    auto deadline = clock_.Now() + kStopLimit;
    while (true) {
      QV_ASSIGN_OR_RETURN(ServiceState state, system_.QueryState(service));
      if (state == ServiceState::Stopped) return Ok();
      if (clock_.Now() >= deadline) {
        return Error("service " + config_.Name + " did not stop within " + base::FormatDuration(kStopLimit));
      }
      if (!base::Sleep(ctx, clock_, kStopPoll)) return *ctx.Err();
    }
  }

  WinSystem& system_;
  const base::Clock& clock_;
  Program& program_;
  Config config_;
};

class scmRunner final : public Runner {
 public:
  scmRunner(WinSystem& system, const base::Clock& clock) : system_(system), clock_(clock) {}

  Result<std::unique_ptr<Service>> New(Program& program, const Config& config) override {
    return std::unique_ptr<Service>(std::make_unique<scmService>(system_, clock_, program, config));
  }

  std::string Platform() const override { return "windows-service"; }

 private:
  WinSystem& system_;
  const base::Clock& clock_;
};

}  // namespace

int StateNumber(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return 1;
    case ServiceState::StartPending: return 2;
    case ServiceState::StopPending: return 3;
    case ServiceState::Running: return 4;
    case ServiceState::Paused: return 7;
  }
  return 0;
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes count as escapes only right before a quote.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

Result<std::string> WindowsCommandLine(std::string_view program, std::span<const std::string> args) {
  // The program name is read up to the next quote without escapes; an
  // unquoted path with blanks would let C:\Program.exe stand in for it.
  if (program.empty() || program.find('"') != std::string_view::npos) {
    return Error("program path " + base::Quote(program) + " cannot be put on a command line");
  }
  std::string out = "\"" + std::string(program) + "\"";
  for (const auto& arg : args) out += " " + QuoteWindowsArg(arg);
  return out;
}

std::unique_ptr<Runner> NewSCMRunner(WinSystem& system, const base::Clock& clock) {
  return std::make_unique<scmRunner>(system, clock);
}

}  // namespace quorvane::svc
