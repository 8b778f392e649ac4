// The removal of an installation.
#include <fmt/format.h>

#include "appsentry/appsentry.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "winacl/system.h"
#include "winsetup/machine.h"
#include "winsetup/machine_internal.h"
#include "winsetup/winpath.h"

namespace quorvane::winsetup {

namespace {

std::string join(std::string_view folder, std::string_view name) { return cleanPath(std::string(folder) + "\\" + std::string(name)); }

// Only the program's own files and the data folder go from a folder that
// other programs share.
Removal removeProgram(const logging::Logger& log, FileSystem& files, std::string_view dir, std::string_view data,
                      std::string_view default_dir) {
  if (WholeFolder(dir, default_dir)) return removeTree(files, dir);
  auto entries = files.List(dir);
  if (!entries) {
    if (entries.error().Is(winacl::ErrNotThere)) return {};
    return {.Err = entries.error()};
  }
  Removal out;
  for (const auto& e : *entries) {
    const std::string path = join(dir, e.Name);
    Removal r;
    if (e.Kind == PathKind::Folder && within(data, dir) && sameFile(path, data)) {
      r = removeTree(files, path);
    } else if (e.Kind != PathKind::File || !Owned(e.Name)) {
      log.Info("kept, not Quorvane's", {{"file", e.Name}});
      continue;
    } else {
      r = removeFile(files, path);
    }
    out.Left += r.Left;
    if (r.Err) {
      out.Err = std::move(r.Err);
      return out;
    }
  }
  if (auto left = files.List(dir); left && left->empty()) (void)files.RemoveFolder(dir);
  return out;
}

// Renames the running uninstaller aside when it lies in the program
// folder, so the folder can go; the new name, or empty.
std::string selfAside(const logging::Logger& log, FileSystem& files, Desktop& desktop, const base::Clock& clock,
                      std::string_view dir) {
  auto self = desktop.SelfPath();
  if (!self || !sameFile(parentOf(*self), dir)) return "";
  const std::string aside = *self + ".old-" + uniqueStamp(clock.Now());
  if (auto moved = files.Rename(*self, aside); !moved) {
    log.Warn("uninstaller not set aside", {{"error", moved.error()}});
    return "";
  }
  return aside;
}

Result<void> startCleaner(Desktop& desktop, Folders& folders, std::string_view aside, std::string_view dir) {
  QV_ASSIGN_OR_RETURN(std::string system, folders.Known(KnownFolder::System));
  const std::string powershell = join(system, "WindowsPowerShell\\v1.0\\powershell.exe");
  const std::string script = cleanerScript(static_cast<int>(desktop.SelfID()), aside, dir);
  if (auto started =
          desktop.Start(powershell, {"-NoProfile", "-NonInteractive", "-Command", script}, system, Show::Hidden);
      !started) {
    return Wrap("powershell", started.error());
  }
  return Ok();
}

}  // namespace

Result<void> netsh(const base::Context& ctx, svc::CommandRunner& commands, Folders& folders, std::string_view args) {
  auto system = folders.Known(KnownFolder::System);
  const std::string program = system ? join(*system, "netsh.exe") : "netsh.exe";
  auto ran = commands.Run(ctx, program, args);
  if (!ran) return Wrap(fmt::format("netsh {}", args), ran.error());
  if (ran->ExitCode != 0) {
    return Error(fmt::format("netsh {}: exit status {}: {}", args, ran->ExitCode, base::TrimSpace(ran->Output)));
  }
  return Ok();
}

Result<void> Remove(const base::Context& ctx, Machine& machine, const winsetup::Inventory& inv, Desktop& desktop,
                    svc::CommandRunner& commands) {
  const logging::Logger& log = *machine.Log;
  const MachineLayers& layers = machine.Layers();
  const std::string config = ConfigPath(inv);
  const std::string dir = inv.Dir;
  const ServerFacts facts = ServerOf(config, machine.Env);
  if (facts.LoadErr) {
    log.Warn("configuration not readable, its defaults apply", {{"file", config}, {"error", *facts.LoadErr}});
  }
  if (auto stopped = machine.StopService(ctx); !stopped) log.Warn("service not stopped", {{"error", stopped.error()}});
  if (auto closed = machine.CloseConsoles(ctx, dir, [] {}); !closed) {
    log.Warn("some processes stayed", {{"error", closed.error()}});
  }
  std::vector<Error> kept;
  if (auto deleted = machine.DeleteService(); !deleted) kept.push_back(deleted.error());

  std::string aside = selfAside(log, *layers.Files, desktop, *layers.Clock, dir);
  const Removal removed = removeProgram(log, *layers.Files, dir, facts.DataDir, DefaultDir(*layers.Known));
  if (removed.Err) {
    kept.push_back(*removed.Err);
    if (!aside.empty()) {
      if (auto back = layers.Files->Rename(aside, *desktop.SelfPath()); !back) {
        log.Warn("uninstaller not put back", {{"error", back.error()}});
      }
      aside.clear();
    }
  }
  log.Info("program folder removed", {{"dir", dir}, {"deleted_at_reboot", removed.Left}});
  for (const std::string& path : {config, facts.DataDir}) {
    if (!within(path, dir)) log.Warn("kept, outside the program folder", {{"path", path}});
  }
  if (auto r = netsh(ctx, commands, *layers.Known,
                     "advfirewall firewall delete rule name=all program=\"" + join(dir, "quorvane-server.exe") + "\"");
      !r) {
    log.Info("no firewall rule for the program removed", {{"error", r.error()}});
  }
  if (auto r = netsh(ctx, commands, *layers.Known,
                     fmt::format("advfirewall firewall delete rule name=\"{}\"", svc::kCRLFirewallRuleName));
      !r) {
    log.Info("no firewall rule for the revocation lists removed", {{"error", r.error()}});
  }
  if (auto r = layers.Files->Remove(shortcutPath(*layers.Known)); !r && !r.error().Is(winacl::ErrNotThere)) {
    kept.push_back(r.error());
  }
  if (!removed.Err) {
    if (auto r = appsentry::Remove(*layers.Registry); !r) kept.push_back(r.error());
  }
  if (!aside.empty()) {
    if (auto r = startCleaner(desktop, *layers.Known, aside, dir); !r) {
      log.Warn("uninstaller stays until the next reboot", {{"error", r.error()}});
    }
  }
  if (kept.empty()) return Ok();
  return joinErrors(kept);
}

}  // namespace quorvane::winsetup
