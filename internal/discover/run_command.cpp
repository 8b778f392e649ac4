#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/host_fs.h"
#include "discover/scan_internal.h"

namespace quorvane::discover {
namespace {

constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

// A Windows host runs files by their extension, not by a mode bit.
bool ExecutableFile(const env& e, const std::string& fs_path) {
  auto st = statHost(fs_path, true);
  if (!st || !st->regular) return false;
  return e.windows() || hostMayExecute(fs_path);
}

// The names a bare program name stands for: on a Windows host the name
// itself when it ends in one of the host's program extensions, else the
// name with each of them in their order, so that a data file is never run.
std::vector<std::string> ProgramNames(const env& e, const std::string& program) {
  if (!e.windows()) return {program};
  std::vector<std::string> out;
  for (auto ext : base::Split(e.pathExt.empty() ? kDefaultPathExt : std::string_view(e.pathExt), ";")) {
    ext = base::TrimSpace(ext);
    if (ext.empty()) continue;
    if (program.size() > ext.size() && base::EqualFoldASCII(std::string_view(program).substr(program.size() - ext.size()), ext)) {
      return {program};
    }
    out.push_back(program + std::string(ext));
  }
  return out;
}

// The host path of program: as given when it names a folder, else the first
// executable of that name on the search path, each folder tried with every
// name before the next; empty when there is none.
std::string FindProgram(const env& e, const std::string& program) {
  const bool has_sep = program.find('/') != std::string::npos ||
                       (e.windows() && program.find('\\') != std::string::npos);
  if (has_sep) {
    if (e.isAbs(program) || !e.root.empty()) return program;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    return ec ? program : absolute.lexically_normal().string();
  }
  const std::vector<std::string> names = ProgramNames(e, program);
  for (auto folder : base::Split(e.searchPath, e.windows() ? ";" : ":")) {
    if (folder.empty() || !e.isAbs(folder)) continue;  // the current folder is never searched
    for (const auto& name : names) {
      std::string candidate = e.join(folder, name);
      if (ExecutableFile(e, e.abs(candidate))) return candidate;
    }
  }
  return "";
}

}  // namespace

RunOutput runCommand(const base::Context& ctx, env& e, const std::string& program,
                     const std::vector<std::string>& args) {
  const std::string found_at = FindProgram(e, program);
  if (found_at.empty() || !ExecutableFile(e, e.abs(found_at))) return {"", i18n::E("err.scan.no_command")};
  // A program that others could change would run with the agent's rights.
  if (!e.execTrusted(found_at)) return {"", i18n::E("err.scan.no_command")};

  base::Command cmd;
  cmd.Args.push_back(e.abs(found_at));
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  // Unset: only PATH reaches the program, never the agent's own secrets
  // such as its enrolment token.
  cmd.Env = std::nullopt;
  cmd.Timeout = e.commandLimit;
  cmd.MaxOutput = kMaxReadBytes;
  cmd.StderrToNull = true;
  auto ran = base::RunCommand(ctx, cmd);
  if (!ran) return {"", std::move(ran).error()};
  RunOutput out{std::move(ran->Output), std::nullopt};
  if (ran->Signal != 0) {
    out.Err = Error("signal: " + hostSignalText(ran->Signal));
  } else if (ran->ExitCode != 0) {
    out.Err = Error("exit status " + std::to_string(ran->ExitCode));
  }
  return out;
}

}  // namespace quorvane::discover
