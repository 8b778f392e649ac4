#include "dispatch.h"

#include <filesystem>

#include "agent.h"
#include "base/file.h"
#include "install.h"
#include "service.h"
#include "svc/stop_signals.h"
#include "version/version.h"

namespace quorvane::agentcmd {
namespace {

// A flag the parser refused; it has printed its message and the usage.
inline constexpr Sentinel ErrUsage{"flag usage"};

}  // namespace

std::unique_ptr<runFlags> defineFlags(cli::FlagSet& fs) {
  auto f = std::make_unique<runFlags>();
  fs.StringVar(&f->ConfigPath, "config", "", "path to YAML config file");
  fs.BoolVar(&f->Version, "version", false, "print version and exit");
  return f;
}

void printLine(const process& proc, const std::string& line) {
  std::fprintf(proc.Out, "%s\n", line.c_str());
  std::fflush(proc.Out);
}

Result<void> run(const process& proc, std::span<const std::string> args) {
  cli::FlagSet fs("quorvane-agent", proc.Err);
  auto flags = defineFlags(fs);
  if (auto r = fs.Parse(args); !r) {
    if (r.error().Is(cli::ErrHelp)) return r;
    return Error(r.error()).Tag(ErrUsage);
  }
  if (flags->Version) {
    std::fprintf(proc.Out, "quorvane-agent %s\n", version::Info().c_str());
    std::fflush(proc.Out);
    return Ok();
  }
  runOptions opts{.ConfigPath = flags->ConfigPath, .Restart = nullptr, .Env = proc.Env};
  if (!proc.WatchSignals) return runAgent(proc.Stop, opts);
  QV_ASSIGN_OR_RETURN(auto watch, svc::SignalWatch::Start(proc.Stop));
  return runAgent(watch->Context(), opts);
}

int dispatch(const process& proc, std::span<const std::string> args) {
  Result<void> r = Ok();
  const std::string_view command = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (command == "service") {
    r = runServiceCommand(proc, args.subspan(1));
  } else if (command == "check") {
    r = runCheck(proc, args.subspan(1));
  } else if (command == "setup") {
    r = runSetup(proc, args.subspan(1));
  } else if (command == "uninstall" || command == "remove") {
    r = runUninstall(proc, args.subspan(1));
  } else if (auto host = runHostCommand(proc, command, args.subspan(std::min<std::size_t>(1, args.size())))) {
    r = std::move(*host);
  } else if (args.empty() && !present(base::PathFromUTF8(kConfigFileName)) && carriesSetup()) {
    // A setup package run as it was downloaded installs itself.
    r = runSetup(proc, args);
  } else {
    r = run(proc, args);
  }
  if (r) return 0;
  if (r.error().Is(cli::ErrHelp)) return 0;
  if (r.error().Is(ErrUsage)) return 2;
  std::fprintf(proc.Err, "error: %s\n", r.error().Message().c_str());
  std::fflush(proc.Err);
  return 1;
}

}  // namespace quorvane::agentcmd
