#pragma once

// The median of a benchmark's repeated measurements.

#include <algorithm>
#include <vector>

namespace quorvane::bench {

// The middle value of v (the upper one of an even count); 0 when v is empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace quorvane::bench
