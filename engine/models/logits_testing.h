// logits_testing.h: checks shared by the model tests (GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>

namespace kelvo::testing {

// The text of what `f` throws; "(no exception)" when it returns.
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// n logits within bound x (1 + max |want|) of a float64 reference, and the
// reference's top token wherever its margin over the runner-up exceeds that.
inline void expect_logits_match(const float* got, const double* want, std::size_t n, const std::string& what,
                                double bound) {
  SCOPED_TRACE(what);
  double most = 0;
  std::size_t top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    most = std::max(most, std::fabs(want[i]));
    if (want[i] > want[top]) top = i;
  }
  double second = -1e300;
  for (std::size_t i = 0; i < n; ++i)
    if (i != top) second = std::max(second, want[i]);
  const double tol = bound * (1 + most);
  for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], want[i], tol) << i;
  if (want[top] - second > tol) {
    EXPECT_EQ(static_cast<std::size_t>(std::max_element(got, got + n) - got), top);
  }
}

}  // namespace kelvo::testing
