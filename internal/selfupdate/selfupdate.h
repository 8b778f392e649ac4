#pragma once

// The program file's update bookkeeping as far as start-up and the rollback
// command need it. Updates themselves are not installed by this build, so
// no update is ever pending and no backup was ever checked when it was put
// aside: a backup found beside the program is refused, never restored.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::selfupdate {

// The running program file as found when the process started (the first
// call); every path of this package derives from it, so a file swapped
// later does not change them. Empty when the system cannot tell it.
const std::filesystem::path& ProgramPath();

// The rollback command's operation for the program at ProgramPath(): fails
// with "no backup to roll back to" when its ".bak" is missing, and with a
// refusal when one exists, because the update state that would vouch for
// it is not kept by this build. Changes no file.
Result<void> Rollback();
// The same for a given program file.
Result<void> RollbackProgram(const std::filesystem::path& program);

// Carried by a Recover error when the backup failed its trust check: it was
// set aside as ".untrusted" and nothing was rolled back.
inline constexpr Sentinel ErrUntrustedBackup{"the backup is not the updater's"};

// The outcome of Recover and AbortPending.
struct Recovery {
  bool RolledBack = false;
  int Attempts = 0;
  std::string From;
  std::string To;
};

// At a service start: nothing is pending, so nothing is counted or rolled back.
Result<Recovery> Recover(std::string_view running_version);
// When the server cannot start: nothing is pending, so nothing is rolled back.
Result<Recovery> AbortPending(std::string_view running_version);

// The version the last automatic rollback took out; always empty here.
std::string RolledBackVersion();

}  // namespace quorvane::selfupdate
