#include "svc/svc.h"

#include <filesystem>

#include "base/file.h"
#include "base/strings.h"

namespace quorvane::svc {
namespace {

// Stands in where the runner needs a program but only the service manager
// is driven; it is never run.
class noopProgram final : public Program {
 public:
  Result<void> Start() override { return Ok(); }
  Result<void> Stop() override { return Ok(); }
};

}  // namespace

Error NotInstalled(std::string_view name) {
  return Error("service " + std::string(name) + " is not installed").Tag(ErrNotInstalled);
}

Error AlreadyExists(std::string_view name) { return Error("service " + std::string(name) + " already exists"); }

std::vector<std::string> RunArgs(std::string_view config_path) {
  std::vector<std::string> args{"service", "run"};
  if (!config_path.empty()) {
    args.emplace_back("-config");
    args.emplace_back(config_path);
  }
  return args;
}

Config Spec::config(std::string_view config_path) const {
  Config c{.Name = Name, .DisplayName = DisplayName, .Description = Description, .Arguments = RunArgs(config_path),
           .RestartOnFailure = RestartOnFailure};
  if (!config_path.empty()) c.WorkingDirectory = base::UTF8Of(base::PathFromUTF8(config_path).parent_path());
  return c;
}

Result<void> Spec::control(const base::Context& ctx, Action action, std::string_view config_path,
                           Runner& runner) const {
  noopProgram program;
  QV_ASSIGN_OR_RETURN(auto service, runner.New(program, config(config_path)));
  switch (action) {
    case Action::Install: return service->Install(ctx);
    case Action::Uninstall: return service->Uninstall(ctx);
    case Action::Start: return service->Start(ctx);
    case Action::Stop: return service->Stop(ctx);
    case Action::Restart: return service->Restart(ctx);
  }
  return Ok();
}

Result<std::unique_ptr<Service>> Spec::New(Program& program, Runner& runner) const {
  return runner.New(program, config(""));
}

Result<void> Spec::Install(const base::Context& ctx, std::string_view config_path, Runner& runner) const {
  std::string path(config_path);
  if (!path.empty() && base::PathFromUTF8(path).is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(base::PathFromUTF8(path), ec);
    if (ec) return Error("make " + base::Quote(path) + " absolute: " + ec.message());
    path = base::UTF8Of(absolute);
  }
  return control(ctx, Action::Install, path, runner);
}

Result<void> Spec::Uninstall(const base::Context& ctx, Runner& runner) const {
  return control(ctx, Action::Uninstall, "", runner);
}

Result<void> Spec::Start(const base::Context& ctx, Runner& runner) const {
  return control(ctx, Action::Start, "", runner);
}

Result<void> Spec::Stop(const base::Context& ctx, Runner& runner) const {
  return control(ctx, Action::Stop, "", runner);
}

Result<void> Spec::Restart(const base::Context& ctx, Runner& runner) const {
  return control(ctx, Action::Restart, "", runner);
}

Result<std::string> Spec::Status(const base::Context& ctx, Runner& runner) const {
  noopProgram program;
  QV_ASSIGN_OR_RETURN(auto service, runner.New(program, config("")));
  auto state = service->Status(ctx);
  if (!state) {
    if (state.error().Is(ErrNotInstalled)) return std::string("not installed");
    return std::move(state).error();
  }
  switch (*state) {
    case State::Running: return std::string("running");
    case State::Stopped: return std::string("stopped");
    case State::Unknown: break;
  }
  return std::string("unknown");
}

const Spec& ServerSpec() {
  static const Spec spec{
      .Name = "quorvane-server",
      .DisplayName = "Quorvane Server",
      .Description = "Quorvane certificate manager server.",
      // The automatic rollback (exit 1) and a failed self-update restart
      // (exit 75) count on being started again.
      .RestartOnFailure = true,
  };
  return spec;
}

Result<std::unique_ptr<Service>> New(Program& program) { return ServerSpec().New(program); }
Result<void> Install(const base::Context& ctx, std::string_view config_path) {
  return ServerSpec().Install(ctx, config_path);
}
Result<void> Uninstall(const base::Context& ctx) { return ServerSpec().Uninstall(ctx); }
Result<void> Start(const base::Context& ctx) { return ServerSpec().Start(ctx); }
Result<void> Stop(const base::Context& ctx) { return ServerSpec().Stop(ctx); }
Result<void> Restart(const base::Context& ctx) { return ServerSpec().Restart(ctx); }
Result<std::string> Status(const base::Context& ctx) { return ServerSpec().Status(ctx); }
Result<void> EnsureRecovery() { return ServerSpec().EnsureRecovery(); }

const Control* FindControl(std::string_view action) {
  static constexpr Control kControls[] = {
      {"uninstall", &Spec::Uninstall, "service uninstalled"},
      {"start", &Spec::Start, "service started"},
      {"stop", &Spec::Stop, "service stopped"},
      {"restart", &Spec::Restart, "service restarted"},
  };
  for (const auto& c : kControls) {
    if (c.Action == action) return &c;
  }
  return nullptr;
}

std::string Platform(const Runner& runner) { return runner.Platform(); }

}  // namespace quorvane::svc
