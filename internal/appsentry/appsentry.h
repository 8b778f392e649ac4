#pragma once

// The program's entry in the system's list of installed programs (Apps &
// Features on Windows).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::winreg {
class Registry;
}

namespace quorvane::appsentry {

// The entry the installer writes, below HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kEntryKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvane";

// Shows version (in its display form) in the entry of the installation this
// program runs from. Systems without such a list have nothing to update and
// succeed.
Result<void> SyncVersion(std::string_view version);

// The Windows form over a registry, for the program at program_path: an
// entry that is missing or belongs to another folder (paths compared after
// cleaning, letter case aside) is left alone; an equal DisplayVersion is
// not written again.
Result<void> SyncVersionIn(winreg::Registry& registry, std::string_view program_path, std::string_view version);

// Creates or overwrites the entry of the installation in dir: names, the
// version's display form, the icon (its first one), the uninstall commands
// of the uninstaller and the size in KiB. The first failing write ends it;
// values written before stay.
Result<void> Write(winreg::Registry& registry, std::string_view version, std::string_view dir,
                   std::string_view icon, std::string_view uninstaller, std::uint64_t size);

// Deletes the entry; a missing one counts as deleted.
Result<void> Remove(winreg::Registry& registry);

// The entry's InstallLocation; empty when there is no entry or no such text.
std::string InstallLocation(winreg::Registry& registry);

// The size as the entry shows it: whole KiB, rounded down, at most what 32
// bits hold.
std::uint32_t EstimatedSize(std::uint64_t size);

}  // namespace quorvane::appsentry
