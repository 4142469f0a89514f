// half.h: IEEE 754 half-precision floats (binary16) as their 16-bit patterns.
#pragma once

#include <cstdint>

namespace kelvo::platform::ane {

// Rounds to nearest, ties to even; overflow gives infinity, NaN stays NaN
// (quiet, sign and upper payload bits kept).
std::uint16_t half_from_float(float f);
// Exact.
float half_to_float(std::uint16_t h);

}  // namespace kelvo::platform::ane
