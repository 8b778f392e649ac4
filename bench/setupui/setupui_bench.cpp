// The installer window's per-frame cost: one frame copies the cached picture
// of everything but the bar and draws the bar; the full redraw of that picture
// (new status, language or scale) is measured beside it. The window draws a
// frame every 16 ms.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "setupui/setupui_internal.h"
#include "../small.h"

namespace {

using namespace quorvane::setupui;
using Clock = std::chrono::steady_clock;

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median of one frame with the base cached, then of a base redraw.
std::pair<double, double> Measure(double scale) {
  auto a = newArt(EmbeddedAssets(), newSystemFont());
  if (!a) {
    fmt::print(stderr, "setupui bench: {}\n", a.error().Message());
    std::exit(1);
  }
  view v;
  v.scale = scale;
  v.lang = "de";
  v.status = "winsetup.copying";
  v.progress = 0.4;
  (void)a->frame(v);
  std::vector<double> frames, bases;
  for (int i = 0, n = quorvane::bench::Size(200, 5); i < n; ++i) {
    v.progress = 0.4 + i * 0.002;
    v.sheen = (i % 100) / 100.0;
    const auto t0 = Clock::now();
    const Image img = a->frame(v);
    frames.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (img.W == 0) std::exit(1);
  }
  for (int i = 0, n = quorvane::bench::Size(20, 2); i < n; ++i) {
    v.status = i % 2 == 0 ? "winsetup.starting" : "winsetup.copying";
    const auto t0 = Clock::now();
    (void)a->frame(v);
    bases.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return {MedianMs(frames), MedianMs(bases)};
}

}  // namespace

int main() {
  for (double scale : {1.0, 2.0}) {
    const auto [frame, base] = Measure(scale);
    const int s = static_cast<int>(scale);
    fmt::print("figure setupui_frame_scale{}: {:.3f} ms\n", s, frame);
    fmt::print("figure setupui_base_redraw_scale{}: {:.3f} ms\n", s, base);
    if (scale == 2.0) fmt::print("ratio setupui_frame: {:.4f}\n", frame / 16.0);
  }
}
