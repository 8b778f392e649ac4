#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "discover/scan_internal.h"

namespace quorvane::discover {
namespace {

bool ExecutableFile(const std::string& fs_path) {
  struct stat st {};
  return ::stat(fs_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(fs_path.c_str(), X_OK) == 0;
}

// The host path of program: as given when it names a folder, else the first
// executable of that name on the search path; empty when there is none.
std::string FindProgram(const env& e, const std::string& program) {
  const bool has_sep = program.find('/') != std::string::npos ||
                       (e.windows() && program.find('\\') != std::string::npos);
  if (has_sep) {
    if (e.isAbs(program) || !e.root.empty()) return program;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    return ec ? program : absolute.lexically_normal().string();
  }
  for (auto folder : base::Split(e.searchPath, e.windows() ? ";" : ":")) {
    if (folder.empty() || !e.isAbs(folder)) continue;  // the current folder is never searched
    std::string candidate = e.join(folder, program);
    if (ExecutableFile(e.abs(candidate))) return candidate;
  }
  return "";
}

}  // namespace

RunOutput runCommand(const base::Context& ctx, env& e, const std::string& program,
                     const std::vector<std::string>& args) {
  const std::string found_at = FindProgram(e, program);
  if (found_at.empty() || !ExecutableFile(e.abs(found_at))) return {"", i18n::E("err.scan.no_command")};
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
    out.Err = Error("signal: " + base::ToLowerASCII(::strsignal(ran->Signal)));
  } else if (ran->ExitCode != 0) {
    out.Err = Error("exit status " + std::to_string(ran->ExitCode));
  }
  return out;
}

}  // namespace quorvane::discover
