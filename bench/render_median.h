#pragma once

// The median time of repeated renderings and requests, shared by the page
// benchmarks.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "base/context.h"
#include "html/writer.h"

namespace quorvane::bench {

// Median microseconds of runs renderings of component into a string, or -1
// when a rendering fails.
inline double MedianRenderMicros(const html::Component& component, int runs) {
  std::vector<double> micros;
  for (int run = 0; run < runs; run++) {
    auto start = std::chrono::steady_clock::now();
    auto out = html::RenderToString(base::Context::Background(), component);
    auto took = std::chrono::steady_clock::now() - start;
    if (!out) return -1;
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  return micros[micros.size() / 2];
}

// Median milliseconds of runs calls of fn.
inline double MedianMillis(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
  return ms[ms.size() / 2];
}

}  // namespace quorvane::bench
