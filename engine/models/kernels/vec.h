// vec.h: the small vector layer every kernel routine is written over.
//
// A routine body is written once against these names and compiled three
// times, once per instruction-set path (routines.h explains the units):
//
//   path     KELVO_VEC_ISA  namespace             lanes  flags of its unit
//   scalar   0              kelvo::kernels::scalar  1    none
//   avx2     1              kelvo::kernels::avx2    8    -mavx2 -mfma -mf16c
//   avx512   2              kelvo::kernels::avx512 16    -mavx512f/bw/vl/dq/vnni
//
// Everything here is `static inline` inside the path's own namespace, so no
// function compiled with wide instructions can be merged by the linker with
// a narrower unit's copy of it (the hazard of inline functions shared by
// units built with different flags). For the same reason routine bodies use
// only this layer and plain operators, never std:: templates.
//
// Names (V: float lanes, I: int32 lanes, M: a lane mask):
//   kLanes                   lanes per vector
//   load(p) / store(p, v)    kLanes floats, any alignment
//   load_part(p, n, fill)    the first n < kLanes floats, the other lanes `fill`
//   store_part(p, v, n)      the first n lanes
//   splat(x), add, mul, div  broadcast, lane-wise +, x and / (IEEE, as the scalar operators)
//   madd(a, b, c)            a x b + c: fused on the SIMD paths, two roundings
//                            on the scalar one (bits differ between paths; a
//                            path's bits never depend on the part count)
//   sum(v)                   lanes added pairwise (halves folded in turn): a
//                            fixed order, so the same input gives the same bits
//   sums_of(x, out)          out[m] = sum(x[m]) for kLanes vectors, folded side by
//                            side in sum()'s order (the same bits, fewer operations)
//   larger(a, b), smaller(a, b)   a > b ? a : b and a < b ? a : b lane-wise (b where
//                            either is NaN: the SIMD max and min instructions' own rule)
//   magnitude(v)             the lanes with their sign bits cleared
//   max_lanes(v)             the largest lane (no lane NaN)
//   sum_i(i)                 int32 lanes added (exact: no sum may leave int32)
//   greater(a, b)            mask of a > b (ordered: false when either is NaN)
//   equal(a, b)              mask of a == b (ordered: false when either is NaN)
//   mask_bits(m)             the mask as bits, lane l at bit l
//   pick(m, a, b), pick_i    a where m, else b
//   lane_index()             I of 0, 1, .. kLanes - 1
//   splat_i, add_i           int32 broadcast and lane-wise +
//   lanes_of(v, out) / lanes_of_i(v, out)   the lanes into an array
//   transpose16(src, ss, dst, ds)   a 16 x 16 block of floats transposed (rows ss and ds apart)
// The AVX-512 forms use the zero-masking intrinsics where the plain ones
// start from an undefined register: g++ 12 warns falsely about those
// (-Wuninitialized inside its own headers); the results are the same.
//   half_to_float(p)         kLanes IEEE halves widened (F16C on the SIMD paths)
//   bf16_to_float(p)         kLanes bfloat16 values widened (the upper half of a float)
//   bf16_part_to_float(p, n) (avx512 only) the first n < 16 of them, the other lanes 0
//   store_half(p, v)         the lanes narrowed to IEEE halves, to nearest with ties to even
//                            (F16C on the SIMD paths), at p[0 .. kLanes - 1]
// Integer lanes for the 8-bit row products (quant_product.h): each int32 lane
// holds 4 bytes.
//   load_i(p)                4 x kLanes bytes, any alignment
//   dot_nib4(w, xe, xo)      per lane, over its 4 bytes b: (w_b & 15) x xe_b + (w_b >> 4) x xo_b,
//                            w unsigned, xe and xo signed 8-bit (|x| <= 127): exact
//   dot_nib8(w, x)           per lane, over its 4 bytes: w_b x x_b, w unsigned, x signed: exact
//   dot_e2m1_biased(w, xe, xo, c)  per lane, c + the sum over its 4 bytes b of
//                            B(w_b & 15) x xe_b + B(w_b >> 4) x xo_b, B(code) = 12 + twice the
//                            e2m1 value of the code (0 .. 24, unsigned, so no sign has to move
//                            onto x), xe and xo signed 8-bit (|x| <= 12, twice e2m1 values on
//                            the expert inputs): exact. With c = -12 x the lane's sum of xe and
//                            xo it is the lane's product with the codes' own values.
// On the SIMD paths, for forms that decode a weight word once for several inputs:
//   nib_lo(w), nib_hi(w)     the low and high nibbles of each byte of w
//   biased_e2m1(n)           each byte, a nibble n, as B(n) above
//   to_float(i)              int32 lanes converted (exact below 2^24)
//   to_int(v)                float lanes rounded to int32 in the current rounding mode (to
//                            nearest, ties to even: as lrintf); lanes within the int32 range
//   narrow64(q, dst)         64 int32 values (each in -128 .. 127) stored as int8 in order
//   narrow64_split(q, even, odd)   the same, the 32 even-indexed to `even`, the odd to `odd`
//   splat2(a, b)             the lower half of the lanes a, the upper half b (avx512);
//                            a in every lane on the narrower paths
//   bf16_pair_lanes(p, stride, even, odd)  lane l from the two bfloat16 values at
//                            p + l x stride (stride even): the first widened into even,
//                            the second into odd (every path)
//   nibbles64(p, q)          the 64 4-bit codes of p[0 .. 31] (code 2j the low nibble of
//                            p[j], 2j + 1 its high one) as floats, in order: 64 / kLanes
//                            vectors at q (every path)
//   e4m3_bits_to_float(b)    the e4m3 value of byte b (every path; scalar)
//   e4m3_pairs(p)            lane l the e4m3 value of byte p[l / 2] (kLanes / 2 bytes; the
//                            scalar path reads p[0]): exact, 0x7f and 0xff as 480 and -480
//   e4m3_pairs_raw(p)        the same lanes times 2^-120 (the float whose bits are the code's
//                            shifted left by 20, sign to bit 31): exact, a subnormal for small
//                            codes; the caller folds 2^120 into its other factor
//   exp_v(v)                 e^x by a degree-6 polynomial on x - n ln 2 (within 2 ulp; x
//                            clamped to -87.3 .. 88.3, so e^-inf gives about 1e-38, not 0)
#pragma once

#include <cstdint>
#include <cstring>

#if !defined(KELVO_VEC_ISA)
#error "define KELVO_VEC_ISA (0 scalar, 1 avx2, 2 avx512) before including vec.h"
#endif

#if KELVO_VEC_ISA > 0
#include <immintrin.h>
#endif

#if KELVO_VEC_ISA == 0
#define KELVO_VEC_NS scalar
#elif KELVO_VEC_ISA == 1
#define KELVO_VEC_NS avx2
#else
#define KELVO_VEC_NS avx512
#endif

namespace kelvo::kernels::KELVO_VEC_NS {

// e4m3 as the float whose exponent and mantissa fields hold its own shifted
// left by 20 (a float subnormal when e4m3's is), scaled by 2^(127 - 7).
static inline float e4m3_bits_to_float(std::uint8_t b) {
  const std::uint32_t bits = (static_cast<std::uint32_t>(b & 0x7fu) << 20) | (static_cast<std::uint32_t>(b & 0x80u) << 24);
  float f;
  std::memcpy(&f, &bits, 4);
  return f * 0x1p120f;
}

#if KELVO_VEC_ISA == 0

using V = float;
using I = std::int32_t;
using M = bool;
inline constexpr int kLanes = 1;

static inline V load(const float* p) { return *p; }
static inline void store(float* p, V v) { *p = v; }
// A store that bypasses the caches (p aligned to a whole vector); stream_fence()
// orders such stores before the stores after it.
static inline void stream(float* p, V v) { *p = v; }
static inline void stream_fence() {}
static inline V load_part(const float*, int, float fill) { return fill; }  // n is always 0
static inline void store_part(float*, V, int) {}
static inline V splat(float x) { return x; }
static inline V add(V a, V b) { return a + b; }
static inline V mul(V a, V b) { return a * b; }
static inline V div(V a, V b) { return a / b; }
static inline V madd(V a, V b, V c) { return a * b + c; }
static inline float sum(V v) { return v; }
static inline V larger(V a, V b) { return a > b ? a : b; }
static inline V smaller(V a, V b) { return a < b ? a : b; }
static inline V magnitude(V v) { return __builtin_fabsf(v); }
static inline float max_lanes(V v) { return v; }
static inline std::int32_t sum_i(I v) { return v; }
// out[m] = sum(x[m]) for the kLanes vectors x[0 ..]: the same tree as sum().
static inline void sums_of(const V* x, float* out) { out[0] = x[0]; }
static inline M greater(V a, V b) { return a > b; }
static inline M equal(V a, V b) { return a == b; }
static inline std::uint32_t mask_bits(M m) { return m ? 1u : 0u; }
static inline V pick(M m, V a, V b) { return m ? a : b; }
static inline I pick_i(M m, I a, I b) { return m ? a : b; }
static inline I lane_index() { return 0; }
static inline I splat_i(std::int32_t x) { return x; }
static inline I add_i(I a, I b) { return a + b; }
static inline void lanes_of(V v, float* out) { out[0] = v; }
static inline void lanes_of_i(I v, std::int32_t* out) { out[0] = v; }

static inline float half_bits_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu, man = h & 0x3ffu, bits;
  if (exp == 0x1f) {
    // Infinity, or NaN with its payload and the quiet bit set (as F16C does).
    bits = sign | 0x7f800000u | (man << 13) | (man != 0 ? 0x00400000u : 0u);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  } else if (man == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    exp = 113;
    while ((man & 0x400u) == 0) {
      man <<= 1;
      --exp;
    }
    bits = sign | (exp << 23) | ((man & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
static inline V half_to_float(const std::uint16_t* p) { return half_bits_to_float(*p); }
static inline void store_half(std::uint16_t* p, V v) {
  const _Float16 h = static_cast<_Float16>(v);
  std::memcpy(p, &h, 2);
}
static inline V e4m3_pairs(const std::uint8_t* p) { return e4m3_bits_to_float(*p); }
static inline V e4m3_pairs_raw(const std::uint8_t* p) {
  const std::uint32_t bits = (static_cast<std::uint32_t>(*p & 0x7fu) << 20) | (static_cast<std::uint32_t>(*p & 0x80u) << 24);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
static inline I load_i(const void* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
static inline I dot_nib4(I w, I xe, I xo) {
  std::int32_t t = 0;
  for (int b = 0; b < 4; ++b) {
    const int wb = (static_cast<std::uint32_t>(w) >> (8 * b)) & 0xff;
    const int e = static_cast<std::int8_t>((static_cast<std::uint32_t>(xe) >> (8 * b)) & 0xff);
    const int o = static_cast<std::int8_t>((static_cast<std::uint32_t>(xo) >> (8 * b)) & 0xff);
    t += (wb & 15) * e + (wb >> 4) * o;
  }
  return t;
}
static inline I dot_nib8(I w, I x) {
  std::int32_t t = 0;
  for (int b = 0; b < 4; ++b) {
    const int wb = (static_cast<std::uint32_t>(w) >> (8 * b)) & 0xff;
    t += wb * static_cast<std::int8_t>((static_cast<std::uint32_t>(x) >> (8 * b)) & 0xff);
  }
  return t;
}
static inline I dot_e2m1_biased(I w, I xe, I xo, I c) {
  static const std::int8_t biased[16] = {12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0};
  std::int32_t t = c;
  for (int b = 0; b < 4; ++b) {
    const int wb = (static_cast<std::uint32_t>(w) >> (8 * b)) & 0xff;
    const int e = static_cast<std::int8_t>((static_cast<std::uint32_t>(xe) >> (8 * b)) & 0xff);
    const int o = static_cast<std::int8_t>((static_cast<std::uint32_t>(xo) >> (8 * b)) & 0xff);
    t += biased[wb & 15] * e + biased[wb >> 4] * o;
  }
  return t;
}
static inline void nibbles64(const std::uint8_t* p, V* q) {
  for (int j = 0; j < 32; ++j) {
    q[2 * j] = static_cast<float>(p[j] & 15u);
    q[2 * j + 1] = static_cast<float>(p[j] >> 4);
  }
}
static inline V to_float(I i) { return static_cast<float>(i); }
static inline I to_int(V v) { return static_cast<std::int32_t>(__builtin_lrintf(v)); }
static inline V splat2(float a, float) { return a; }
// exp_v's pieces: x clamped, n = floor(x log2 e + 1/2), y x 2^n.
static inline V exp_clamp(V x) { return x < -87.3f ? -87.3f : x > 88.3f ? 88.3f : x; }
static inline V exp_n(V x) { return __builtin_floorf(x * 1.44269504088896341f + 0.5f); }
static inline V times_pow2(V y, V n) {
  const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
  float p;
  std::memcpy(&p, &bits, 4);
  return y * p;
}
static inline V bf16_to_float(const std::uint16_t* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(*p) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

static inline void bf16_pair_lanes(const std::uint16_t* p, std::uint64_t, V* even, V* odd) {
  *even = bf16_to_float(p);
  *odd = bf16_to_float(p + 1);
}

#elif KELVO_VEC_ISA == 1

using V = __m256;
using I = __m256i;
using M = __m256;  // all-ones lanes where true
inline constexpr int kLanes = 8;

static inline __m256i part_mask(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
static inline V load(const float* p) { return _mm256_loadu_ps(p); }
static inline void store(float* p, V v) { _mm256_storeu_ps(p, v); }
static inline void stream(float* p, V v) { _mm256_stream_ps(p, v); }
static inline void stream_fence() { _mm_sfence(); }
static inline V load_part(const float* p, int n, float fill) {
  const __m256i m = part_mask(n);
  return _mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m));
}
static inline void store_part(float* p, V v, int n) { _mm256_maskstore_ps(p, part_mask(n), v); }
static inline V splat(float x) { return _mm256_set1_ps(x); }
static inline V add(V a, V b) { return _mm256_add_ps(a, b); }
static inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
static inline V div(V a, V b) { return _mm256_div_ps(a, b); }
static inline V madd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
static inline float sum(V v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
static inline V larger(V a, V b) { return _mm256_max_ps(a, b); }
static inline V smaller(V a, V b) { return _mm256_min_ps(a, b); }
static inline V magnitude(V v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
static inline float max_lanes(V v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_max_ss(s, _mm_shuffle_ps(s, s, 1)));
}
static inline std::int32_t sum_i(I v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_shuffle_epi32(s, 1)));
}
// out[m] = sum(x[m]) for x[0 .. 7], folded side by side in sum()'s tree
// (lane l + l + 4, then 0 + 2 and 1 + 3, then those two).
static inline void sums_of(const V* x, float* out) {
  V y[4], z[2];
  for (int p = 0; p < 4; ++p) {
    y[p] = _mm256_add_ps(_mm256_permute2f128_ps(x[2 * p], x[2 * p + 1], 0x20),
                         _mm256_permute2f128_ps(x[2 * p], x[2 * p + 1], 0x31));
  }
  for (int p = 0; p < 2; ++p) {
    z[p] = _mm256_add_ps(_mm256_shuffle_ps(y[2 * p], y[2 * p + 1], 0x44), _mm256_shuffle_ps(y[2 * p], y[2 * p + 1], 0xee));
  }
  // The lanes hold x0 x2 x4 x6 | x1 x3 x5 x7: one permutation puts them in order.
  const V t = _mm256_add_ps(_mm256_shuffle_ps(z[0], z[1], 0x88), _mm256_shuffle_ps(z[0], z[1], 0xdd));
  _mm256_storeu_ps(out, _mm256_permutevar8x32_ps(t, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}
static inline M greater(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
static inline M equal(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
static inline std::uint32_t mask_bits(M m) { return static_cast<std::uint32_t>(_mm256_movemask_ps(m)); }
static inline V pick(M m, V a, V b) { return _mm256_blendv_ps(b, a, m); }
static inline I pick_i(M m, I a, I b) {
  return _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(b), _mm256_castsi256_ps(a), m));
}
static inline I lane_index() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
static inline I splat_i(std::int32_t x) { return _mm256_set1_epi32(x); }
static inline I add_i(I a, I b) { return _mm256_add_epi32(a, b); }
static inline void lanes_of(V v, float* out) { _mm256_storeu_ps(out, v); }
static inline void lanes_of_i(I v, std::int32_t* out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}
// Four 8 x 8 blocks. Each register takes four floats of row i in its low
// half and of row i + 4 in its high half, so the in-lane unpacks and
// shuffles finish every output row with no cross-lane step.
static inline void transpose16(const float* src, std::uint64_t ss, float* dst, std::uint64_t ds) {
  for (int br = 0; br < 16; br += 8) {
    for (int bc = 0; bc < 16; bc += 4) {
      __m256 r[4], t[4];
      for (int i = 0; i < 4; ++i) {
        const float* row = src + (br + i) * ss + bc;
        r[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row)), _mm_loadu_ps(row + 4 * ss), 1);
      }
      t[0] = _mm256_unpacklo_ps(r[0], r[1]), t[1] = _mm256_unpackhi_ps(r[0], r[1]);
      t[2] = _mm256_unpacklo_ps(r[2], r[3]), t[3] = _mm256_unpackhi_ps(r[2], r[3]);
      float* out = dst + bc * ds + br;
      _mm256_storeu_ps(out, _mm256_shuffle_ps(t[0], t[2], 0x44));
      _mm256_storeu_ps(out + ds, _mm256_shuffle_ps(t[0], t[2], 0xee));
      _mm256_storeu_ps(out + 2 * ds, _mm256_shuffle_ps(t[1], t[3], 0x44));
      _mm256_storeu_ps(out + 3 * ds, _mm256_shuffle_ps(t[1], t[3], 0xee));
    }
  }
}
static inline V half_to_float(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
static inline void store_half(std::uint16_t* p, V v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
static inline V bf16_to_float(const std::uint16_t* p) {
  const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}
static inline I load_i(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
// As the scalar path's e4m3_bits_to_float, each of 4 bytes in two lanes.
static inline V e4m3_pairs(const std::uint8_t* p) {
  std::int32_t four;
  std::memcpy(&four, p, 4);
  const __m128i b = _mm_cvtsi32_si128(four);
  const __m256i v = _mm256_cvtepu8_epi32(_mm_unpacklo_epi8(b, b));
  const __m256i bits = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0x7f)), 20),
                                       _mm256_slli_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0x80)), 24));
  return _mm256_mul_ps(_mm256_castsi256_ps(bits), _mm256_set1_ps(0x1p120f));
}
static inline V e4m3_pairs_raw(const std::uint8_t* p) {
  std::int32_t four;
  std::memcpy(&four, p, 4);
  const __m128i b = _mm_cvtsi32_si128(four);
  const __m256i v = _mm256_cvtepu8_epi32(_mm_unpacklo_epi8(b, b));
  return _mm256_castsi256_ps(_mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0x7f)), 20),
                                             _mm256_slli_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0x80)), 24)));
}
static inline I nib_lo(I w) { return _mm256_and_si256(w, _mm256_set1_epi8(0x0f)); }
static inline I nib_hi(I w) { return _mm256_and_si256(_mm256_srli_epi16(w, 4), _mm256_set1_epi8(0x0f)); }
static inline I biased_e2m1(I n) {
  return _mm256_shuffle_epi8(
      _mm256_broadcastsi128_si256(_mm_setr_epi8(12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0)), n);
}
static inline I nib_pairs(I lo, I hi, I xe, I xo) {
  return _mm256_add_epi16(_mm256_maddubs_epi16(lo, xe), _mm256_maddubs_epi16(hi, xo));
}
// Byte pairs through maddubs: 2 x 15 x 127 never saturates 16 bits.
static inline I dot_nib4(I w, I xe, I xo) {
  return _mm256_madd_epi16(nib_pairs(nib_lo(w), nib_hi(w), xe, xo), _mm256_set1_epi16(1));
}
static inline I dot_nib8(I w, I x) {
  return _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(nib_lo(w), x), _mm256_set1_epi16(1)),
                          _mm256_madd_epi16(_mm256_maddubs_epi16(nib_hi(w), x), _mm256_set1_epi16(16)));
}
// The biased values by byte shuffle, unsigned for maddubs: 2 x 24 x 12
// never saturates 16 bits.
static inline I dot_e2m1_biased(I w, I xe, I xo, I c) {
  const __m256i p = nib_pairs(biased_e2m1(nib_lo(w)), biased_e2m1(nib_hi(w)), xe, xo);
  return _mm256_add_epi32(c, _mm256_madd_epi16(p, _mm256_set1_epi16(1)));
}
static inline V to_float(I i) { return _mm256_cvtepi32_ps(i); }
static inline void bf16_pair_lanes(const std::uint16_t* p, std::uint64_t stride, V* even, V* odd) {
  const __m256i at = _mm256_mullo_epi32(lane_index(), _mm256_set1_epi32(static_cast<int>(stride / 2)));
  const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int*>(p), at, 4);
  *even = _mm256_castsi256_ps(_mm256_slli_epi32(pair, 16));
  *odd = _mm256_castsi256_ps(_mm256_and_si256(pair, _mm256_set1_epi32(static_cast<int>(0xffff0000u))));
}
// Nibbles split and interleaved back into code order per 128-bit lane
// (bytes 0-7 and 16-23 by unpacklo, 8-15 and 24-31 by unpackhi), then
// widened 8 codes at a time.
static inline void nibbles64(const std::uint8_t* p, V* q) {
  const I w = load_i(p);
  const I lo = nib_lo(w), hi = nib_hi(w);
  const I a = _mm256_unpacklo_epi8(lo, hi), b = _mm256_unpackhi_epi8(lo, hi);
  const __m128i parts[4] = {_mm256_castsi256_si128(a), _mm256_castsi256_si128(b), _mm256_extracti128_si256(a, 1),
                            _mm256_extracti128_si256(b, 1)};
  for (int k = 0; k < 4; ++k) {
    q[2 * k] = to_float(_mm256_cvtepu8_epi32(parts[k]));
    q[2 * k + 1] = to_float(_mm256_cvtepu8_epi32(_mm_srli_si128(parts[k], 8)));
  }
}
static inline I to_int(V v) { return _mm256_cvtps_epi32(v); }
static inline V splat2(float a, float) { return _mm256_set1_ps(a); }
static inline V exp_clamp(V x) { return _mm256_min_ps(_mm256_max_ps(x, splat(-87.3f)), splat(88.3f)); }
static inline V exp_n(V x) { return _mm256_floor_ps(madd(x, splat(1.44269504088896341f), splat(0.5f))); }
static inline V times_pow2(V y, V n) {
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return mul(y, _mm256_castsi256_ps(e));
}

#else

using V = __m512;
using I = __m512i;
using M = __mmask16;
inline constexpr int kLanes = 16;

static inline __mmask16 part_mask(int n) { return static_cast<__mmask16>((1u << n) - 1); }
static inline V load(const float* p) { return _mm512_loadu_ps(p); }
static inline void store(float* p, V v) { _mm512_storeu_ps(p, v); }
static inline void stream(float* p, V v) { _mm512_stream_ps(p, v); }
static inline void stream_fence() { _mm_sfence(); }
static inline V load_part(const float* p, int n, float fill) {
  return _mm512_mask_loadu_ps(_mm512_set1_ps(fill), part_mask(n), p);
}
static inline void store_part(float* p, V v, int n) { _mm512_mask_storeu_ps(p, part_mask(n), v); }
static inline V splat(float x) { return _mm512_set1_ps(x); }
static inline V add(V a, V b) { return _mm512_add_ps(a, b); }
static inline V mul(V a, V b) { return _mm512_mul_ps(a, b); }
static inline V div(V a, V b) { return _mm512_div_ps(a, b); }
static inline V madd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
static inline float sum(V v) {
  const __m256 h = _mm256_add_ps(_mm512_maskz_extractf32x8_ps(0xff, v, 0), _mm512_maskz_extractf32x8_ps(0xff, v, 1));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
static inline V larger(V a, V b) { return _mm512_maskz_max_ps(0xffff, a, b); }
static inline V smaller(V a, V b) { return _mm512_maskz_min_ps(0xffff, a, b); }
static inline V magnitude(V v) {
  return _mm512_castsi512_ps(_mm512_maskz_and_epi32(0xffff, _mm512_castps_si512(v), _mm512_set1_epi32(0x7fffffff)));
}
static inline float max_lanes(V v) {
  const __m256 h = _mm256_max_ps(_mm512_maskz_extractf32x8_ps(0xff, v, 0), _mm512_maskz_extractf32x8_ps(0xff, v, 1));
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_max_ss(s, _mm_shuffle_ps(s, s, 1)));
}
static inline std::int32_t sum_i(I v) {
  const __m256i h = _mm256_add_epi32(_mm512_maskz_extracti32x8_epi32(0xff, v, 0), _mm512_maskz_extracti32x8_epi32(0xff, v, 1));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_shuffle_epi32(s, 1)));
}
// out[m] = sum(x[m]) for x[0 .. 15], folded side by side in sum()'s tree
// (lane l + l + 8, then l + l + 4, then 0 + 2 and 1 + 3, then those two).
static inline void sums_of(const V* x, float* out) {
  V y[8], z[4], w[2];
  for (int p = 0; p < 8; ++p) {
    y[p] = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(0xffff, x[2 * p], x[2 * p + 1], 0x44),
                         _mm512_maskz_shuffle_f32x4(0xffff, x[2 * p], x[2 * p + 1], 0xee));
  }
  for (int p = 0; p < 4; ++p) {
    z[p] = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(0xffff, y[2 * p], y[2 * p + 1], 0x88),
                         _mm512_maskz_shuffle_f32x4(0xffff, y[2 * p], y[2 * p + 1], 0xdd));
  }
  for (int p = 0; p < 2; ++p) {
    w[p] = _mm512_add_ps(_mm512_shuffle_ps(z[2 * p], z[2 * p + 1], 0x44), _mm512_shuffle_ps(z[2 * p], z[2 * p + 1], 0xee));
  }
  // Lane 4 i + m holds x[4 m + i]: one permutation puts them in order.
  const V t = _mm512_add_ps(_mm512_shuffle_ps(w[0], w[1], 0x88), _mm512_shuffle_ps(w[0], w[1], 0xdd));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  _mm512_storeu_ps(out, _mm512_maskz_permutexvar_ps(0xffff, order, t));
}
static inline M greater(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
static inline M equal(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
static inline std::uint32_t mask_bits(M m) { return static_cast<std::uint32_t>(m); }
static inline V pick(M m, V a, V b) { return _mm512_mask_blend_ps(m, b, a); }
static inline I pick_i(M m, I a, I b) { return _mm512_mask_blend_epi32(m, b, a); }
static inline I lane_index() {
  return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
static inline I splat_i(std::int32_t x) { return _mm512_set1_epi32(x); }
static inline I add_i(I a, I b) { return _mm512_add_epi32(a, b); }
static inline void lanes_of(V v, float* out) { _mm512_storeu_ps(out, v); }
static inline void lanes_of_i(I v, std::int32_t* out) { _mm512_storeu_si512(out, v); }
static inline V half_to_float(const std::uint16_t* p) {
  return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
static inline void store_half(std::uint16_t* p, V v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                      _mm512_maskz_cvtps_ph(0xffff, v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
static inline V bf16_to_float(const std::uint16_t* p) {
  const __m512i w = _mm512_maskz_cvtepu16_epi32(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xffff, w, 16));
}
// The first n < 16 values only (nothing past them is read); the other lanes 0.
static inline V bf16_part_to_float(const std::uint16_t* p, int n) {
  const __m256i h = _mm256_maskz_loadu_epi16(static_cast<__mmask16>((1u << n) - 1), p);
  return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xffff, _mm512_maskz_cvtepu16_epi32(0xffff, h), 16));
}
static inline I load_i(const void* p) { return _mm512_loadu_si512(p); }
// As the scalar path's e4m3_bits_to_float, each of 8 bytes in two lanes.
static inline V e4m3_pairs(const std::uint8_t* p) {
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  const __m512i v = _mm512_maskz_cvtepu8_epi32(0xffff, _mm_unpacklo_epi8(b, b));
  const __m512i bits =
      _mm512_or_si512(_mm512_maskz_slli_epi32(0xffff, _mm512_and_si512(v, _mm512_set1_epi32(0x7f)), 20),
                      _mm512_maskz_slli_epi32(0xffff, _mm512_and_si512(v, _mm512_set1_epi32(0x80)), 24));
  return _mm512_mul_ps(_mm512_castsi512_ps(bits), _mm512_set1_ps(0x1p120f));
}
// The 8 bytes broadcast to every 128-bit lane, each shuffled into the top
// byte of its two dwords (the rest zero); then the magnitude bits moved down
// to 20 .. 26 and the sign kept at 31.
static inline V e4m3_pairs_raw(const std::uint8_t* p) {
  std::uint64_t eight;
  std::memcpy(&eight, p, 8);
  const __m512i v = _mm512_set1_epi64(static_cast<long long>(eight));
  const __m512i order = _mm512_setr_epi32(
      static_cast<int>(0x00808080u), static_cast<int>(0x00808080u), static_cast<int>(0x01808080u),
      static_cast<int>(0x01808080u), static_cast<int>(0x02808080u), static_cast<int>(0x02808080u),
      static_cast<int>(0x03808080u), static_cast<int>(0x03808080u), static_cast<int>(0x04808080u),
      static_cast<int>(0x04808080u), static_cast<int>(0x05808080u), static_cast<int>(0x05808080u),
      static_cast<int>(0x06808080u), static_cast<int>(0x06808080u), static_cast<int>(0x07808080u),
      static_cast<int>(0x07808080u));
  const __m512i top = _mm512_shuffle_epi8(v, order);
  const __m512i magnitude = _mm512_maskz_srli_epi32(0xffff, _mm512_maskz_slli_epi32(0xffff, top, 1), 5);
  // magnitude | (top & sign)
  return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(magnitude, top, _mm512_set1_epi32(static_cast<int>(0x80000000u)), 0xf8));
}
// VNNI: vpdpbusd adds the four u8 x s8 products of each lane to it in int32,
// without the 16-bit saturation of maddubs, so whole 8-bit codes go in as
// they are and the sums stay exact.
static inline I nib_lo(I w) { return _mm512_and_si512(w, _mm512_set1_epi8(0x0f)); }
static inline I nib_hi(I w) { return _mm512_and_si512(_mm512_srli_epi16(w, 4), _mm512_set1_epi8(0x0f)); }
static inline I nib_hi16(I w) { return _mm512_and_si512(w, _mm512_set1_epi8(static_cast<char>(0xf0))); }
static inline I sixteenth_i(I v) { return _mm512_maskz_srai_epi32(0xffff, v, 4); }
// The biased values by byte shuffle, unsigned: vpdpbusd's own operand form.
static inline I biased_e2m1(I n) {
  return _mm512_shuffle_epi8(
      _mm512_maskz_broadcast_i32x4(0xffff, _mm_setr_epi8(12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0)),
      n);
}
static inline I dot_nib4(I w, I xe, I xo) {
  return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), nib_lo(w), xe), nib_hi(w), xo);
}
static inline I dot_nib8(I w, I x) { return _mm512_dpbusd_epi32(_mm512_setzero_si512(), w, x); }
static inline I dot_e2m1_biased(I w, I xe, I xo, I c) {
  return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(c, biased_e2m1(nib_lo(w)), xe), biased_e2m1(nib_hi(w)), xo);
}
static inline V to_float(I i) { return _mm512_maskz_cvtepi32_ps(0xffff, i); }
static inline void bf16_pair_lanes(const std::uint16_t* p, std::uint64_t stride, V* even, V* odd) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i at = _mm512_maskz_mullo_epi32(0xffff, lane, _mm512_set1_epi32(static_cast<int>(stride / 2)));
  const __m512i pair = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xffff, at, p, 4);
  *even = _mm512_castsi512_ps(_mm512_maskz_slli_epi32(0xffff, pair, 16));
  *odd = _mm512_castsi512_ps(_mm512_maskz_and_epi32(0xffff, pair, _mm512_set1_epi32(static_cast<int>(0xffff0000u))));
}
// 8 bytes at a time: nibbles split and interleaved into code order (16
// bytes), then widened.
static inline void nibbles64(const std::uint8_t* p, V* q) {
  for (int k = 0; k < 4; ++k) {
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * k));
    const __m128i lo = _mm_and_si128(w, _mm_set1_epi8(0x0f));
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(w, 4), _mm_set1_epi8(0x0f));
    q[k] = to_float(_mm512_maskz_cvtepu8_epi32(0xffff, _mm_unpacklo_epi8(lo, hi)));
  }
}
static inline I to_int(V v) { return _mm512_maskz_cvtps_epi32(0xffff, v); }
// The 64 bytes of q[0 .. 63] in order.
static inline __m512i bytes64(const std::int32_t* q) {
  const auto part = [](const std::int32_t* p) {
    return _mm512_maskz_cvtepi32_epi8(0xffff, _mm512_loadu_si512(p));
  };
  const __m256i lo = _mm256_setr_m128i(part(q), part(q + 16));
  const __m256i hi = _mm256_setr_m128i(part(q + 32), part(q + 48));
  return _mm512_maskz_inserti64x4(0xff, _mm512_maskz_inserti64x4(0xff, _mm512_setzero_si512(), lo, 0), hi, 1);
}
static inline void narrow64(const std::int32_t* q, std::int8_t* dst) { _mm512_storeu_si512(dst, bytes64(q)); }
static inline void narrow64_split(const std::int32_t* q, std::int8_t* even, std::int8_t* odd) {
  // Per 16-byte lane its 8 even bytes then its 8 odd ones; then the lanes'
  // even halves to the low 32 bytes and their odd halves to the high ones.
  const __m512i order =
      _mm512_maskz_broadcast_i32x4(0xffff, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m512i split = _mm512_maskz_permutexvar_epi64(
      0xff, _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), _mm512_maskz_shuffle_epi8(~0ull, bytes64(q), order));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(even), _mm512_maskz_extracti64x4_epi64(0xff, split, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd), _mm512_maskz_extracti64x4_epi64(0xff, split, 1));
}
static inline V splat2(float a, float b) {
  return _mm512_mask_blend_ps(0xff00, _mm512_set1_ps(a), _mm512_set1_ps(b));
}
static inline V exp_clamp(V x) {
  return _mm512_maskz_min_ps(0xffff, _mm512_maskz_max_ps(0xffff, x, splat(-87.3f)), splat(88.3f));
}
static inline V exp_n(V x) {
  return _mm512_maskz_roundscale_ps(0xffff, madd(x, splat(1.44269504088896341f), splat(0.5f)),
                                    _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}
static inline V times_pow2(V y, V n) {
  const __m512i e = _mm512_maskz_slli_epi32(
      0xffff, _mm512_add_epi32(_mm512_maskz_cvtps_epi32(0xffff, n), _mm512_set1_epi32(127)), 23);
  return mul(y, _mm512_castsi512_ps(e));
}

#endif

#if KELVO_VEC_ISA == 1
// 32 int32 values (in -128 .. 127, so the saturating packs are exact) as
// int8 in order: the packs interleave the four vectors' 4-value runs within
// each 128-bit half, which one permute of 32-bit runs puts back in order.
static inline __m256i bytes32(const std::int32_t* q) {
  const auto at = [q](int i) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 8 * i)); };
  const __m256i words = _mm256_packs_epi16(_mm256_packs_epi32(at(0), at(1)), _mm256_packs_epi32(at(2), at(3)));
  return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
static inline void narrow64(const std::int32_t* q, std::int8_t* dst) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes32(q));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), bytes32(q + 32));
}
static inline void narrow64_split(const std::int32_t* q, std::int8_t* even, std::int8_t* odd) {
  // Per 16-byte half its 8 even bytes then its 8 odd ones; then each
  // vector's even quarters to its low half and odd ones to its high half,
  // and the halves of the two vectors together.
  const __m256i order =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m256i lo = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes32(q), order), 0xd8);
  const __m256i hi = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes32(q + 32), order), 0xd8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(even), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(odd), _mm256_permute2x128_si256(lo, hi, 0x31));
}
#endif

#if KELVO_VEC_ISA == 0
// The scalar path: plain loops.
static inline void narrow64(const std::int32_t* q, std::int8_t* dst) {
  for (int i = 0; i < 64; ++i) dst[i] = static_cast<std::int8_t>(q[i]);
}
static inline void narrow64_split(const std::int32_t* q, std::int8_t* even, std::int8_t* odd) {
  for (int i = 0; i < 32; ++i) {
    even[i] = static_cast<std::int8_t>(q[2 * i]);
    odd[i] = static_cast<std::int8_t>(q[2 * i + 1]);
  }
}
#endif

// transpose16(src, ss, dst, ds): dst[c x ds + r] = src[r x ss + c] for r, c < 16.
#if KELVO_VEC_ISA == 2
static inline void transpose16(const float* src, std::uint64_t ss, float* dst, std::uint64_t ds) {
  // Pairs of rows interleaved, then groups of four, then the 128-bit blocks
  // twice over.
  __m512 r[16], t[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(src + i * ss);
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_maskz_unpacklo_ps(0xffff, r[i], r[i + 1]);
    t[i + 1] = _mm512_maskz_unpackhi_ps(0xffff, r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_maskz_shuffle_ps(0xffff, t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_maskz_shuffle_ps(0xffff, t[i], t[i + 2], 0xee);
    r[i + 2] = _mm512_maskz_shuffle_ps(0xffff, t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_maskz_shuffle_ps(0xffff, t[i + 1], t[i + 3], 0xee);
  }
  for (int h = 0; h < 16; h += 8) {
    for (int i = 0; i < 4; ++i) {
      t[h + i] = _mm512_maskz_shuffle_f32x4(0xffff, r[h + i], r[h + 4 + i], 0x88);
      t[h + 4 + i] = _mm512_maskz_shuffle_f32x4(0xffff, r[h + i], r[h + 4 + i], 0xdd);
    }
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_maskz_shuffle_f32x4(0xffff, t[i], t[8 + i], 0x88);
    r[8 + i] = _mm512_maskz_shuffle_f32x4(0xffff, t[i], t[8 + i], 0xdd);
  }
  for (int i = 0; i < 16; ++i) _mm512_storeu_ps(dst + i * ds, r[i]);
}
#elif KELVO_VEC_ISA == 0
static inline void transpose16(const float* src, std::uint64_t ss, float* dst, std::uint64_t ds) {
  for (std::uint64_t r = 0; r < 16; ++r) {
    for (std::uint64_t c = 0; c < 16; ++c) dst[c * ds + r] = src[r * ss + c];
  }
}
#endif

// The avx2 path's lane tiles (quant_product_body.inc): eight dot products
// at once, one per int32 lane.
//   nib_pairs(lo, hi, xe, xo)  16-bit lanes, each lo x xe + hi x xo over a pair
//                            of bytes: at most 2 x 2 x 15 x 127 = 7620 in size
//   halves_added(quad_sums(pair_units(p0, p1), pair_units(p2, p3)),
//                quad_sums(pair_units(p4, p5), pair_units(p6, p7)))
//                            lane l the int32 sum of all 16 16-bit lanes of p_l;
//                            exact while every lane of p is at most 8191 in
//                            size, as four of them are added in 16 bits
//   shift_left_i(v, n)       int32 lanes shifted left by n bits
//   spread<NJ>(p)            p[0 .. NJ - 1] over the lanes, each in 8 / NJ lanes side by side
//   transpose8(rows, dst, ds)   8 vectors as the rows of an 8 x 8 block, stored transposed (rows ds apart)
//   bf16_deal4(p, out)       the 32 bfloat16 values at p, 8 runs of 4, widened
//                            and dealt: out[g x 8 + j] = p[4 j + g], g < 4 (as
//                            the avx512 path's, below, of 16 runs)
#if KELVO_VEC_ISA == 1
static inline I pair_units(I p0, I p1) {
  // 32-bit units interleaved and added: each 16-bit lane holds two of p's.
  return _mm256_add_epi16(_mm256_unpacklo_epi32(p0, p1), _mm256_unpackhi_epi32(p0, p1));
}
static inline I quad_sums(I q0, I q1) {
  // 64-bit units (four of p's lanes in each 16-bit lane), widened by pairs.
  return _mm256_madd_epi16(_mm256_add_epi16(_mm256_unpacklo_epi64(q0, q1), _mm256_unpackhi_epi64(q0, q1)),
                           _mm256_set1_epi16(1));
}
static inline I halves_added(I a, I b) {
  return _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
}
static inline I shift_left_i(I v, int n) { return _mm256_slli_epi32(v, n); }
template <int NJ>
static inline V spread(const float* p) {
  if constexpr (NJ == 8) {
    return _mm256_loadu_ps(p);
  } else if constexpr (NJ == 4) {
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  } else if constexpr (NJ == 2) {
    return _mm256_set_m128(_mm_broadcast_ss(p + 1), _mm_broadcast_ss(p));
  } else {
    return _mm256_broadcast_ss(p);
  }
}
static inline void bf16_deal4(const std::uint16_t* p, float* out) {
  // 32-bit unit 2 j of the runs holds run j's values 0 and 1 (low half
  // first), unit 2 j + 1 its values 2 and 3. The even units of each 128-bit
  // lane of (a, b) are runs 0 1 4 5 | 2 3 6 7, put in order by 64-bit pairs.
  const __m256 a = _mm256_castsi256_ps(load_i(p)), b = _mm256_castsi256_ps(load_i(p + 16));
  const __m256i first = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)), 0xd8);
  const __m256i second = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd)), 0xd8);
  const __m256i high = _mm256_set1_epi32(static_cast<int>(0xffff0000u));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_slli_epi32(first, 16));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_and_si256(first, high));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_slli_epi32(second, 16));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), _mm256_and_si256(second, high));
}
static inline void transpose8(const V* rows, float* dst, std::uint64_t ds) {
  // Pairs of rows interleaved, then groups of four, then the 128-bit halves.
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = rows[i];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(dst + i * ds, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(dst + (i + 4) * ds, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}
#endif

// The avx512 path's column tiles (quant_product_body.inc): sixteen columns
// of a matrix at once, one per int32 lane.
//   splat_word(p)            the 4 bytes at p in every lane
//   dot_add(acc, w, x)       acc plus, per lane, the sum over its 4 bytes of
//                            w_b x x_b: w unsigned, x signed, exact in int32
//   pair_halves(a, b)        32 bytes at a in the lower half, 32 at b in the upper
//   transpose_halves(z)      8 vectors, in each 256-bit half an 8 x 8 block of
//                            int32 transposed: z[u] lane j of half h becomes
//                            z[j] lane u of that half
//   nib_hi16(w)              the high nibble of each byte of w in place: 16 x its value
//   sixteenth_i(v)           int32 lanes shifted right by 4 (exact on multiples of 16)
//   bf16_deal4(p, out)       the 64 bfloat16 values at p, 16 runs of 4, widened
//                            and dealt: out[g x 16 + j] = p[4 j + g], g < 4
#if KELVO_VEC_ISA == 2
static inline I splat_word(const void* p) { return _mm512_maskz_broadcastd_epi32(0xffff, _mm_loadu_si32(p)); }
static inline I dot_add(I acc, I w, I x) { return _mm512_dpbusd_epi32(acc, w, x); }
static inline I pair_halves(const void* a, const void* b) {
  return _mm512_maskz_inserti64x4(0xff, _mm512_castsi256_si512(_mm256_loadu_si256(static_cast<const __m256i*>(a))),
                                  _mm256_loadu_si256(static_cast<const __m256i*>(b)), 1);
}
static inline void transpose_halves(I* z) {
  // Pairs of rows interleaved, then groups of four (both within 128-bit
  // lanes), then each half's two 128-bit lanes from the rows four apart.
  I t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm512_maskz_unpacklo_epi32(0xffff, z[i], z[i + 1]);
    t[i + 1] = _mm512_maskz_unpackhi_epi32(0xffff, z[i], z[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    z[i] = _mm512_maskz_unpacklo_epi64(0xff, t[i], t[i + 2]);
    z[i + 1] = _mm512_maskz_unpackhi_epi64(0xff, t[i], t[i + 2]);
    z[i + 2] = _mm512_maskz_unpacklo_epi64(0xff, t[i + 1], t[i + 3]);
    z[i + 3] = _mm512_maskz_unpackhi_epi64(0xff, t[i + 1], t[i + 3]);
  }
  const __m512i low = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i high = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  for (int u = 0; u < 4; ++u) {
    t[u] = _mm512_maskz_permutex2var_epi64(0xff, z[u], low, z[u + 4]);
    t[u + 4] = _mm512_maskz_permutex2var_epi64(0xff, z[u], high, z[u + 4]);
  }
  for (int u = 0; u < 8; ++u) z[u] = t[u];
}
static inline void bf16_deal4(const std::uint16_t* p, float* out) {
  V a[4];
  for (int i = 0; i < 4; ++i) a[i] = bf16_to_float(p + 16 * i);
  // Lane j < 8 of the pair (a0, a1) is p[4 j + g]; its upper lanes are unused.
  for (int g = 0; g < 4; ++g) {
    const __m512i pick = _mm512_setr_epi32(g, g + 4, g + 8, g + 12, g + 16, g + 20, g + 24, g + 28, 0, 0, 0, 0, 0,
                                           0, 0, 0);
    const V lo = _mm512_maskz_permutex2var_ps(0xffff, a[0], pick, a[1]);
    const V hi = _mm512_maskz_permutex2var_ps(0xffff, a[2], pick, a[3]);
    _mm512_storeu_ps(out + 16 * g, _mm512_maskz_shuffle_f32x4(0xffff, lo, hi, 0x44));
  }
}
#endif

// Every path: e^x = 2^n x p(x - n ln 2), ln 2 in two parts (Cody-Waite).
static inline V exp_v(V x) {
  x = exp_clamp(x);
  const V n = exp_n(x);
  const V r = add(add(x, mul(n, splat(-0.693359375f))), mul(n, splat(2.12194440e-4f)));
  V y = splat(1.9875691500e-4f);
  y = madd(y, r, splat(1.3981999507e-3f));
  y = madd(y, r, splat(8.3334519073e-3f));
  y = madd(y, r, splat(4.1665795894e-2f));
  y = madd(y, r, splat(1.6666665459e-1f));
  y = madd(y, r, splat(5.0000001201e-1f));
  y = add(madd(y, mul(r, r), r), splat(1.0f));
  return times_pow2(y, n);
}

}  // namespace kelvo::kernels::KELVO_VEC_NS
