// vec_check.h: the vector layer's operations run on fixed inputs, once per
// path, for vec_test.cpp. The per-path units (vec_check_<path>.cpp) are built
// with their path's flags and include no test framework, so no inline
// function compiled with wide instructions can reach the rest of the test
// binary.
#pragma once

#include <cstdint>

namespace kelvo::kernels::testing {

inline constexpr int kCopyCount = 37;  // not a multiple of any width
inline constexpr int kCopyRoom = 48;   // copied's size: sentinels after the copy
inline constexpr std::uint32_t kNarrowCount = 5 * 65536;  // narrow_half_in's inputs

// Plain arrays only: a std:: container used here would instantiate its
// members in the flagged units. Lanes past `lanes` are left as they were.
struct VecCheck {
  int lanes;
  float copied[kCopyRoom];   // kCopyCount inputs through load/store and the part ops, then sentinels
  float part_fill[16];       // load_part(first lanes - 1 inputs, fill 7)
  float sum;                 // sum() of the lanes 1, 2, .. lanes
  float folded[16];          // sums_of(lanes vectors of fold_in(m, l))
  float summed[16];          // sum() of each of those vectors
  float madd;                // madd(3, 4, 5), lane 0
  float quotient[16];        // div(kPickA, 3)
  float picked[16];          // pick(greater(a, b), a, b), a and b with NaN, -0, infinities
  std::int32_t picked_i[16];  // pick_i(the same mask, lane_index() + 100, splat_i(-1))
  std::uint32_t greater_bits, equal_bits;  // mask_bits of greater(a, b) and equal(a, b), the first lanes
  float halves[65536];       // half_to_float of every 16-bit pattern
  float bf16[65536];         // bf16_to_float of every 16-bit pattern
  std::uint16_t narrowed_halves[kNarrowCount];  // store_half of narrow_half_in(0 ..)
  float e4m3[256];           // e4m3_bits_to_float of every byte
  float e4m3_lanes[512];     // e4m3_pairs over bytes 0 .. 255 in order: byte b's lanes at 2b, 2b + 1
  float e4m3_raw[512];       // e4m3_pairs_raw, likewise
  std::int32_t rounded[16];  // to_int(kRoundIn)
  std::int8_t narrowed[64];  // narrow64(kNarrowIn)
  std::int8_t even[32], odd[32];  // narrow64_split(kNarrowIn)
  float transposed[16 * 20];  // transpose16 of transpose_in rows 17 apart into rows 20 apart (the rest 0)
  float nibbles[64];         // nibbles64 of nibble_in(0 .. 31)
  float pair_even[16], pair_odd[16];  // bf16_pair_lanes of pair_in(0 ..) with stride kPairStride
  float dealt[64];           // bf16_deal4 of pair_in(0 .. 4 lanes - 1), the SIMD paths
};

// The inputs of `rounded`: ties go to even, as lrintf does.
inline constexpr float kRoundIn[16] = {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 126.5f, -126.5f,
                                       3.49f, -3.51f, 0.0f, -0.0f, 127.0f, -127.0f, 1e6f, 7.5f};
inline constexpr std::int32_t kRounded[16] = {0, 2, 2, 0, -2, -2, 126, -126, 3, -4, 0, 0, 127, -127, 1000000, 8};
// The bytes of `nibbles`: every low and every high nibble value, in
// different pairings.
inline std::uint8_t nibble_in(int j) { return static_cast<std::uint8_t>((j * 7 & 15) | ((j * 3 + 5) & 15) << 4); }
// The bfloat16 inputs of `pair_even` and `pair_odd`: lane l's pair at
// l x kPairStride.
inline constexpr int kPairStride = 6;
inline std::uint16_t pair_in(int i) { return static_cast<std::uint16_t>(0x3f80 + i * 0x0101); }
// The inputs of `transposed`, rows 17 apart.
inline float transpose_in(int r, int c) { return static_cast<float>(r * 100 + c); }

// The inputs of `narrowed_halves`: every 16-bit pattern h as the upper half
// of a float, with kNarrowLows lower halves each. Where the float is a
// normal half's, the 13 bits a half drops are then zero, just below their
// midpoint, the midpoint (the kept last bit even: down), just above it, and
// the midpoint with the kept last bit odd (up); the patterns also reach the
// subnormals, overflow to infinity, infinities and NaNs.
inline constexpr std::uint32_t kNarrowLows[5] = {0x0000, 0x0fff, 0x1000, 0x1001, 0x3000};
inline float narrow_half_in(std::uint32_t i) {
  const std::uint32_t bits = (i % 65536) << 16 | kNarrowLows[i / 65536];
  float f;
  __builtin_memcpy(&f, &bits, 4);
  return f;
}

// The inputs of `narrowed`, `even` and `odd`: -128 .. 127, each index its own value.
inline constexpr std::int32_t narrow_in(int i) { return (i * 37 + 11) % 256 - 128; }

// Lane l of vector m of the sums_of check: mixed signs and exponents, so
// that another order of the additions or another vector's lanes round
// differently.
inline float fold_in(int m, int l) {
  return __builtin_ldexpf(1.0f + 0.1f * static_cast<float>(l) + 0.013f * static_cast<float>(m), (l * 5 + m) % 13 - 6) *
         (l % 3 == 0 ? -1.0f : 1.0f);
}

// The inputs of `picked`.
inline constexpr float kPickA[16] = {1, __builtin_nanf(""), 2, -0.0f, __builtin_inff(), 5, 6, 7,
                                     1, __builtin_nanf(""), 2, -0.0f, 3, 5, 6, 9};
inline constexpr float kPickB[16] = {0, 1, __builtin_nanf(""), 0.0f, 1e30f, 5, 7, 6,
                                     0, 1, __builtin_nanf(""), 0.0f, -__builtin_inff(), 5, 7, 8};

void vec_check_scalar(VecCheck* out);
void vec_check_avx2(VecCheck* out);
void vec_check_avx512(VecCheck* out);

}  // namespace kelvo::kernels::testing
