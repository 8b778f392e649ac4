#pragma once

// Commands the targets run through a shell, and the forms of reload
// commands that host discovery proposes too.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::deploy {

// The outcome of one command: its standard output and error together, and
// the failure (start failure, non-zero exit, kill) when there was one.
struct ShellResult {
  std::string Output;
  std::optional<Error> Failure;
};

// Runs command through shell ("" and "sh": /bin/sh -c on Unix; "ps",
// "pwsh", "powershell": powershell -NoProfile -NonInteractive -Command;
// "cmd": cmd /C; "bash": bash -c; case matters) with extra_env ("NAME=value"
// entries) added to the environment. The child never sees this process's
// QUORVANE_* variables, and gets the proxy variables without a password.
// The process runs in a group of its own that is killed when ctx ends.
// An unknown shell ("err.deploy.unsupported_shell") and a refused
// QUORVANE_DOMAIN ("err.deploy.name_chars") fail before anything starts.
ShellResult runShell(const base::Context& ctx, std::string_view shell, std::string_view command,
                     const std::vector<std::string>& extra_env);

// runShell with the command handed to the shell on its standard input
// ("/bin/sh -s", "bash -s", "powershell ... -Command -"), so that nothing of
// it shows in the process list; "cmd" reads no script from its input and
// still gets the command as an argument.
ShellResult runShellStdin(const base::Context& ctx, std::string_view shell, std::string_view command,
                          const std::vector<std::string>& extra_env);

// text with every apostrophe and typographic single quote doubled, safe
// inside a PowerShell single-quoted string.
std::string psEscape(std::string_view text);

// An outdated "Set-Location <folder>; .\nginx.exe -s reload" command
// rewritten to NginxWindowsReload of the folder; any other command unchanged.
std::string SafeReload(std::string_view command);
// The PowerShell command that reloads the nginx of folder with the folder as
// its prefix, however the service was started.
std::string NginxWindowsReload(std::string_view folder);

}  // namespace quorvane::deploy
