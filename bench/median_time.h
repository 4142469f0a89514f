// median_time.h: the median wall time of a benchmark body, after one
// untimed warm-up call. A body that takes an int is told the run's index
// (-1 for the warm-up), so that each run can use fresh input.
#pragma once

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <vector>

namespace kelvo::bench {

template <class F>
double median_ms(int runs, F body) {
  const auto call = [&body](int i) {
    if constexpr (std::is_invocable_v<F&, int>) body(i);
    else body();
  };
  call(-1);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    call(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace kelvo::bench
