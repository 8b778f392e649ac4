#include "base/order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::base {
namespace {

// Records that move (strings) and a key read through the position only.
TEST(StableSortByPositionTest, SortsByKeyAndKeepsTiesInTheirOrder) {
  const struct {
    std::string_view name;
    std::vector<int> keys;
  } kCases[] = {
      {.name = "empty", .keys = {}},
      {.name = "one", .keys = {7}},
      {.name = "sorted already", .keys = {1, 2, 3, 4}},
      {.name = "reversed", .keys = {4, 3, 2, 1}},
      {.name = "one long cycle", .keys = {2, 3, 4, 5, 1}},
      {.name = "several cycles and ties", .keys = {3, 1, 3, 0, 2, 1, 3, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> items;
    for (std::size_t i = 0; i < c.keys.size(); i++) {
      items.push_back(std::to_string(c.keys[i]) + "#" + std::to_string(i) + std::string(20, 'x'));
    }
    std::vector<std::string> want = items;
    std::ranges::stable_sort(want, [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
    StableSortByPosition(items, [&](std::size_t a, std::size_t b) { return c.keys[a] < c.keys[b]; });
    EXPECT_EQ(items, want);
  }
}

}  // namespace
}  // namespace quorvane::base
