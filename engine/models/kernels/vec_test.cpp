// vec_test.cpp: every operation of the vector layer on every path this
// machine runs, against values worked out here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "engine/models/kernels/isa.h"
#include "engine/models/kernels/vec_check.h"

namespace kelvo::kernels::testing {
namespace {

// Runs each path's check routine into a VecCheck record, then compares that record with values
// worked out in plain scalar code, so a wrong lane is reported with its operation and index. Two
// reference decoders rebuild half and e4m3 values from their sign, exponent and mantissa fields.
// Many comparisons go through bits_of, because float equality cannot tell -0 from +0 and never
// matches a NaN.
std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// IEEE half to float by its definition, in double arithmetic.
std::uint32_t half_reference(std::uint32_t h) {
  const bool negative = h & 0x8000u;
  const int exp = (h >> 10) & 0x1f;
  const int man = h & 0x3ff;
  if (exp == 0x1f) {
    const std::uint32_t sign = negative ? 0x80000000u : 0;
    // A NaN keeps its payload but gains the quiet bit: 0x7c01 is expected as 0x7fc02000.
    return man == 0 ? sign | 0x7f800000u : sign | 0x7fc00000u | (static_cast<std::uint32_t>(man) << 13);
  }
  // Exponent 0 has no implicit leading one, so 0x0001 gives 2^-24, while 0x3c00 (exponent 15,
  // mantissa 0) gives 1. Every half is exact in float, so the final cast does not round.
  const double v = exp == 0 ? std::ldexp(man / 1024.0, -14) : std::ldexp(1 + man / 1024.0, exp - 15);
  return bits_of(static_cast<float>(negative ? -v : v));
}

// e4m3 (sign, 4 exponent bits of bias 7, 3 mantissa bits; no infinities,
// 0x7f read as 480) by its definition, in double arithmetic.
std::uint32_t e4m3_reference(std::uint32_t b) {
  const int exp = (b >> 3) & 15, man = b & 7;
  // 0x01 gives 2^-9 and 0x38 (exponent 7, mantissa 0) gives 1. The sign is applied last, by
  // negation, so 0x80 is expected as -0.
  const double v = exp == 0 ? std::ldexp(man, -9) : std::ldexp(1 + man / 8.0, exp - 7);
  return bits_of(static_cast<float>(b & 0x80 ? -v : v));
}

TEST(VectorLayer, EveryOperationOnEveryPath) {
  struct Path {
    Isa isa;
    void (*check)(VecCheck*);
    int lanes;
  } paths[] = {{Isa::kScalar, vec_check_scalar, 1},
               {Isa::kAvx2, vec_check_avx2, 8},
               {Isa::kAvx512, vec_check_avx512, 16}};
  for (const Path& p : paths) {
    // The comparison relies on Isa's values rising with capability; a path above the supported one
    // would execute instructions the machine lacks.
    if (static_cast<int>(p.isa) > static_cast<int>(supported_isa())) continue;
    SCOPED_TRACE(isa_name(p.isa));
    auto r = std::make_unique<VecCheck>();
    p.check(r.get());
    // The loops below index the record by p.lanes, so a mismatch ends the test here.
    ASSERT_EQ(r->lanes, p.lanes);
    for (int k = 0; k < kCopyRoom; ++k) {
      // Elements from kCopyCount on must still read -1, which catches a store that runs past its
      // count.
      EXPECT_EQ(r->copied[k], k < kCopyCount ? k + 0.5f : -1.0f) << "copied " << k;
    }
    std::uint32_t greater_bits = 0, equal_bits = 0;
    for (int l = 0; l < p.lanes; ++l) {
      greater_bits |= (kPickA[l] > kPickB[l] ? 1u : 0u) << l;
      equal_bits |= (kPickA[l] == kPickB[l] ? 1u : 0u) << l;  // -0 == 0; NaN equals nothing
    }
    EXPECT_EQ(r->greater_bits, greater_bits);
    EXPECT_EQ(r->equal_bits, equal_bits);
    for (int l = 0; l < p.lanes; ++l) {
      // The last lane must hold the fill value 7. With one lane, l < 0 is false, so lane 0 is
      // itself the fill.
      EXPECT_EQ(r->part_fill[l], l < p.lanes - 1 ? l + 0.5f : 7.0f) << "part lane " << l;
      const bool greater = kPickA[l] > kPickB[l];
      // A NaN on either side makes the comparison false, so B's exact bits are expected.
      EXPECT_EQ(bits_of(r->picked[l]), bits_of(greater ? kPickA[l] : kPickB[l])) << "pick lane " << l;
      EXPECT_EQ(r->picked_i[l], greater ? 100 + l : -1) << "pick_i lane " << l;
      EXPECT_EQ(bits_of(r->quotient[l]), bits_of(kPickA[l] / 3.0f)) << "div lane " << l;
    }
    // The sum of 1 to lanes, 36 for 8 lanes and 136 for 16, is exact in float, so equality is
    // fair.
    EXPECT_EQ(r->sum, p.lanes * (p.lanes + 1) / 2.0f);
    for (int m = 0; m < p.lanes; ++m) {
      // Each vector's sum in the order sum() takes, so a row's bits do not
      // depend on whether its columns were folded together or one by one.
      EXPECT_EQ(bits_of(r->folded[m]), bits_of(r->summed[m])) << "sums_of vector " << m;
      double exact = 0;
      for (int l = 0; l < p.lanes; ++l) exact += fold_in(m, l);
      EXPECT_NEAR(r->folded[m], exact, 1e-5 * 64) << "sums_of vector " << m;
    }
    EXPECT_EQ(r->madd, 17.0f);
    for (int l = 0; l < 16; ++l) EXPECT_EQ(r->rounded[l], kRounded[l]) << "to_int of " << kRoundIn[l];
    for (int k = 0; k < 64; ++k) {
      EXPECT_EQ(r->narrowed[k], narrow_in(k)) << "narrow64 " << k;
      EXPECT_EQ((k % 2 ? r->odd : r->even)[k / 2], narrow_in(k)) << "narrow64_split " << k;
    }
    for (int c = 0; c < 16; ++c) {
      for (int k = 0; k < 20; ++k) {
        // Output rows are 20 wide but only 16 are filled: input (k, c) lands at c * 20 + k, and
        // columns 16 to 19 must be 0.
        EXPECT_EQ(r->transposed[c * 20 + k], k < 16 ? transpose_in(k, c) : 0.0f) << "transpose16 " << c << " " << k;
      }
    }
    for (int k = 0; k < 64; ++k) {
      const int b = nibble_in(k / 2);
      // The low nibble comes first: a byte 0xA3 gives 3, then 10.
      EXPECT_EQ(r->nibbles[k], static_cast<float>(k % 2 ? b >> 4 : b & 15)) << "nibbles64 " << k;
    }
    for (int l = 0; l < p.lanes; ++l) {
      EXPECT_EQ(bits_of(r->pair_even[l]), std::uint32_t{pair_in(l * kPairStride)} << 16) << "bf16_pair_lanes " << l;
      EXPECT_EQ(bits_of(r->pair_odd[l]), std::uint32_t{pair_in(l * kPairStride + 1)} << 16) << "bf16_pair_lanes " << l;
    }
    for (int i = 0; p.lanes > 1 && i < 4 * p.lanes; ++i) {
      const int g = i / p.lanes, j = i % p.lanes;
      // Elements are dealt in turn to four groups: with 8 lanes, i = 10 is group 1, lane 2, and
      // expects input 9.
      EXPECT_EQ(bits_of(r->dealt[i]), std::uint32_t{pair_in(4 * j + g)} << 16) << "bf16_deal4 " << g << ", " << j;
    }
    for (std::uint32_t b = 0; b < 256; ++b) {
      EXPECT_EQ(bits_of(r->e4m3[b]), e4m3_reference(b)) << "e4m3 " << b;
      EXPECT_EQ(bits_of(r->e4m3_lanes[2 * b]), e4m3_reference(b)) << "e4m3_pairs " << b;
      EXPECT_EQ(bits_of(r->e4m3_lanes[2 * b + 1]), e4m3_reference(b)) << "e4m3_pairs " << b;
      // Exact: times 2^120 it is the value (the caller's scaling).
      for (int l = 0; l < 2; ++l) {
        EXPECT_EQ(bits_of(r->e4m3_raw[2 * b + l] * 0x1p120f), e4m3_reference(b)) << "e4m3_pairs_raw " << b;
      }
    }
    int narrow_errors = 0;
    for (std::uint32_t i = 0; i < kNarrowCount; ++i) {
      const _Float16 h = static_cast<_Float16>(narrow_half_in(i));  // the compiler's own rounding
      std::uint16_t want;
      std::memcpy(&want, &h, 2);
      // The counter moves only on a mismatch, so at most three are reported per path.
      if (r->narrowed_halves[i] != want && narrow_errors++ < 3) {
        ADD_FAILURE() << "store_half of " << std::hex << bits_of(narrow_half_in(i)) << " gave " << r->narrowed_halves[i]
                      << ", not " << want;
      }
    }
    int half_errors = 0, bf16_errors = 0;
    for (std::uint32_t h = 0; h < 65536; ++h) {
      if (bits_of(r->halves[h]) != half_reference(h) && half_errors++ < 3) {
        ADD_FAILURE() << "half " << std::hex << h << " gave " << bits_of(r->halves[h]);
      }
      if (bits_of(r->bf16[h]) != h << 16 && bf16_errors++ < 3) {
        ADD_FAILURE() << "bf16 " << std::hex << h;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::kernels::testing
