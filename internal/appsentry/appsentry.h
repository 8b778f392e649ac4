#pragma once

// The program's entry in the system's list of installed programs (Apps &
// Features on Windows).

#include <string_view>

#include "base/error.h"

namespace quorvane::appsentry {

// Shows version (in its display form) in the entry of the installation this
// program runs from. Systems without such a list have nothing to update and
// succeed.
Result<void> SyncVersion(std::string_view version);

}  // namespace quorvane::appsentry
