#pragma once

// Sorting a list of large records in place: the comparison sees positions,
// so it may read data kept beside the records, and each record is moved
// once into its place instead of into a second list.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace quorvane::base {

// Orders items stably by less, which compares two positions of items as
// they were before the call (records that compare equal keep their order).
template <class T, class Less>
void StableSortByPosition(std::vector<T>& items, Less less) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, less);
  // order[i] names the record that belongs at i: follow each cycle of the
  // permutation, holding its first record aside.
  for (std::size_t start = 0; start < order.size(); start++) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    std::size_t at = start;
    while (order[at] != start) {
      std::size_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace quorvane::base
