#pragma once

// The smoke run's sizes: with QV_BENCH_SMALL=1 a benchmark takes its smallest
// sizes (fewer rows, fewer runs, short durations) and still goes its whole
// path, peers included, printing the same figure and ratio lines.

#include <cstdlib>
#include <string_view>

namespace quorvane::bench {

inline bool Small() {
  static const bool small = [] {
    const char* v = std::getenv("QV_BENCH_SMALL");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return small;
}

// full in a measuring run, small in the smoke run.
template <typename T>
T Size(T full, T small) {
  return Small() ? small : full;
}

}  // namespace quorvane::bench
