#pragma once

// What pebble's validation delay (PEBBLE_VA_NOSLEEP=0) set in a run, read
// from its log: the floor of a paced batch is its longest delay plus one
// order's round trips.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/file.h"
#include "peers/pebble.h"

namespace quorvane::bench {

// The longest validation delay pebble logged after byte offset from of its log.
inline double LongestValidationDelay(const peers::Pebble& pebble, std::size_t from) {
  auto log = base::ReadFile(pebble.LogPath(), 256u << 20);
  if (!log || log->size() <= from) return 0;
  constexpr std::string_view kMark = "Sleeping for ";
  double longest = 0;
  for (auto at = log->find(kMark, from); at != std::string::npos; at = log->find(kMark, at + 1)) {
    longest = std::max(longest, std::atof(log->c_str() + at + kMark.size()));
  }
  return longest;
}

inline std::size_t LogSize(const peers::Pebble& pebble) {
  std::error_code ec;
  auto n = std::filesystem::file_size(pebble.LogPath(), ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

}  // namespace quorvane::bench
