#pragma once

// The update bookkeeping beside the program file: the state file that
// remembers an installed update until it has run healthy, the count of its
// starts, the automatic rollback of a version that does not come up, the
// operator's rollback command and the check that a backup is the file the
// updater put aside.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quorvane::winacl {
class Platform;
}

namespace quorvane::selfupdate {

// The running program file as found when the process started (the first
// call); every path of this package derives from it, so a file swapped
// later does not change them. Empty when the system cannot tell it.
const std::filesystem::path& ProgramPath();

// Carried by an error when the backup failed its trust check: an automatic
// rollback set it aside as ".bak.untrusted", the rollback command left it.
inline constexpr Sentinel ErrUntrustedBackup{"the backup is not restored"};

// The program file whose update files are handled, and how its backup is
// judged.
struct Installation {
  std::filesystem::path Program;
  // Null: winacl's platform of this process.
  winacl::Platform* Platform = nullptr;
  // The one further owner and writer a backup may have; unset: the logon
  // account of the service "quorvane-server".
  std::optional<std::string> ServiceAccount;
  const base::Clock* Clock = &base::RealClock::Get();
};

// The installation of ProgramPath().
Installation Here();

// The outcome of Recover and AbortPending.
struct Recovery {
  bool RolledBack = false;
  std::int64_t Attempts = 0;
  std::string From;
  std::string To;
};

// At each service start, before the server is loaded: counts a start of a
// pending update's version and rolls it back at the fourth; a pending
// record of another version is dropped and its version skipped, unless the
// program in place is still the backup it names (its swap never happened).
Result<Recovery> Recover(std::string_view running_version);
Result<Recovery> Recover(const Installation& at, std::string_view running_version);
// When the server cannot load or stops with an error: rolls a pending
// update of the running version back at once.
Result<Recovery> AbortPending(std::string_view running_version);
Result<Recovery> AbortPending(const Installation& at, std::string_view running_version);
// After the running version ran healthy: drops its pending record.
Result<bool> Confirm(const Installation& at, std::string_view running_version);

// The rollback command: swaps the program and its checked backup, so a
// second run swaps them back. Refused after an automatic rollback.
Result<void> Rollback();
Result<void> Rollback(const Installation& at);

// The version the last automatic rollback took out; empty when none.
std::string RolledBackVersion();
std::string RolledBackVersion(const Installation& at);

// Records an update of from to to before its swap, naming the backup by the
// SHA-256 of the program in place now (which the swap keeps as ".bak").
// Fails, writing nothing, when the state or the program cannot be read.
Result<void> markPending(const Installation& at, std::string_view from, std::string_view to);
// Drops the pending record; errors are ignored.
void clearPending(const Installation& at);
// Since when version runs, measured from its first call; a clock that went
// back restarts the measurement.
Result<base::Time> runsSince(const Installation& at, std::string_view version, base::Time now);
// The version whose automatic install is skipped; empty when none or the
// state cannot be read.
std::string skippedVersion(const Installation& at);

}  // namespace quorvane::selfupdate
