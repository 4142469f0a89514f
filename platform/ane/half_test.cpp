// half_test.cpp: half-precision rounding, against the compiler's own.
#include "platform/ane/half.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace kelvo::platform::ane {
namespace {

std::uint16_t reference_half(float f) {
  const _Float16 h = static_cast<_Float16>(f);
  std::uint16_t bits;
  std::memcpy(&bits, &h, 2);
  return bits;
}

// Against the compiler's own conversion: every half and the midpoints on
// both sides of it (ties go to even), and a spread of other floats.
TEST(Half, RoundsToNearestTiesToEven) {
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const float f = half_to_float(bits);
    if (std::isnan(f)) {
      ASSERT_TRUE(std::isnan(half_to_float(half_from_float(f)))) << h;
      continue;
    }
    ASSERT_EQ(half_from_float(f), bits) << h;
    _Float16 wide;
    std::memcpy(&wide, &bits, 2);
    ASSERT_EQ(static_cast<float>(wide), f) << h;  // the exact widening
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    for (std::uint32_t y : {x + 0x1000u, x - 0x1000u, x + 0xFFFu, x + 0x1001u}) {
      float g;
      std::memcpy(&g, &y, 4);
      if (std::isnan(g)) continue;
      ASSERT_EQ(half_from_float(g), reference_half(g)) << std::hexfloat << g;
    }
  }
  std::mt19937 draw(7);
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t x = draw();
    float f;
    std::memcpy(&f, &x, 4);
    if (std::isnan(f)) continue;
    ASSERT_EQ(half_from_float(f), reference_half(f)) << std::hexfloat << f;
  }
}

}  // namespace
}  // namespace kelvo::platform::ane
