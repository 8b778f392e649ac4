#pragma once

// Included by selfupdate/*.cpp only.

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "updatesig/updatesig.h"

namespace quorvane::selfupdate {

// The one place that ties a manifest's verification to the floor file:
// verifies payload under the manifest signature name at the clock's time
// with the stored floor, then raises the floor to the list's number (a
// failed write is ignored). The verification error is returned unchanged.
Result<void> verifyBundle(const updatesig::Trust& trust, std::string_view payload, std::string_view bundle,
                          const std::filesystem::path& floor_path, const base::Clock& clock);

}  // namespace quorvane::selfupdate
