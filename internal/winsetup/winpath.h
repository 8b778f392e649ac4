#pragma once

// Windows path rules as plain text functions, so that the installer's
// decisions about folders (which one is ours, what lies inside it) read the
// same on every build machine: either separator, drive letters and UNC
// shares, no letter case.

#include <string>
#include <string_view>

namespace quorvane::winsetup {

// The lexically cleaned form with backslashes: redundant separators, "."
// and ".." elements resolved ("C:/a/./b/.." gives "C:\a"). "" gives ".".
std::string cleanPath(std::string_view path);

// The folder of a path, cleaned: "C:\a\b" gives "C:\a", "C:\" itself, a
// bare name ".".
std::string parentOf(std::string_view path);

// The last element of the cleaned path ("C:\a\b" gives "b").
std::string baseOf(std::string_view path);

// Whether the path has a drive or share and is rooted ("C:\x", "\\srv\s\x").
bool isAbsPath(std::string_view path);

// Both paths cleaned and compared without regard to letter case.
bool sameFile(std::string_view a, std::string_view b);

// Whether path lies strictly inside folder (the folder itself is not inside).
bool within(std::string_view path, std::string_view folder);

// Whether the whole program folder belongs to the product.
bool WholeFolder(std::string_view dir, std::string_view default_dir);
// Whether a file name in the program folder belongs to the product.
bool Owned(std::string_view name);

}  // namespace quorvane::winsetup
