// The service command and the agent as a service of the service manager.
#include "service.h"

#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "program_identity.h"
#include "svc/stop_signals.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;

void printServiceLine(const process& proc, std::string_view line) {
  std::fprintf(proc.Out, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(proc.Out);
}

// The command that runs this program in the foreground with path, for a
// host where it cannot be a service.
std::string runLine(const std::string& path) {
  auto program = hostOps().RunningProgram();
  const std::string self = program ? base::UTF8Of(*program) : std::string(programFileName());
  return base::Quote(self) + " -config " + base::Quote(path);
}

}  // namespace

Result<void> report(const process& proc, Result<void> err, std::string_view line) {
  if (!err) return err;
  printServiceLine(proc, line);
  return Ok();
}

Result<std::string> agentServiceConfig(const process& proc, std::span<const std::string> words) {
  cli::FlagSet flags("service-install", proc.Err);
  std::string path;
  flags.StringVar(&path, "config", "", "config file the installed service loads");
  QV_RETURN_IF_ERROR(flags.Parse(words));
  if (path.empty()) path = "agent.yaml";
  std::error_code ec;
  fs::path absolute = fs::absolute(base::PathFromUTF8(path), ec);
  if (ec) return Error("make " + base::Quote(path) + " absolute: " + ec.message());
  const fs::file_status st = fs::status(absolute, ec);
  if (!ec && !fs::exists(st)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) {
    return Wrap("config file for the service (use -config <path>)",
                Error("stat " + base::UTF8Of(absolute) + ": " + base::ErrnoText(ec.value())));
  }
  return base::UTF8Of(absolute);
}

Result<void> runServiceCommand(const process& proc, std::span<const std::string> words, svc::Runner& runner,
                               svc::WinSystem& win) {
  const svc::Spec& spec = serviceSpec();
  const base::Context ctx = base::Context::Background();
  const std::string action = words.empty() ? "status" : words[0];
  const auto rest = words.empty() ? words : words.subspan(1);

  if (action == "install") {
    QV_ASSIGN_OR_RETURN(std::string path, agentServiceConfig(proc, rest));
    if (auto installed = spec.Install(ctx, path, runner); !installed) {
      if (!installed.error().Is(svc::ErrNoServiceManager)) return installed;
      return Error(installed.error().Message() + ": run the agent in the foreground instead: " + runLine(path))
          .Tag(svc::ErrNoServiceManager);
    }
    // Recovery actions exist only under the Windows service control manager:
    // they start the agent again after a failed exit, also after an update
    // whose detached restart could not start.
    if (auto r = spec.EnsureRecovery(win); !r && !r.error().Is(svc::ErrNotWindows)) {
      printServiceLine(proc, "warning: could not set the service recovery actions: " + r.error().Message());
    }
    printServiceLine(proc, "service installed: " + svc::Platform(runner) + " using config " + path);
    return Ok();
  }
  if (const svc::Control* c = svc::FindControl(action)) return report(proc, (spec.*c->Run)(ctx, runner), c->Done);
  if (action == "status") {
    QV_ASSIGN_OR_RETURN(std::string state, spec.Status(ctx, runner));
    printServiceLine(proc, "service status: " + state + " (" + svc::Platform(runner) + ")");
    return Ok();
  }
  if (action == "run") {
    agentService program(proc, std::vector<std::string>(rest.begin(), rest.end()));
    QV_ASSIGN_OR_RETURN(auto service, spec.New(program, runner));
    if (!proc.WatchSignals) return service->Run(proc.Stop);
    // The stop signals are blocked in every thread: the watch turns them
    // into the end of the context the wrapper's run waits on.
    QV_ASSIGN_OR_RETURN(auto watch, svc::SignalWatch::Start(proc.Stop));
    return service->Run(watch->Context());
  }
  return Error("unknown service action " + base::Quote(action) +
               " (use install/uninstall/start/stop/restart/status)");
}

agentService::agentService(const process& proc, std::vector<std::string> args,
                           std::function<Result<void>()> restart_op, bool log_file)
    : proc_(proc), args_(std::move(args)), restart_(std::move(restart_op)), logFile_(log_file) {}

agentService::~agentService() { (void)Stop(); }

Result<void> agentService::Start() {
  cli::FlagSet flags("service-run", proc_.Err);
  std::string path;
  flags.StringVar(&path, "config", "", "path to YAML config file");
  QV_RETURN_IF_ERROR(flags.Parse(args_));
  if (!path.empty()) {
    fs::path folder = base::PathFromUTF8(path).parent_path();
    std::error_code ec;
    if (!folder.empty()) fs::current_path(folder, ec);
    if (ec) return Error("change to " + base::UTF8Of(folder) + ": " + base::ErrnoText(ec.value()));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = std::move(cancel);
  runOptions opts{.ConfigPath = path, .Restart = restart_, .Env = proc_.Env, .ServiceLog = logFile_};
  task_ = std::thread([this, opts = std::move(opts), c = ctx] { done_.emplace(runAgent(c, opts)); });
  return Ok();
}

Result<void> agentService::Stop() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
  return Ok();
}

}  // namespace quorvane::agentcmd
