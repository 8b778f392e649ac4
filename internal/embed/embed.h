#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::embed {

// One file carried inside the program. Name is a slash-separated path such
// as "locales/en.json"; Data stays valid for the life of the process.
struct File {
  std::string_view Name;
  std::string_view Data;
};

// Returns the contents of the embedded file at path, or nullopt when the
// program carries no such file. A leading "/" or "./" is ignored.
std::optional<std::string_view> Open(std::string_view path);

// Returns the names of the files directly inside dir (not in subfolders),
// sorted by byte order, as paths relative to dir. An empty dir lists the top.
std::vector<std::string> List(std::string_view dir);

// Returns every embedded file, sorted by name.
std::vector<File> All();

namespace internal {
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace internal

}  // namespace quorvane::embed
