#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "svc/runner.h"

namespace quorvane::svc {

struct SystemdOptions {
  // Where unit files go.
  std::filesystem::path UnitDir = "/etc/systemd/system";
  // Exists while systemd manages the host.
  std::filesystem::path RuntimeDir = "/run/systemd/system";
  // The systemctl program; looked up on the PATH of Env when it holds no "/".
  std::string Systemctl = "systemctl";
  // The environment of systemctl; unset: PATH only.
  std::optional<std::map<std::string, std::string>> Env;
  // The program the unit starts; empty: the running program.
  std::string Executable;
  // The limit of one systemctl call.
  std::chrono::nanoseconds Timeout = std::chrono::minutes(2);
};

// The runner over systemd: a unit file NAME.service in UnitDir, written
// owner-only, started at boot by multi-user.target, and systemctl for the
// rest. Run waits for SIGINT or SIGTERM (or the end of its context).
std::unique_ptr<Runner> NewSystemdRunner(SystemdOptions options = {});

// Whether systemd manages this host: options.RuntimeDir is a folder.
bool SystemdRuns(const SystemdOptions& options = {});

// One word of an ExecStart= line: double-quoted with C escapes when it holds
// blanks, quotes, backslashes, semicolons, control characters or invalid
// UTF-8; "%" doubled always, "$" doubled unless it is the program (whose
// path systemd does not expand).
std::string SystemdWord(std::string_view word, bool program);

// The unit file text for config and the program path; fails for values a
// unit file cannot hold (a line break in the working folder).
Result<std::string> SystemdUnit(const Config& config, std::string_view program);

}  // namespace quorvane::svc
