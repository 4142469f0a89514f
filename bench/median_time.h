// median_time.h: the median wall time of a benchmark body, after one
// untimed warm-up call (or of two bodies timed in turns). A body that takes an int is told the run's index
// (-1 for the warm-up), so that each run can use fresh input.
#pragma once

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo::bench {

namespace detail {

template <class F>
void call_run(F& body, int i) {
  if constexpr (std::is_invocable_v<F&, int>) body(i);
  else body();
}

template <class F>
double timed_ms(F& body, int i) {
  const auto t0 = std::chrono::steady_clock::now();
  call_run(body, i);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline double median_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace detail

template <class F>
double median_ms(int runs, F body) {
  detail::call_run(body, -1);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) ms.push_back(detail::timed_ms(body, i));
  return detail::median_of(ms);
}

// The median wall times of two bodies timed in turns (a, b, a, b, ...), after
// one untimed call of each, so that a ratio of the two sees the same load of
// a shared machine.
template <class A, class B>
std::pair<double, double> paired_median_ms(int runs, A a, B b) {
  detail::call_run(a, -1);
  detail::call_run(b, -1);
  std::vector<double> ma, mb;
  for (int i = 0; i < runs; ++i) {
    ma.push_back(detail::timed_ms(a, i));
    mb.push_back(detail::timed_ms(b, i));
  }
  return {detail::median_of(ma), detail::median_of(mb)};
}

}  // namespace kelvo::bench
