#pragma once

// The display name of the running operating system, as the agent reports it.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::osname {

// The operating system's name, at most 64 bytes, possibly empty: on Linux
// PRETTY_NAME (or NAME and VERSION) of /etc/os-release, else of
// /usr/lib/os-release, else "Linux".
std::string Name();

// Name over the given os-release files, tried in order (for tests).
std::string nameFrom(std::span<const std::filesystem::path> files);

// The name one os-release text gives; empty when it gives none.
std::string fromOSRelease(std::string_view text);

// Trimmed and cut to 64 bytes, then trimmed again.
std::string clean(std::string_view name);

}  // namespace quorvane::osname
