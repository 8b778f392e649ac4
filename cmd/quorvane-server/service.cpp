#include "service.h"

#include <cstdlib>
#include <filesystem>

#include "appsentry/appsentry.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "config/config.h"
#include "serve.h"
#include "svc/stop_signals.h"
#include "version/version.h"

namespace quorvane::servercmd {
namespace {

namespace fs = std::filesystem;

class selfupdateRecovery final : public updateRecovery {
 public:
  Result<selfupdate::Recovery> Recover(std::string_view version) override { return selfupdate::Recover(version); }
  Result<selfupdate::Recovery> AbortPending(std::string_view version) override {
    return selfupdate::AbortPending(version);
  }
};

// Recovery actions exist only under the Windows service control manager;
// elsewhere there is nothing to set and nothing to warn about.
Result<void> ensureRecovery(svc::WinSystem& win) {
  auto r = svc::ServerSpec().EnsureRecovery(win);
  if (!r && r.error().Is(svc::ErrNotWindows)) return Ok();
  return r;
}

std::shared_ptr<logging::Logger> stderrLogger(const Process& proc) {
  return logging::New("info", "text", std::make_shared<logging::FDWriter>(fileno(proc.Err)));
}

}  // namespace

serviceDeps withServiceDefaults(serviceDeps deps) {
  static selfupdateRecovery recovery;
  if (deps.updates == nullptr) deps.updates = &recovery;
  if (!deps.load) deps.load = loadServer;
  if (!deps.serve) deps.serve = [](const base::Context& ctx, serverConfig& sc) { return serve(ctx, sc); };
  if (!deps.syncVersion) deps.syncVersion = appsentry::SyncVersion;
  if (!deps.restartDetached) deps.restartDetached = [] { return restartDetachedProcess(selfupdate::ProgramPath()); };
  if (!deps.exit) {
    deps.exit = [](int status) {
      std::fflush(nullptr);
      // Other tasks may still run: leave without running destructors under them.
      std::_Exit(status);
    };
  }
  if (deps.version.empty()) deps.version = version::Version;
  return deps;
}

Result<std::string> resolveServiceConfig(const Process& proc, std::span<const std::string> args) {
  cli::FlagSet flags("service-install", proc.Err);
  std::string path;
  flags.StringVar(&path, "config", "", "config file the installed service loads");
  QV_RETURN_IF_ERROR(flags.Parse(args));
  std::error_code ec;
  if (path.empty()) {
    if (!fs::exists(fs::symlink_status("config.yaml", ec))) return std::string();
    path = "config.yaml";
  }
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return Error("config file for the service: " + ec.message());
  if (auto found = base::ReadFileVersion(absolute); !found) {
    return Error("config file for the service: " + found.error().Message());
  }
  return absolute.string();
}

Result<void> installService(std::string_view cfgPath, const logging::Logger& logger, svc::Runner& runner) {
  QV_RETURN_IF_ERROR(svc::ServerSpec().Install(base::Context::Background(), cfgPath, runner));
  for (const auto& report : protectProgramDir()) report(logger);
  if (cfgPath.empty()) return Ok();
  // A configuration that does not load now may be fixed before the start:
  // the service is registered all the same.
  auto cfg = config::Load(cfgPath, base::CurrentEnvironment());
  if (!cfg) return Ok();
  config::ResolveServerPaths(cfgPath, *cfg);
  for (const auto& report : protectInstallation(pathsOf(cfgPath, *cfg), true, false)) report(logger);
  return Ok();
}

Result<void> runServiceCommand(const Process& proc, std::span<const std::string> args, serviceDeps deps) {
  deps = withServiceDefaults(std::move(deps));
  const svc::Spec& spec = svc::ServerSpec();
  svc::Runner& runner = *deps.runner;
  const base::Context ctx = base::Context::Background();
  const std::string action = args.empty() ? "status" : args[0];
  const auto rest = args.empty() ? args : args.subspan(1);

  if (action == "install") {
    QV_ASSIGN_OR_RETURN(std::string path, resolveServiceConfig(proc, rest));
    QV_RETURN_IF_ERROR(installService(path, *stderrLogger(proc), runner));
    if (auto r = ensureRecovery(*deps.win); !r) {
      Print(proc.Out, "warning: could not set the service recovery actions: " + r.error().Message() + "\n");
    }
    if (!path.empty()) {
      Print(proc.Out, "service installed: " + spec.Name + " using config " + path + "\n");
    } else {
      Print(proc.Out, "service installed: " + spec.Name +
                          "\n"
                          "warning: no config file pinned; the service will run on built-in defaults.\n"
                          "         Reinstall with \"service install -config <path>\" to pin one.\n");
    }
    return Ok();
  }
  if (const svc::Control* c = svc::FindControl(action)) {
    QV_RETURN_IF_ERROR((spec.*c->Run)(ctx, runner));
    Print(proc.Out, std::string(c->Done) + "\n");
    return Ok();
  }
  if (action == "status") {
    QV_ASSIGN_OR_RETURN(std::string state, spec.Status(ctx, runner));
    Print(proc.Out, "service status: " + state + " (" + svc::Platform(runner) + ")\n");
    return Ok();
  }
  if (action == "run") {
    serviceProgram program(proc, std::vector<std::string>(rest.begin(), rest.end()), deps);
    QV_ASSIGN_OR_RETURN(auto service, spec.New(program, runner));
    // The stop signals are blocked in every thread: the watch turns them
    // into the end of the context the wrapper's run waits on.
    QV_ASSIGN_OR_RETURN(auto watch, svc::SignalWatch::Start(proc.Stop));
    return service->Run(watch->Context());
  }
  return Error("unknown service action " + base::Quote(action) +
               " (use install/uninstall/start/stop/restart/status/run)");
}

serviceProgram::serviceProgram(const Process& proc, std::vector<std::string> args, serviceDeps deps)
    : proc_(proc), args_(std::move(args)), deps_(withServiceDefaults(std::move(deps))) {}

serviceProgram::~serviceProgram() {
  if (restarter_.joinable()) restarter_.join();
  if (!task_.joinable()) return;
  bool finished = false;
  if (errc_) {
    std::lock_guard lock(errc_->mu);
    finished = errc_->result.has_value();
  }
  // A run that did not end within the stop's wait is left to the end of
  // the process rather than holding it.
  if (finished) {
    task_.join();
  } else {
    task_.detach();
  }
}

Result<void> serviceProgram::Start() {
  cli::FlagSet flags("service-run", proc_.Err);
  std::string cfgPath;
  flags.StringVar(&cfgPath, "config", "", "path to YAML config file");
  QV_RETURN_IF_ERROR(flags.Parse(args_));
  auto programReports = protectProgramDir();

  auto recovered = deps_.updates->Recover(deps_.version);
  const selfupdate::Recovery rec = recovered ? *recovered : selfupdate::Recovery{};
  auto loaded = deps_.load(proc_, cfgPath, RunMode::Service);
  if (rec.RolledBack) {
    if (loaded) {
      loaded->logger->Error("the updated version did not come up healthy; previous version restored",
                            {{"failed", rec.To}, {"restored", rec.From}, {"starts", rec.Attempts - 1}});
    }
    // The recovery actions start the restored program.
    deps_.exit(1);
    return Error("the updated version was rolled back");
  }
  if (!loaded) {
    auto aborted = deps_.updates->AbortPending(deps_.version);
    if (aborted && aborted->RolledBack) {
      deps_.exit(1);
      return Error("the updated version was rolled back");
    }
    return std::move(loaded).error();
  }

  auto state = std::make_shared<runState>();
  state->sc = std::move(*loaded);
  serverConfig& sc = state->sc;
  logger_ = sc.logger;
  const logging::Logger& log = *logger_;
  for (const auto& report : programReports) report(log);
  if (!recovered) {
    if (recovered.error().Is(selfupdate::ErrUntrustedBackup)) {
      log.Error(
          "self-update: the updated version did not come up healthy, and the previous version was not restored: "
          "its backup is not the updater's",
          {{"error", recovered.error()}});
    } else {
      log.Warn("self-update: could not read the update state", {{"error", recovered.error()}});
    }
  }
  if (rec.Attempts > 0) {
    log.Info("starting a freshly updated version", {{"from", rec.From}, {"to", rec.To}, {"attempt", rec.Attempts}});
  }
  if (auto r = ensureRecovery(*deps_.win); !r) {
    log.Warn("could not set the service recovery actions; a failed update is then not restarted and rolled back",
             {{"error", r.error()}});
  }
  if (auto r = deps_.syncVersion(deps_.version); !r) {
    log.Warn("could not update the version in Apps & Features", {{"error", r.error()}});
  }
  sc.restart = [this] { restart(); };

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = std::move(cancel);
  errc_ = state;
  task_ = std::thread([this, state, c = ctx] { serverTask(state, c); });
  return Ok();
}

void serviceProgram::serverTask(std::shared_ptr<runState> state, base::Context ctx) {
  auto result = deps_.serve(ctx, state->sc);
  const bool unexpected = !result && !ctx.Done();
  std::optional<Error> failure;
  if (!result) failure = result.error();
  {
    std::lock_guard lock(state->mu);
    state->result = std::move(result);
  }
  state->done.Notify();
  if (!unexpected) return;

  const logging::Logger& log = *logger_;
  auto aborted = deps_.updates->AbortPending(deps_.version);
  if (aborted && aborted->RolledBack) {
    log.Error("the updated version failed to start; previous version restored",
              {{"from", aborted->To}, {"to", aborted->From}, {"error", *failure}});
    deps_.exit(1);
    return;
  }
  if (!aborted) log.Error("self-update: rollback failed", {{"error", aborted.error()}});
  log.Error("server stopped unexpectedly; stopping the service", {{"error", *failure}});
  if (auto stopped = svc::ServerSpec().Stop(base::Context::Background(), *deps_.runner); !stopped) {
    log.Error("could not stop the service after the failure", {{"error", stopped.error()}});
  }
}

Result<void> serviceProgram::Stop() {
  if (cancel_) cancel_();
  if (!errc_) return Ok();
  const base::Time deadline = deps_.clock->Now() + kServiceStopWait;
  for (;;) {
    {
      std::lock_guard lock(errc_->mu);
      if (errc_->result) break;
    }
    if (base::WaitUntil(base::Context::Background(), *deps_.clock, deadline, &errc_->done) ==
        base::WaitOutcome::Elapsed) {
      break;
    }
  }
  return Ok();
}

void serviceProgram::restart() {
  auto started = deps_.restartDetached();
  if (started) {
    logger_->Info("self-update: restarting the service");
    return;
  }
  logger_->Warn("self-update: detached restart failed; exiting for the recovery actions",
                {{"error", started.error()}});
  // The hook runs in a task of the server run, which Stop waits for: the
  // stop and the exit go on beside it so the run can end meanwhile.
  std::lock_guard lock(restartMu_);
  if (restarter_.joinable()) return;
  restarter_ = std::thread([this] {
    (void)Stop();
    deps_.exit(svc::kDetachedRestartFailedExit);
  });
}

}  // namespace quorvane::servercmd
