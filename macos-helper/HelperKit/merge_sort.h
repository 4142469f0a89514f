// merge_sort.h: a stable sort that is safe with any comparison.
//
// std::sort and std::stable_sort need a strict weak order; given a comparison
// that is not one (the look's reading order, where near rows chain) their
// behaviour is undefined. This merge sort asks only "is the right one before
// the left one?" while merging two runs, reads nothing outside the runs, and
// always ends with each index exactly once, whatever the comparison answers.
// Where the comparison orders neither way the earlier index stays first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace kelvo::helper {

// The indices 0 .. n-1 in sorted order; `before(a, b)` says whether index a
// comes before index b. O(n log n) calls of `before`.
template <class Before>
std::vector<std::size_t> stable_merge_order(std::size_t n, Before before) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::size_t> merged(n);
  // Bottom-up: merge neighbouring runs of `width`, doubling it each pass.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t l = lo, r = mid, out = lo;
      while (l < mid && r < hi) {
        // The right element goes first only when it is strictly before: ties
        // and unordered pairs keep the left (earlier) one first.
        merged[out++] = before(order[r], order[l]) ? order[r++] : order[l++];
      }
      while (l < mid) merged[out++] = order[l++];
      while (r < hi) merged[out++] = order[r++];
    }
    order.swap(merged);
  }
  return order;
}

}  // namespace kelvo::helper
