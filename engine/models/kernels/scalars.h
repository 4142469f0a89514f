// scalars.h: small helpers of the kernel entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/models/kernels/kernel.h"

namespace kelvo::kernels {

// Throws "<kernel>: what".
[[noreturn]] inline void fail(const Call& c, const std::string& what) {
  throw Error(std::string(c.kernel()) + ": " + what);
}

// A bfloat16 value widened.
inline float widen_bf16(std::uint16_t h) {
  const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace kelvo::kernels
