// The duplicate limiter's allow with 10, 10,000 and 100,000 keys held: the
// cost per call should not grow with the number of keys.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "notify/limiter_internal.h"
#include "../small.h"

namespace {

double NanosPerAllow(std::size_t keys) {
  using namespace std::chrono;
  quorvane::base::FakeClock clock(quorvane::base::Time{} + hours(24 * 365 * 56));
  quorvane::notify::limiter lim(hours(1), [&] { return clock.Now(); });
  std::vector<std::string> names;
  names.reserve(keys);
  for (std::size_t i = 0; i < keys; ++i) names.push_back("chan-" + std::to_string(i % 50) + "|expiring|false|host" + std::to_string(i) + ".example.org");
  // Fill over one hour, as one expiry stage would.
  for (std::size_t i = 0; i < keys; ++i) {
    clock.Advance(milliseconds(3600000 / static_cast<long>(keys)));
    lim.allow(names[i]);
  }
  // Measure allowed calls on fresh keys (the path that stores and prunes)
  // and refused repeats, mixed.
  const std::size_t kCalls = quorvane::bench::Size<std::size_t>(200000, 2000);
  std::vector<std::string> fresh;
  fresh.reserve(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) fresh.push_back("chan-7|renewed|false|new" + std::to_string(i) + ".example.org");
  auto start = steady_clock::now();
  std::size_t allowed = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    allowed += lim.allow((i % 2 == 0) ? fresh[i] : names[i % keys]) ? 1 : 0;
  }
  auto took = duration_cast<nanoseconds>(steady_clock::now() - start).count();
  if (allowed == 0) std::printf("(no call allowed)\n");
  return static_cast<double>(took) / kCalls;
}

}  // namespace

int main() {
  double small = NanosPerAllow(10);
  using quorvane::bench::Size;
  double mid = NanosPerAllow(Size<std::size_t>(10000, 100));
  double large = NanosPerAllow(Size<std::size_t>(100000, 1000));
  std::printf("figure limiter_allow_10_keys: %.0f ns\n", small);
  std::printf("figure limiter_allow_10000_keys: %.0f ns\n", mid);
  std::printf("figure limiter_allow_100000_keys: %.0f ns\n", large);
  std::printf("ratio limiter_allow_100000_over_10: %.2f\n", large / small);
  return 0;
}
