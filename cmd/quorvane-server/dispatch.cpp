#include "dispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/logging.h"
#include "obtain.h"
#include "reference.h"
#include "reset_2fa.h"
#include "selfupdate/selfupdate.h"
#include "serve.h"
#include "service.h"
#include "startup.h"
#include "svc/stop_signals.h"
#include "version/version.h"

namespace quorvane::servercmd {

void Print(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void printUsage(std::FILE* out) {
  Print(out,
        "quorvane-server - certificate manager server\n"
        "\n"
        "Usage:\n"
        "  quorvane-server [server flags]          Start the server (default)\n"
        "  quorvane-server obtain [flags]          Issue or renew a certificate directly via ACME\n"
        "  quorvane-server service <action>        Manage the OS service "
        "(install/uninstall/start/stop/restart/status)\n"
        "  quorvane-server rollback                Restore the binary replaced by the last self-update\n"
        "  quorvane-server reset-2fa [-config f]   Switch the two-factor sign-in of the local admin off "
        "(lost authenticator)\n"
        "  quorvane-server version                 Print version information\n"
        "\n"
        "Run \"quorvane-server obtain -h\" for the obtain flags.\n"
        "Run \"quorvane-server -h\" for the server flags.\n");
}

void printVersion(std::FILE* out) { Print(out, "quorvane-server " + version::Info() + "\n"); }

bool isInteractiveTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

std::unique_ptr<serverFlags> defineServerFlags(cli::FlagSet& fs) {
  auto f = std::make_unique<serverFlags>();
  fs.StringVar(&f->config, "config", "", "path to YAML config file");
  fs.BoolVar(&f->version, "version", false, "print version and exit");
  fs.BoolVar(&f->service, "service", false, "run headless without the interactive TUI (for service managers)");
  fs.BoolVar(&f->noTUI, "no-tui", false, "do not start the interactive TUI even on a terminal");
  return f;
}

Result<void> runServer(const Process& proc, std::span<const std::string> args) {
  cli::FlagSet fs("quorvane-server", proc.Err);
  auto flags = defineServerFlags(fs);
  QV_RETURN_IF_ERROR(fs.Parse(args));
  if (flags->version) {
    printVersion(proc.Out);
    return Ok();
  }
  RunMode mode = !flags->service && !flags->noTUI && isInteractiveTerminal() ? RunMode::Interactive : RunMode::Headless;
  QV_ASSIGN_OR_RETURN(serverConfig sc, loadServer(proc, flags->config, mode));
  QV_ASSIGN_OR_RETURN(auto watch, svc::SignalWatch::Start(proc.Stop));
  return serve(watch->Context(), sc);
}

Result<void> runRollback(const Process& proc) {
  auto logger = logging::New("info", "text", std::make_shared<logging::FDWriter>(fileno(proc.Err)));
  for (const auto& report : protectProgramDir()) report(*logger);
  if (auto r = selfupdate::Rollback(); !r) return Wrap("rollback", std::move(r).error());
  Print(proc.Out, "Previous version restored. Restart the service to run it: quorvane-server service restart\n");
  return Ok();
}

Result<void> dispatch(const Process& proc, std::span<const std::string> args) {
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return runServer(proc, args);
  const std::string& word = args[0];
  auto rest = args.subspan(1);
  if (word == "help") {
    printUsage(proc.Out);
    return Ok();
  }
  if (word == "version") {
    printVersion(proc.Out);
    return Ok();
  }
  if (word == "obtain" || word == "renew") return runObtain(proc, rest);
  if (word == "rollback") return runRollback(proc);
  if (word == "service") return runServiceCommand(proc, rest);
  if (word == "reset-2fa") return runResetTwoFactor(proc, rest);
  // Words after it are ignored.
  if (word == "reference") return writeReference(proc.Out);
  return runServer(proc, args);
}

}  // namespace quorvane::servercmd
