// scalars.h: small helpers of the kernel entries.
#pragma once

#include <cmath>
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

// The cosine and sine of pair i's angle at position pos: frequency
// theta^(-2i / rot), worked out in double and rounded once.
inline void rotary_pair_angle(std::uint64_t i, std::uint64_t rot, float theta, double pos, float* cs, float* sn) {
  const double freq = std::pow(static_cast<double>(theta), -2.0 * static_cast<double>(i) / static_cast<double>(rot));
  const double angle = pos * freq;
  *cs = static_cast<float>(std::cos(angle));
  *sn = static_cast<float>(std::sin(angle));
}
// Pair i of y (y[i], y[i + half]) turned by the angle whose cosine and sine
// are cs and sn.
inline void rotate_pair_by(float* y, std::uint64_t i, std::uint64_t half, float cs, float sn) {
  const float x1 = y[i], x2 = y[i + half];
  y[i] = x1 * cs - x2 * sn;
  y[i + half] = x2 * cs + x1 * sn;
}
// Rotate-half rotary embedding of one pair: values i and i + rot / 2 of y
// turned by pos x theta^(-2i / rot), the angle taken in double.
inline void rotate_pair(float* y, std::uint64_t i, std::uint64_t rot, float theta, double pos) {
  float cs, sn;
  rotary_pair_angle(i, rot, theta, pos, &cs, &sn);
  rotate_pair_by(y, i, rot / 2, cs, sn);
}

}  // namespace kelvo::kernels
