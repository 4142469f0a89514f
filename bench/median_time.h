// median_time.h: the median wall time of a benchmark body, after one
// untimed warm-up call (or of two bodies timed in turns, or their paired
// ratio). A body that takes an int is told the run's index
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

// The two bodies' wall times, timed in turns after one untimed call of each,
// the order swapped every run (a b, b a, a b, ...): the body that runs second
// shares the machine with what the first leaves behind (a device's spinning
// kernel threads, warm caches), and each body takes that place in half the
// runs. Run i's times are a[i] and b[i].
template <class A, class B>
std::pair<std::vector<double>, std::vector<double>> paired_runs_ms(int runs, A a, B b) {
  detail::call_run(a, -1);
  detail::call_run(b, -1);
  std::vector<double> ma, mb;
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      ma.push_back(detail::timed_ms(a, i));
      mb.push_back(detail::timed_ms(b, i));
    } else {
      mb.push_back(detail::timed_ms(b, i));
      ma.push_back(detail::timed_ms(a, i));
    }
  }
  return {ma, mb};
}

// The median over runs i of a[i] / b[i] (runs of paired_runs_ms): a slow
// spell of the machine slows both of a pair, so the ratio of pairs varies
// less than the ratio of two medians.
inline double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r.empty() ? 0.0 : detail::median_of(std::move(r));
}

// The median of the values.
inline double median(std::vector<double> v) { return v.empty() ? 0.0 : detail::median_of(std::move(v)); }

}  // namespace kelvo::bench
