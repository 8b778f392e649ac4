#include "selfupdate/selfupdate.h"

#include <system_error>

namespace quorvane::selfupdate {

const std::filesystem::path& ProgramPath() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

Result<void> Rollback() {
  if (ProgramPath().empty()) return Error("find the program file: the system does not tell it");
  return RollbackProgram(ProgramPath());
}

Result<void> RollbackProgram(const std::filesystem::path& program) {
  std::filesystem::path backup = program;
  backup += ".bak";
  std::error_code ec;
  auto st = std::filesystem::symlink_status(backup, ec);
  if (ec || !std::filesystem::exists(st)) return Error("no backup to roll back to");
  // Only a backup whose owner and hash the update state vouches for may
  // become the program; without that state nothing can vouch for this one.
  return Error("the backup is not restored: " + backup.string() +
               " was not put aside by an update of this program, so it cannot be checked");
}

Result<Recovery> Recover(std::string_view) { return Recovery{}; }

Result<Recovery> AbortPending(std::string_view) { return Recovery{}; }

std::string RolledBackVersion() { return ""; }

}  // namespace quorvane::selfupdate
