#include "embed/embed.h"

#include <algorithm>
#include <span>

namespace quorvane::embed {
namespace {

std::span<const File> Files() { return {internal::kFiles, internal::kFileCount}; }

std::string_view CleanEmbedPath(std::string_view path) {
  while (true) {
    if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/")) {
      path.remove_prefix(1);
    } else {
      break;
    }
  }
  while (path.ends_with("/")) path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<std::string_view> Open(std::string_view path) {
  path = CleanEmbedPath(path);
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.Name < p; });
  if (it == files.end() || it->Name != path) return std::nullopt;
  return it->Data;
}

std::vector<std::string> List(std::string_view dir) {
  dir = CleanEmbedPath(dir);
  std::string prefix(dir);
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string> out;
  for (const auto& f : Files()) {
    if (!f.Name.starts_with(prefix)) continue;
    std::string_view rest = f.Name.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    out.emplace_back(rest);
  }
  return out;
}

std::vector<File> All() { return {Files().begin(), Files().end()}; }

}  // namespace quorvane::embed
