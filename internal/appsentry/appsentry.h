#pragma once

// The program's entry in the system's list of installed programs (Apps &
// Features on Windows).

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

}  // namespace quorvane::appsentry
