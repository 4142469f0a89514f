// brenlow_fixtures.h: what the Brenlow 2 kernel tests share: random
// fixtures, float bits, and the float64 NVFP4 reference (every code decoded
// from the format's definition, the nearest picked with ties to the even
// code).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "engine/models/kernels/kernel_harness.h"

namespace kelvo::kernels::testing {

inline std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline double e4m3_of(unsigned code) {
  const unsigned e = (code >> 3) & 15, m = code & 7;
  return e == 0 ? m / 8.0 * std::pow(2.0, -6) : (1 + m / 8.0) * std::pow(2.0, static_cast<double>(e) - 7);
}

inline constexpr double kE2m1Values[8] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};

inline double e2m1_of(unsigned code) { return (code & 8 ? -1 : 1) * kE2m1Values[code & 7]; }

inline unsigned nearest_code(double x, unsigned codes, const std::function<double(unsigned)>& value) {
  unsigned best = 0;
  for (unsigned c = 1; c < codes; ++c) {
    const double d = std::fabs(x - value(c)), b = std::fabs(x - value(best));
    if (d < b || (d == b && c % 2 == 0)) best = c;
  }
  return best;
}

// Quantises x (a multiple of 16 values) into an NVFP4 row of x.size() bytes;
// returns the row scale.
inline float quantize_reference(const std::vector<double>& x, std::uint8_t* row) {
  const std::size_t n = x.size();
  double amax = 0;
  for (double v : x) amax = std::max(amax, std::fabs(v));
  std::fill(row, row + n / 2 + n / 16, 0);
  const float s = static_cast<float>(amax / (6 * 448));
  if (s == 0) return 0;
  for (std::size_t b = 0; b < n / 16; ++b) {
    double bmax = 0;
    for (std::size_t i = 16 * b; i < 16 * b + 16; ++i) bmax = std::max(bmax, std::fabs(x[i]));
    const unsigned scale = nearest_code(std::min(bmax / (6.0 * s), 448.0), 127, e4m3_of);
    row[n / 2 + b] = static_cast<std::uint8_t>(scale);
    const double step = e4m3_of(scale) * s;
    for (std::size_t i = 16 * b; i < 16 * b + 16 && step > 0; ++i) {
      const unsigned m = nearest_code(std::min(std::fabs(x[i]) / step, 6.0), 8, [](unsigned c) { return kE2m1Values[c]; });
      const unsigned code = m | (x[i] < 0 && m != 0 ? 8 : 0);
      row[i / 2] = static_cast<std::uint8_t>(row[i / 2] | code << (i % 2 ? 4 : 0));
    }
  }
  return s;
}

// The MoE constant block {rows, E, K, route scale, H, I, gate cap, up cap}.
inline std::vector<std::uint32_t> moe_block(std::uint64_t rows, std::uint64_t E, std::uint64_t K, float route_scale,
                                            std::uint64_t H, std::uint64_t I, float gate_cap, float up_cap) {
  return {static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(E), static_cast<std::uint32_t>(K),
          bits_of(route_scale), static_cast<std::uint32_t>(H), static_cast<std::uint32_t>(I), bits_of(gate_cap),
          bits_of(up_cap)};
}

}  // namespace kelvo::kernels::testing
