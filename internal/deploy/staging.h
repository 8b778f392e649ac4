#pragma once

// What a stop in the middle of a deployment leaves in the folders it
// writes: staged copies of certificates and keys, and sets swapped out of
// their folder. Both programs sweep them at start, before any deployment.

#include <filesystem>
#include <string_view>
#include <vector>

namespace quorvane::deploy {

// The folders a task with this configuration (a JSON object as text) writes
// into: "path" and "cert_dir" themselves, the folder of every other absolute
// path among its "..._path" and "..._file" options. Nothing for text that is
// no object.
std::vector<std::filesystem::path> TargetFolders(std::string_view config);

// Removes, in each folder and in the folder above it, the staged files and
// folders of this process's account; returns how many went. Only for the
// start, when none of this process's deployments runs.
int RemoveStagedLeftovers(const std::vector<std::filesystem::path>& folders);

}  // namespace quorvane::deploy
