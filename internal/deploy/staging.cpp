#include "deploy/staging.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "deploy/files_internal.h"

namespace quorvane::deploy {
namespace {

// Removes the staged entries in dir; folders only when files is false.
int Sweep(const std::filesystem::path& dir, bool files) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isStagedTempName(it->path().filename().string()) || !ownStagedEntry(it->path())) continue;
    std::error_code kind_ec, remove_ec;
    const auto kind = it->symlink_status(kind_ec).type();
    if (kind == std::filesystem::file_type::directory) {
      if (std::filesystem::remove_all(it->path(), remove_ec) > 0) removed++;
    } else if (files && kind == std::filesystem::file_type::regular) {
      if (std::filesystem::remove(it->path(), remove_ec)) removed++;
    }
  }
  return removed;
}

}  // namespace

std::vector<std::filesystem::path> TargetFolders(std::string_view config) {
  const nlohmann::json doc = nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/false);
  std::vector<std::filesystem::path> out;
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) continue;
    std::filesystem::path p = std::filesystem::path(value.get_ref<const std::string&>()).lexically_normal();
    if (!p.is_absolute()) continue;
    if (!p.has_filename()) p = p.parent_path();  // "/srv/certs/" is the folder "/srv/certs"
    if (key == "path" || key == "cert_dir") {
      out.push_back(p);
    } else if (key.ends_with("_path") || key.ends_with("_file")) {
      out.push_back(p.parent_path());
    }
  }
  return out;
}

int RemoveStagedLeftovers(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> swept;
  int removed = 0;
  for (const auto& dir : folders) {
    // A swap stages its set in a folder beside the target's.
    for (const auto& [at, files] : {std::pair{dir, true}, std::pair{dir.parent_path(), false}}) {
      if (at.empty() || std::find(swept.begin(), swept.end(), at) != swept.end()) continue;
      swept.push_back(at);
      removed += Sweep(at, files);
    }
  }
  return removed;
}

}  // namespace quorvane::deploy
