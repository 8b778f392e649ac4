#pragma once

// The benchmarks' temporary folders. A benchmark that gives up ends through
// std::exit, which skips the destructors of its stack, and a few keep their
// data in an object that is never destroyed: the folder is removed at exit
// then too (after its own destructor, removing it again is harmless).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file.h"

namespace quorvane::bench {

namespace temp_dir_internal {
inline std::mutex& Mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Never destroyed: the exit handler may run after other statics are gone.
inline std::vector<std::filesystem::path>& Dirs() {
  static auto* dirs = new std::vector<std::filesystem::path>;
  return *dirs;
}
inline void RemoveAll() {
  std::lock_guard lock(Mu());
  for (const auto& dir : Dirs()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
}  // namespace temp_dir_internal

// A new temporary folder named after prefix; the benchmark ends when none
// can be made.
inline base::TempDir TempDir(std::string_view prefix) {
  auto dir = base::TempDir::Make(prefix);
  if (!dir) {
    std::fprintf(stderr, "bench: temporary folder: %s\n", dir.error().Message().c_str());
    std::exit(1);
  }
  static const bool registered = std::atexit(temp_dir_internal::RemoveAll) == 0;
  (void)registered;
  std::lock_guard lock(temp_dir_internal::Mu());
  temp_dir_internal::Dirs().push_back(dir->Path());
  return std::move(*dir);
}

}  // namespace quorvane::bench
