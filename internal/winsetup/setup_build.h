#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::winsetup {

// What goes into one installer.
struct SetupBuildInput {
  std::filesystem::path Installer;  // the installer program without payload
  std::string Version;              // the installer's version text
  std::filesystem::path Files;      // the folder of files to install, named as installed
  std::filesystem::path Out;        // the installer to write
};

// The manifest order of the names present: the server first, then the
// shipped table's order, then any other name in byte order.
std::vector<std::string> manifestOrder(std::vector<std::string> names);

// Whether a name is stored gzip-compressed: the programs.
bool storedCompressed(std::string_view name);

// Writes Out: the installer followed by the payload archive with
// version.txt, manifest.txt and every file of Files. Out is replaced whole.
Result<void> BuildSetup(const SetupBuildInput& in);

}  // namespace quorvane::winsetup
