#include "deploy/shell.h"

#include <re2/re2.h>

#include <csignal>
#include <cstring>
#include <map>

#include "base/process.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "i18n/chars.h"
#include "i18n/message.h"
#include "netproxy/proxy.h"

namespace quorvane::deploy {
namespace {

#ifdef _WIN32
constexpr bool kWindowsBuild = true;
#else
constexpr bool kWindowsBuild = false;
#endif

const std::vector<std::string> kPowerShell = {"powershell", "-NoProfile", "-NonInteractive", "-Command"};

// Program and arguments of a shell name, or nullopt for one we do not run.
std::optional<std::vector<std::string>> ShellArgs(std::string_view shell) {
  if (shell.empty() || shell == "sh") {
    if (kWindowsBuild) return kPowerShell;
    return std::vector<std::string>{"/bin/sh", "-c"};
  }
  if (shell == "ps" || shell == "pwsh" || shell == "powershell") return kPowerShell;
  if (shell == "cmd") return std::vector<std::string>{"cmd", "/C"};
  if (shell == "bash") return std::vector<std::string>{"bash", "-c"};
  return std::nullopt;
}

bool IsProxyVariable(std::string_view name) {
  static constexpr std::string_view kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                "http_proxy",  "NO_PROXY",    "no_proxy"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// The child's environment: ours without the QUORVANE_* overrides (they hold
// the master key and tokens) and with the proxy variables as a child may
// see them (no proxy password), then the extra entries, which win.
std::map<std::string, std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env;
  for (auto& [k, v] : base::CurrentEnvironment()) {
    if (k.starts_with("QUORVANE_") || IsProxyVariable(k)) continue;
    env.emplace(k, v);
  }
  for (auto& [k, v] : netproxy::ChildEnvironment()) env[k] = v;
  for (const auto& entry : extra) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

std::string ExitText(const base::CommandResult& r) {
  if (r.Signal != 0) {
    return "signal: " + signalText(r.Signal);
  }
  return "exit status " + std::to_string(r.ExitCode);
}

// How the command reaches the shell.
enum class CommandVia { Argument, Stdin };

ShellResult RunThroughShell(const base::Context& ctx, std::string_view shell, std::string_view command,
                            const std::vector<std::string>& extra_env, CommandVia via) {
  if (auto ok = checkCommandEnv(extra_env); !ok) return {.Output = "", .Failure = ok.error()};
  auto args = ShellArgs(shell);
  if (!args) return {.Output = "", .Failure = i18n::E("err.deploy.unsupported_shell", base::Quote(shell))};
  base::Command cmd;
  cmd.Args = std::move(*args);
  if (via == CommandVia::Stdin && cmd.Args.back() != "/C") {
    // "-c" becomes "-s" (read the script from standard input); PowerShell's
    // "-Command" reads it from there when given "-".
    if (cmd.Args.back() == "-c") {
      cmd.Args.back() = "-s";
    } else {
      cmd.Args.emplace_back("-");
    }
    cmd.Stdin = std::string(command);
  } else {
    cmd.Args.emplace_back(command);
  }
  cmd.Env = ChildEnv(extra_env);
  auto run = base::RunCommand(ctx, cmd);
  if (!run) return {.Output = "", .Failure = run.error()};
  if (run->ExitCode != 0 || run->Signal != 0) return {.Output = run->Output, .Failure = Error(ExitText(*run))};
  return {.Output = std::move(run->Output), .Failure = std::nullopt};
}

}  // namespace

ShellResult runShell(const base::Context& ctx, std::string_view shell, std::string_view command,
                     const std::vector<std::string>& extra_env) {
  return RunThroughShell(ctx, shell, command, extra_env, CommandVia::Argument);
}

ShellResult runShellStdin(const base::Context& ctx, std::string_view shell, std::string_view command,
                          const std::vector<std::string>& extra_env) {
  return RunThroughShell(ctx, shell, command, extra_env, CommandVia::Stdin);
}

quorvane::Result<void> checkCommandName(std::string_view name) {
  bool refused = name.starts_with("-");
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size() && !refused;) {
    auto r = base::DecodeUTF8(name.substr(i));
    if (!r) {
      refused = true;
      break;
    }
    i += r->Size;
    chars++;
    char32_t c = r->Rune;
    if (c == U' ' || c == U'.' || c == U'-' || c == U'_' || c == U'*' || c == U'@' || c == U':' || c == U',') {
      continue;
    }
    if (!i18n::IsLetterDigitOrMark(c)) refused = true;
  }
  if (chars >= 254) refused = true;
  if (!refused) return Ok();
  std::string shown(name.substr(0, std::min<std::size_t>(name.size(), 80)));
  if (name.size() > 80) shown += "...";
  return i18n::E("err.deploy.name_chars", base::Quote(shown));
}

quorvane::Result<void> checkCommandEnv(const std::vector<std::string>& env) {
  static constexpr std::string_view kDomain = "QUORVANE_DOMAIN=";
  for (const auto& entry : env) {
    if (entry.starts_with(kDomain)) QV_RETURN_IF_ERROR(checkCommandName(std::string_view(entry).substr(kDomain.size())));
  }
  return Ok();
}

}  // namespace quorvane::deploy
