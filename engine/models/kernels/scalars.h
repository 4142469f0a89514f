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

// Word `word` of the constant block at `index`, read as a float32.
inline float f32_at(const Call& c, unsigned index, unsigned word) {
  const std::uint32_t* w = c.buffer<const std::uint32_t>(index, word + 1);
  float f;
  std::memcpy(&f, w + word, 4);
  return f;
}

// A bfloat16 value widened.
inline float widen_bf16(std::uint16_t h) {
  const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Half precision (the attention caches' element), narrowed to nearest and widened.
inline std::uint16_t to_half(float f) {
  const _Float16 h = static_cast<_Float16>(f);
  std::uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}
inline float widen_half(std::uint16_t b) {
  _Float16 h;
  std::memcpy(&h, &b, 2);
  return static_cast<float>(h);
}

}  // namespace kelvo::kernels
