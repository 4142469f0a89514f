// quant_product_test.cpp: the product kernels, the row tables and rmsnorm
// against float64 products of the same dequantised weights, within the
// rounding bound of each kernel's input form, and the same bits at 1, 2 and 8
// parts and whatever rows share the dispatch. ctest runs the binary once per
// path (kernels, kernels.avx2, kernels.scalar).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/models/kernels/isa.h"
#include "engine/models/kernels/kernel_harness.h"
#include "engine/models/kernels/routines.h"
#include "platform/gpu/kernel_abi.h"

// Packs random weights, input rows and constant words into byte buffers, runs the kernels on them
// and holds the results against a slower double-precision sum. One Matrix serves both sides: its
// packed words, scales and biases are bound to the kernel, and its w() gives the same weights back
// to the reference. The launch builders also hand out the initial output, because accumulating
// cases add to it and the check needs it afterwards. The table-driven products need an earlier
// step: the row tables are built by one kernel and then bound as input to the next. The remaining
// tests check part-count requests, paired dot products and the exact text of error messages.
#define KELVO_DECLARE(name) extern "C" int kelvo_k_##name(const kelvo_kernel_call* call);
KELVO_DECLARE(qmv4s4)
KELVO_DECLARE(qmv4_r1)
KELVO_DECLARE(qmv4_r5)
KELVO_DECLARE(qmv8_r3)
KELVO_DECLARE(qmm4)
KELVO_DECLARE(qmm8)
KELVO_DECLARE(qmv_mmah4)
KELVO_DECLARE(qmv8t_s16t1)
KELVO_DECLARE(qmv8t_s8t1b4)
KELVO_DECLARE(qmv8t_s8t1b1)
KELVO_DECLARE(x8_table)
KELVO_DECLARE(rmsnorm)
KELVO_DECLARE(q4_matmul)
KELVO_DECLARE(vgemm_bf16)
KELVO_DECLARE(bf16_rows)
#undef KELVO_DECLARE

extern "C" std::uint32_t kelvo_kparts_qmv8t_s16t1(const kelvo_kernel_call* call);
extern "C" std::uint32_t kelvo_kparts_qmv8t_pair_s8t1b4(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::Launch;
using testing::run_kernel;
using Bytes = std::vector<std::uint8_t>;

// Rounds to nearest, ties to even, before dropping the low 16 bits. A low half of 0x8000 is a tie:
// with an even upper half the sum 0x8000 + 0x7fff = 0xffff carries nothing, with an odd one the
// extra 1 makes 0x10000 and the upper half goes up by one.
std::uint16_t bf16(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return static_cast<std::uint16_t>((b + 0x7fff + ((b >> 16) & 1)) >> 16);
}
// Widening is exact, since a bfloat16 is the upper half of a float32, so the reference uses the
// very scales and biases that the kernel reads.
double from_bf16(std::uint16_t h) {
  const std::uint32_t b = std::uint32_t{h} << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

template <typename T>
Bytes bytes_of(const std::vector<T>& v) {
  Bytes b(v.size() * sizeof(T));
  // An empty vector may give a null data(), which memcpy must not be handed even for zero bytes.
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}
// The byte count must be a multiple of 4: the vector gets size / 4 floats, but all the bytes are
// copied into it.
std::vector<float> floats_of(const Bytes& b) {
  std::vector<float> v(b.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
  return v;
}

// A group-64 matrix of N columns, `full_k` inputs each, random codes.
struct Matrix {
  std::uint64_t N, K, bits;
  std::vector<std::uint32_t> words;
  std::vector<std::uint16_t> scales, biases;

  // K must be a multiple of 64, so that each column fills whole words and whole groups. With n =
  // 20, k = 256 and 4 bits that is 640 words and 80 scales and biases. The seed alone decides the
  // contents, so a failing case can be repeated.
  Matrix(std::uint64_t n, std::uint64_t k, int b, std::uint32_t seed) : N(n), K(k), bits(b) {
    std::mt19937 rng(seed);
    words.resize(N * K * bits / 32);
    for (auto& w : words) w = rng();
    std::uniform_real_distribution<float> s(0.004f, 0.02f), o(-0.12f, 0.02f);
    for (std::uint64_t i = 0; i < N * K / 64; ++i) {
      // An 8-bit code reaches 255 where a 4-bit one reaches 15, so its scale is cut to a
      // sixteenth. The largest scaled code then stays near 0.3 in both widths (15 x 0.02, or 255 x
      // 0.02 / 16).
      scales.push_back(bf16(s(rng) * (bits == 8 ? 0.0625f : 1.0f)));
      biases.push_back(bf16(o(rng)));
    }
  }
  // Unpacks one weight, low bits first. For 4 bits, K = 512, n = 1, k = 70: code 582 lies in word
  // 582 / 8 = 72 at position 6, so the shift is 24, and the scale and bias are entry 8 + 1 = 9.
  // The scaling is done in double, so it adds no float32 rounding to the reference.
  double w(std::uint64_t n, std::uint64_t k) const {
    const std::uint64_t per = 32 / bits;
    const std::uint32_t word = words[(n * K + k) / per];
    const std::uint32_t q = (word >> (bits * (k % per))) & ((1u << bits) - 1);
    return from_bf16(scales[n * K / 64 + k / 64]) * q + from_bf16(biases[n * K / 64 + k / 64]);
  }
};

std::vector<float> random_rows(std::uint64_t rows, std::uint64_t stride, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(rows * stride);
  // Columns 5, 102, 199 and so on are drawn eight times as large. The step of 97 is longer than a
  // group, so some groups hold a large value that coarsens their 8-bit scale and others (columns
  // 128 to 191 of the first row) hold none.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = u(rng) * (i % 97 == 5 ? 8.0f : 1.0f);
  return x;
}

// The bound of a product value: the 8-bit input form's rounding (when
// `quantised`) plus float32 summation.
struct Expected {
  // The bound is absolute, in the units of the value.
  double value, bound;
};
// K is how many columns to sum and may be less than m.K, which stays the distance between the
// matrix's columns. Whole groups of 64 are taken, so K must be a multiple of 64.
Expected expect(const Matrix& m, const float* x, std::uint64_t K, std::uint64_t n, bool quantised) {
  double v = 0, abs = 0, q = 0;
  for (std::uint64_t g = 0; g < K / 64; ++g) {
    double amax = 0, wsum = 0;
    for (std::uint64_t k = 64 * g; k < 64 * g + 64; ++k) {
      const double w = m.w(n, k);
      v += x[k] * w;
      abs += std::fabs(x[k] * w);
      amax = std::max(amax, std::fabs(static_cast<double>(x[k])));
      wsum += std::fabs(w);
    }
    // The scale is amax / 127 and rounding is off by at most half a step, so each value errs by up
    // to amax / 254, weighted by its |w|. A group whose largest magnitude is 8 allows about 0.0315
    // per input value.
    q += amax / 254 * wsum;
  }
  // The factor 1.001 leaves room for rounding in the scale itself. The float32 share grows with
  // the sum of magnitudes, not with the result, so cancellation is covered: for K = 512 it is 128
  // x 2^-23 = 2^-16 of that sum. The last term keeps the bound above zero when every product is
  // zero.
  return {v, (quantised ? q * 1.001 : 0) + (K / 8.0 + 64) * std::ldexp(abs, -23) + 1e-30};
}

struct ProductCase {
  std::uint64_t rows, N, K;
  int bits;
  // Extra floats between rows, so the strides are K + in_pad and N + out_pad.
  std::uint64_t in_pad = 0, out_pad = 0;
  bool accumulate = false, mapped = false;
};

std::string text(const ProductCase& p) {
  return std::to_string(p.rows) + " rows, N " + std::to_string(p.N) + ", K " + std::to_string(p.K) + ", " +
         std::to_string(p.bits) + "-bit" + (p.in_pad ? ", strided" : "") + (p.accumulate ? ", accumulate" : "") +
         (p.mapped ? ", mapped" : "");
}

// Runs `kernel` at 1, 2 and 8 parts; returns the output bytes, requiring the
// same bits at each.
Bytes run_parts(kelvo_kernel_fn kernel, const Launch& launch, unsigned out_index) {
  Bytes first;
  for (std::uint32_t parts : {1u, 2u, 8u}) {
    // Each run starts from its own copy of the launch. Kernels write into the bindings, so with a
    // shared one an accumulating product would be added again at 2 and at 8 parts.
    Launch l = launch;
    std::string error;
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and cannot
    // stand in a function that returns one.
    EXPECT_TRUE(run_kernel(kernel, l, parts, &error)) << error;
    if (parts == 1) {
      first = l.bindings[out_index];
    } else {
      EXPECT_TRUE(l.bindings[out_index] == first) << parts << " parts: the bits depend on the part count";
    }
  }
  return first;
}

// The destination of row r and the initial output (accumulated onto).
std::uint32_t dest_of(const ProductCase& p, std::uint64_t r) {
  // With 7 mapped rows, row 0 goes to 8 and row 6 to 2, so the output needs p.rows + 2 rows.
  return static_cast<std::uint32_t>(p.mapped ? p.rows + 1 - r : r);  // reversed, row 0 and 1 unwritten
}

void check_output(const ProductCase& p, const Matrix& m, const std::vector<float>& x, std::uint64_t in_stride,
                  const std::vector<float>& before, const std::vector<float>& got, std::uint64_t out_stride,
                  bool quantised) {
  for (std::uint64_t r = 0; r < p.rows; ++r) {
    const std::uint64_t d = dest_of(p, r);
    for (std::uint64_t n = 0; n < p.N; ++n) {
      // The input stride moves between rows while the sum covers p.K columns only, so padding in x
      // never enters the reference.
      Expected e = expect(m, x.data() + r * in_stride, p.K, n, quantised);
      const double base = p.accumulate ? before[d * out_stride + n] : 0.0;
      // The tolerance grows by 1e-7 of the initial value, for the rounding of the final addition
      // to it. A failure ends this function at the first bad value, and the caller goes on with
      // its next case.
      ASSERT_NEAR(got[d * out_stride + n], base + e.value, e.bound + std::fabs(base) * 1e-7)
          << "row " << r << " column " << n;
    }
  }
}

// Plain products: float input, the seven-word block.
Launch plain_launch(const ProductCase& p, const Matrix& m, const std::vector<float>& x,
                    std::vector<float>* out) {
  // Besides the launch, the caller gets the initial output through `out`, drawn from a fixed seed.
  // Two launches of the same shape therefore start from equal bytes and can be compared whole.
  const std::uint64_t in_stride = p.K + p.in_pad, out_stride = p.N + p.out_pad;
  const std::uint64_t out_rows = p.mapped ? p.rows + 2 : p.rows;
  *out = random_rows(out_rows, out_stride, 99);
  std::vector<std::uint32_t> map;
  for (std::uint64_t r = 0; r < p.rows; ++r) map.push_back(dest_of(p, r));
  // The order is K, N, rows, input stride, output stride, accumulate, mapped. Tests that replace
  // this block by hand rely on it.
  const std::vector<std::uint32_t> k = {static_cast<std::uint32_t>(p.K), static_cast<std::uint32_t>(p.N),
                                        static_cast<std::uint32_t>(p.rows), static_cast<std::uint32_t>(in_stride),
                                        static_cast<std::uint32_t>(out_stride), p.accumulate, p.mapped};
  Launch l;
  // Bindings 0 to 2 are the matrix, 3 the input, 4 the output, 5 the constants and 6 the map,
  // which is bound even when the mapped word is 0.
  l.bindings = {bytes_of(m.words), bytes_of(m.scales), bytes_of(m.biases), bytes_of(x), bytes_of(*out),
                bytes_of(k), bytes_of(map)};
  // One group of 64 for every 8 columns, rounded up: N = 17 gives 3 x 64 = 192.
  l.threads[0] = (p.N + 7) / 8 * 64;
  l.group_size[0] = 64;
  return l;
}

TEST(QuantProduct, PlainKernelsMatchTheirReferenceWithTheSameBitsAtEveryPartCount) {
  // The fields are rows, N, K, bits, input padding, output padding, accumulate and mapped. {4, 5,
  // 512, 4, 8, 3} thus has an input stride of 520 and an output stride of 8. K stays a multiple of
  // 64, as Matrix and expect need.
  const std::vector<ProductCase> cases = {
      {1, 40, 512, 4},      {1, 17, 1024, 8},    {2, 33, 512, 4},       {3, 16, 256, 8},
      {4, 5, 512, 4, 8, 3}, {5, 20, 576, 4},     {6, 9, 512, 8, 0, 0, true},
      {7, 31, 512, 4, 0, 0, false, true},       {8, 16, 640, 4, 64, 1, true, true},
      {9, 18, 512, 4},      {31, 17, 256, 8},    {32, 16, 512, 4, 0, 0, true},
      {33, 21, 512, 4, 0, 0, false, true},      {64, 16, 256, 8, 4, 0},
      {512, 3, 128, 4, 0, 0, true, true},       {4, 21, 1088, 4},    {3, 6, 1088, 8},
      {9, 19, 8256, 4},     {2, 5, 8256, 8},     {1, 20, 256, 4},
  };
  for (const ProductCase& p : cases) {
    SCOPED_TRACE(text(p));
    const Matrix m(p.N, p.K, p.bits, static_cast<std::uint32_t>(p.rows * 31 + p.N));
    const std::vector<float> x = random_rows(p.rows, p.K + p.in_pad, static_cast<std::uint32_t>(p.K + p.rows));
    std::vector<float> before;
    const Launch l = plain_launch(p, m, x, &before);
    // The row count picks the kernel: above 8 rows a qmm one, up to 8 a qmv one, with a single
    // 4-bit row going to qmv4s4. So {7, 31, 512, 4} runs qmv4_r5 and {9, 18, 512, 4} runs qmm4.
    kelvo_kernel_fn kernel = p.bits == 8 ? (p.rows > 8 ? kelvo_k_qmm8 : kelvo_k_qmv8_r3)
                                         : (p.rows > 8 ? kelvo_k_qmm4 : p.rows == 1 ? kelvo_k_qmv4s4 : kelvo_k_qmv4_r5);
    const std::vector<float> got = floats_of(run_parts(kernel, l, 4));
    check_output(p, m, x, p.K + p.in_pad, before, got, p.N + p.out_pad, true);
  }
}

// The 8-bit row form leaves a NaN out of its group's scale and codes it 0,
// and takes -0 as 0: such a row gives the bits of the same row with zeros
// there. A group's largest magnitude on either side of 0 codes to 127.
TEST(QuantProduct, TheRowFormCodesNaNAndNegativeZeroAsZero) {
  for (int bits : {4, 8}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit");
    const Matrix m(20, 256, bits, 11);
    // `zeros` is copied before the edits, so the two rows differ only where the lines below set
    // them apart.
    std::vector<float> x = random_rows(1, 256, 12), zeros = x;
    x[60] = std::numeric_limits<float>::quiet_NaN();  // the last of its group, as a vector path takes it
    x[70] = -0.0f;
    // Column 130 is in the group of columns 128 to 191, where random_rows puts no enlarged value,
    // so the rest stay within 1 and this one sets the scale: -3 x 127 / 3 = -127.
    x[130] = -3.0f;  // the largest magnitude of its group
    x[250] = -std::numeric_limits<float>::quiet_NaN();
    zeros[60] = zeros[70] = zeros[250] = 0.0f;
    zeros[130] = -3.0f;
    std::vector<float> out;
    const ProductCase p{1, 20, 256, bits};
    kelvo_kernel_fn kernel = bits == 8 ? kelvo_k_qmv8_r3 : kelvo_k_qmv4s4;
    const Bytes got = run_parts(kernel, plain_launch(p, m, x, &out), 4);
    // Whole buffers can be compared because both launches begin with the same initial output.
    EXPECT_TRUE(got == run_parts(kernel, plain_launch(p, m, zeros, &out), 4));
    // The reference must take `zeros`: a NaN in x would turn the expected value and its bound into
    // NaN.
    check_output(p, m, zeros, 256, out, floats_of(got), 20, true);
  }
}

TEST(QuantProduct, ARowGivesTheSameBitsWhateverRowsShareItsDispatch) {
  // Row counts that reach each tile shape and its padded forms (2, 3 and 4
  // rows; 5 to 8, 7 as 4 + 3 on the wide path; 13 and 16 in one tile of
  // one chain a row; a tile and a tail; the row split from 32 rows).
  // K = 3584 takes its groups in runs of 14 (8-row tiles) and 28 (4-row
  // tiles); K = 8256 takes them in more than one batch, the last one odd.
  const std::vector<std::uint64_t> counts = {2, 3, 4, 5, 7, 8, 13, 16, 17, 40};
  // In groups of 64, K = 3584 is 56 groups, which is four runs of 14 or two of 28, and K = 8256 is
  // 129 groups.
  for (const std::uint64_t K : {512, 3584, 8256})
  for (int bits : {4, 8}) {
    SCOPED_TRACE("K " + std::to_string(K));
    const Matrix m(37, K, bits, 5);
    const std::vector<float> x = random_rows(40, K, 6);
    std::vector<std::vector<float>> alone;
    // Each of the 40 rows is first run alone. Every shared dispatch below takes its rows from the
    // start of the same x, so row r always has the same input to compare with.
    for (std::uint64_t r = 0; r < 40; ++r) {
      std::vector<float> row(x.begin() + static_cast<std::ptrdiff_t>(r * K),
                             x.begin() + static_cast<std::ptrdiff_t>(r * K + K)),
          out;
      ProductCase one{1, 37, K, bits};
      alone.push_back(floats_of(run_parts(kelvo_k_qmv4_r1, plain_launch(one, m, row, &out), 4)));
    }
    for (std::uint64_t rows : counts) {
      std::vector<float> out;
      ProductCase many{rows, 37, K, bits};
      const std::vector<float> shared = floats_of(run_parts(kelvo_k_qmm4, plain_launch(many, m, x, &out), 4));
      for (std::uint64_t r = 0; r < rows; ++r) {
        for (int n = 0; n < 37; ++n) {
          // Exact equality with no tolerance: a row's order of summation must not change with the
          // rows beside it.
          ASSERT_EQ(alone[r][n], shared[r * 37 + n]) << bits << "-bit, " << rows << " rows: row " << r << " column " << n;
        }
      }
    }
  }
}

// Row tables of `rows` rows of K columns built by x8_table.
struct Tables {
  Bytes tables, sums;
};
// The kernel has two outputs and run_parts returns one, so the build runs once for each of them,
// and both are held to the same bits at every part count.
Tables build_tables(const std::vector<float>& x, std::uint64_t rows, std::uint64_t K, std::uint64_t in_stride) {
  const std::uint64_t groups = (rows + 7) / 8;
  const std::vector<std::uint32_t> k = {static_cast<std::uint32_t>(K), static_cast<std::uint32_t>(rows),
                                        static_cast<std::uint32_t>(in_stride)};
  Launch l;
  // Each group of 8 rows takes 16 x K bytes of tables and 8 x K / 64 float sums. For K = 512 and 5
  // rows that is one group, 8192 and 256 bytes. The 0xa5 fill gives bytes that no run writes the
  // same value in all of them.
  l.bindings = {bytes_of(x), Bytes(groups * 16 * K, 0xa5), Bytes(groups * 8 * K / 64 * 4, 0xa5), bytes_of(k)};
  l.threads[0] = K / 64;
  l.threads[1] = 40;
  l.threads[2] = groups;
  l.group_size[0] = 4;
  l.group_size[1] = 40;
  Tables t;
  t.tables = run_parts(kelvo_k_x8_table, l, 1);
  t.sums = run_parts(kelvo_k_x8_table, l, 2);
  return t;
}

// One rows8 dispatch over groups g0 .. g0 + b x along - 1.
Launch rows8_launch(const Matrix& m, std::uint64_t K, const Tables& t, const Bytes& sums, const ProductCase& p,
                    std::uint32_t g0, std::uint64_t along, bool second, std::vector<float>* out) {
  const std::uint64_t out_stride = p.N + p.out_pad;
  std::vector<std::uint32_t> map;
  for (std::uint64_t r = 0; r < p.rows; ++r) map.push_back(dest_of(p, r));
  // Nine words, the last one the matrix's width when it is wider than the product and 0 when the
  // two are equal. K = 512 on a 1024-wide matrix passes 1024, while K = 1024 on the same matrix
  // passes 0.
  const std::vector<std::uint32_t> k = {static_cast<std::uint32_t>(K), static_cast<std::uint32_t>(p.N),
                                        static_cast<std::uint32_t>(p.rows), static_cast<std::uint32_t>(out_stride),
                                        p.accumulate, p.mapped, second, g0,
                                        static_cast<std::uint32_t>(m.K == K ? 0 : m.K)};
  Launch l;
  // The tables and sums take the place of the float input, so the output is binding 5 here and not
  // 4 as in plain_launch.
  l.bindings = {bytes_of(m.words), bytes_of(m.scales), bytes_of(m.biases), t.tables, sums, bytes_of(*out),
                bytes_of(k), bytes_of(map)};
  l.threads[0] = (p.N + 7) / 8 * 256;
  l.threads[1] = along;
  l.group_size[0] = 256;
  return l;
}

TEST(QuantProduct, Rows8PartsCoverTheirGroupsFromTheTablesWithTheFirstGroupAndTails) {
  struct Rows8Case {
    ProductCase p;
    std::uint64_t full_k;  // the matrix's width (W stride when above K)
    bool second;
  };
  const std::vector<Rows8Case> cases = {
      {{2, 24, 512, 4}, 512, false},  {{5, 40, 1024, 4, 0, 2}, 1024, false},
      {{8, 17, 512, 4, 0, 0, true}, 1024, false},  {{33, 16, 512, 4, 0, 0, false, true}, 512, true},
      {{40, 20, 512, 4}, 512, false}, {{64, 9, 512, 4, 0, 0, true, true}, 512, false},
  };
  for (const Rows8Case& c : cases) {
    const ProductCase& p = c.p;
    SCOPED_TRACE(text(p) + (c.second ? ", second tables" : "") + ", W " + std::to_string(c.full_k));
    const Matrix m(p.N, c.full_k, 4, static_cast<std::uint32_t>(p.rows + p.N));
    const std::vector<float> x = random_rows(p.rows, p.K, static_cast<std::uint32_t>(p.rows * 3));
    const Tables t = build_tables(x, p.rows, p.K, p.K);
    Bytes sums = t.sums;
    if (c.second) {  // eight parts per row and 64 columns: half, half, then zeros
      const std::vector<float> e = floats_of(t.sums);
      std::vector<float> parts(e.size() * 8, 0.0f);
      // Each sum e is spread over eight floats as e / 2 at places 0 and 3. Adding the eight in
      // order gives e back, so the expected product does not change.
      for (std::size_t i = 0; i < e.size(); ++i) parts[8 * i] = parts[8 * i + 3] = e[i] * 0.5f;
      sums = bytes_of(parts);
    }
    std::vector<float> out = random_rows(p.mapped ? p.rows + 2 : p.rows, p.N + p.out_pad, 7);
    // Kept apart from `out`, which each part below replaces with its result, while the check needs
    // the values from before the first part.
    const std::vector<float> before = out;
    // The encoder's parts: one for up to 32 rows, else {0, 4, n} and a tail.
    const std::uint64_t groups = (p.rows + 7) / 8;
    struct Part {
      kelvo_kernel_fn kernel;
      std::uint32_t g0;
      std::uint64_t along;
    };
    std::vector<Part> parts;
    if (p.rows <= 8) {  // the cases up to 32 rows here are single groups
      parts.push_back({kelvo_k_qmv8t_s16t1, 0, 1});
    } else {
      // (rows + 7) / 32 counts the whole runs of four groups, and the groups left over go to a
      // second dispatch. 33 rows are 5 groups: one run from group 0, then one group from group 4.
      // 64 rows are 8 groups: two runs and no tail.
      parts.push_back({kelvo_k_qmv8t_s8t1b4, 0, (p.rows + 7) / 32});
      if (groups % 4 != 0) parts.push_back({kelvo_k_qmv8t_s8t1b1, static_cast<std::uint32_t>(4 * ((p.rows + 7) / 32)),
                                            groups % 4});
    }
    for (const Part& part : parts) {
      // Each part starts from the output of the one before. The parts must cover separate groups,
      // or an accumulating row would be added twice.
      const Launch l = rows8_launch(m, p.K, t, sums, p, part.g0, part.along, c.second, &out);
      out = floats_of(run_parts(part.kernel, l, 5));
    }
    // Columns past K of a wider matrix do not count.
    Matrix view = m;
    view.K = c.full_k;
    // The reference rows are laid out at the matrix's width. With K = 512 and a width of 1024 each
    // row is 512 values followed by 512 zeros.
    std::vector<float> wide(p.rows * c.full_k, 0.0f);
    for (std::uint64_t r = 0; r < p.rows; ++r) std::memcpy(&wide[r * c.full_k], &x[r * p.K], p.K * 4);
    check_output(p, view, wide, c.full_k, before, out, p.N + p.out_pad, true);
  }
}

// A rows8 product over its columns asks for four parts a thread from 4 rows;
// fewer rows, a product that splits its rows and unreadable constants ask
// for none.
TEST(QuantProduct, Rows8ProductsOverColumnsAskForFourPartsAThreadFromFourRows) {
  struct Case {
    const char* name;
    kelvo_parts_fn parts;
    unsigned index;                    // of the constants
    // The row count is the third word for the single product and the second for the pair.
    std::vector<std::uint32_t> words;  // the constants' first words
    std::uint32_t want;                // at 15 parts
  } cases[] = {
      {"8 rows", kelvo_kparts_qmv8t_s16t1, 6, {1024, 3584, 8}, 60},
      {"4 rows", kelvo_kparts_qmv8t_s16t1, 6, {1024, 3584, 4}, 60},
      {"3 rows", kelvo_kparts_qmv8t_s16t1, 6, {1024, 3584, 3}, 0},
      {"64 rows of 1024 columns", kelvo_kparts_qmv8t_s16t1, 6, {1024, 3584, 64}, 60},
      {"512 rows, split by rows", kelvo_kparts_qmv8t_s16t1, 6, {1024, 3584, 512}, 0},
      {"short constants", kelvo_kparts_qmv8t_s16t1, 6, {1024, 3584}, 0},
      {"pair, 8 rows", kelvo_kparts_qmv8t_pair_s8t1b4, 18, {1024, 8}, 60},
      {"pair, 512 rows", kelvo_kparts_qmv8t_pair_s8t1b4, 18, {1024, 512}, 60},
      {"pair, 2 rows", kelvo_kparts_qmv8t_pair_s8t1b4, 18, {1024, 2}, 0},
      {"pair, no constants", kelvo_kparts_qmv8t_pair_s8t1b4, 18, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> words = c.words;
    kelvo_binding b[KELVO_KERNEL_MAX_BINDINGS] = {};
    // The binding carries its length in bytes, so {1024, 3584} is 8 bytes and ends before the row
    // count. An empty list leaves the binding zeroed.
    if (!words.empty()) b[c.index] = {words.data(), words.size() * 4};
    kelvo_kernel_call call{};
    call.bindings = b;
    // Four parts for each of the 15 make the 60 that the table expects.
    call.parts = 15;
    EXPECT_EQ(c.parts(&call), c.want);
  }
}

TEST(QuantProduct, RmsnormWritesItsOutputsTablesAsTheTableBuildWould) {
  // 11 rows make one full group of 8 and one of 3, and 576 columns are 9 groups of 64, so both the
  // partial row group and an odd group count are reached.
  const std::uint64_t width = 576, rows = 11;
  const std::vector<float> x = random_rows(rows + 3, width, 12);
  std::vector<std::uint16_t> w;
  for (std::uint64_t i = 0; i < width; ++i) w.push_back(bf16(0.9f + 0.2f * static_cast<float>(i % 13) / 13));
  std::vector<std::uint32_t> map;
  // Here the map names the input row to read, not the output row to write: output rows 0, 1, 2, 3
  // read input rows 2, 7, 12, 3. The step of 5 shares no factor with the 14 input rows, so none is
  // read twice.
  for (std::uint64_t r = 0; r < rows; ++r) map.push_back(static_cast<std::uint32_t>((r * 5 + 2) % (rows + 3)));
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped" : "plain");
    const float eps = 1e-6f, offset = mapped ? 1.0f : 0.0f;
    std::uint32_t k[6] = {static_cast<std::uint32_t>(width), 0, mapped, 0, 1, 5};
    // eps and offset travel as float bit patterns inside the word block; assigning them would
    // convert them to integers.
    std::memcpy(&k[1], &eps, 4);
    std::memcpy(&k[3], &offset, 4);
    Launch l;
    const std::uint64_t groups = (rows + 7) / 8;
    l.bindings = {bytes_of(x), bytes_of(w), Bytes(rows * width * 4), Bytes(k, k + 6), bytes_of(map),
                  Bytes(groups * 16 * width, 0xa5), Bytes(groups * 8 * width / 64 * 4, 0xa5)};
    // The kernel needs the 24 raw bytes of k. A byte vector made from the range of words holds one
    // narrowed byte per word instead.
    l.bindings[3] = Bytes(reinterpret_cast<std::uint8_t*>(k), reinterpret_cast<std::uint8_t*>(k) + 24);
    l.threads[0] = rows * 1024;
    l.group_size[0] = 1024;
    const std::vector<float> y = floats_of(run_parts(kelvo_k_rmsnorm, l, 2));
    const Bytes tables = run_parts(kelvo_k_rmsnorm, l, 5), sums = run_parts(kelvo_k_rmsnorm, l, 6);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const float* xr = x.data() + (mapped ? map[r] : r) * width;
      double ss = 0;
      for (std::uint64_t i = 0; i < width; ++i) ss += static_cast<double>(xr[i]) * xr[i];
      // The mean is taken in double and eps is added before the root, the same formula as the
      // routine's, so the tolerance below has to cover only the kernel's float32 rounding.
      const double inv = 1 / std::sqrt(ss / width + eps);
      for (std::uint64_t i = 0; i < width; ++i) {
        const double want = xr[i] * inv * (from_bf16(w[i]) + offset);
        ASSERT_NEAR(y[r * width + i], want, std::fabs(want) * 1e-5 + 1e-7) << "row " << r << " value " << i;
      }
    }
    // Built from the kernel's own float32 output and not from `want`, since a difference in the
    // last bit of y could change a scale or a code and the bytes are compared exactly.
    const Tables t = build_tables(y, rows, width, width);
    // Compare the rows' bytes only (the rows past `rows` of the last group stay unwritten).
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t g = r / 8, i = r % 8;
      // A group holds 8 rows of `width` code bytes, then 8 rows of width / 2 bytes. Row 9 is row 1
      // of group 1: its codes start at 9216 + 576 = 9792, its second block at 9216 + 4608 + 288 =
      // 14112, and its 9 sums at byte 324.
      EXPECT_EQ(0, std::memcmp(&tables[g * 16 * width + i * width], &t.tables[g * 16 * width + i * width], width));
      EXPECT_EQ(0, std::memcmp(&tables[g * 16 * width + 8 * width + i * width / 2],
                               &t.tables[g * 16 * width + 8 * width + i * width / 2], width / 2));
      EXPECT_EQ(0, std::memcmp(&sums[(g * 8 + i) * width / 64 * 4], &t.sums[(g * 8 + i) * width / 64 * 4],
                               width / 64 * 4));
    }
  }
}

// The float products take their dots four rows by two columns at a time:
// each pair must keep the bits of its own fdot, tails included.
TEST(QuantProduct, BlockedFloatDotsGiveEachPairTheBitsOfItsOwnDot) {
  for (Isa isa : {Isa::kScalar, Isa::kAvx2, Isa::kAvx512}) {
    // routines_for requires a path that the processor can run, so higher ones are skipped. Asking
    // for each table directly covers all the supported paths in one process, not just the active
    // one.
    if (static_cast<int>(isa) > static_cast<int>(supported_isa())) continue;
    SCOPED_TRACE(isa_name(isa));
    const Routines& r = routines_for(isa);
    // One value is all tail, 100 leaves a tail after whole vectors of 8 or 16, and 256 leaves
    // none.
    for (std::uint64_t n : {1u, 100u, 256u}) {
      const std::vector<float> rows = random_rows(4, n, 31), cols = random_rows(2, n, 32);
      const float* a[4] = {&rows[0], &rows[n], &rows[2 * n], &rows[3 * n]};
      const float* b[2] = {&cols[0], &cols[n]};
      for (int na = 1; na <= 4; ++na) {
        for (int nb = 1; nb <= 2; ++nb) {
          float out[8];
          // Results are packed nb to a row and not always two: with nb = 1, row 2 is at out[2].
          // Eight floats hold the largest block, 4 x 2.
          r.fdots(a, na, b, nb, n, out);
          for (int i = 0; i < na; ++i) {
            for (int j = 0; j < nb; ++j) {
              const float one = r.fdot(a[i], b[j], n);
              // Comparing bytes also tells +0 from -0, which float equality would not.
              EXPECT_EQ(0, std::memcmp(&out[i * nb + j], &one, 4))
                  << "n " << n << ", " << na << " x " << nb << ", pair " << i << " " << j;
            }
          }
        }
      }
    }
  }
}

TEST(QuantProduct, GenericAndBf16ProductsMatchWithFloat32SummationOnly) {
  for (int bits : {4, 8}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit q4_matmul");
    const ProductCase p{3, 19, 192, bits, 5, 2, true};
    const Matrix m(p.N, p.K, bits, 21);
    const std::vector<float> x = random_rows(p.rows, p.K + p.in_pad, 22);
    std::vector<float> out;
    Launch l = plain_launch(p, m, x, &out);
    const std::vector<float> before = out;
    // The block is as in plain_launch, except that the last word holds the bit width where the
    // plain kernels take the mapped flag. The strides are 192 + 5 = 197 and 19 + 2 = 21.
    l.bindings[5] = bytes_of(std::vector<std::uint32_t>{192, 19, 3, 197, 21, 1, static_cast<std::uint32_t>(bits)});
    const std::vector<float> got = floats_of(run_parts(kelvo_k_q4_matmul, l, 4));
    // These products take the floats as they are, so the bound drops the 8-bit input term. For K =
    // 192 it is 88 x 2^-23, about 1e-5 of the summed magnitudes.
    check_output(p, m, x, p.K + p.in_pad, before, got, p.N + p.out_pad, false);
    // Its first row alone (one row takes its own path): the same bits.
    Launch one = l;
    one.bindings[3] = bytes_of(std::vector<float>(x.begin(), x.begin() + 197));
    // The single row must start from the same initial values, because the product accumulates.
    one.bindings[4] = bytes_of(std::vector<float>(before.begin(), before.begin() + 21));
    one.bindings[5] = bytes_of(std::vector<std::uint32_t>{192, 19, 1, 197, 21, 1, static_cast<std::uint32_t>(bits)});
    const std::vector<float> alone = floats_of(run_parts(kelvo_k_q4_matmul, one, 4));
    EXPECT_EQ(0, std::memcmp(alone.data(), got.data(), 19 * sizeof(float)));
  }
  // BF16 weights [N][K]: 40 rows through vgemm_bf16, 4 rows through bf16_rows.
  for (std::uint64_t rows : {4u, 40u}) {
    SCOPED_TRACE(std::to_string(rows) + " rows, bf16");
    // Plain bfloat16 weights have no groups, so K need not be a multiple of 64 here.
    const std::uint64_t N = 13, K = 100, in_stride = 104, out_stride = 15;
    std::vector<std::uint16_t> w;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    for (std::uint64_t i = 0; i < N * K; ++i) w.push_back(bf16(u(rng)));
    const std::vector<float> x = random_rows(rows, in_stride, 4);
    std::vector<float> out = random_rows(rows, out_stride, 5);
    Launch l;
    if (rows > 8) {
      std::vector<std::uint32_t> k = {static_cast<std::uint32_t>(rows), 13, 100, 104, 100, 15, 0, 0, 0, 0, 1, 0,
                                      0x3f800000u};
      l.bindings = {bytes_of(x), bytes_of(w), bytes_of(w), bytes_of(out), bytes_of(k)};
    } else {
      std::vector<std::uint32_t> k = {100, 13, static_cast<std::uint32_t>(rows), 104, 15, 1, 16};
      // The empty bindings 1 and 2 stand where the quantised products have scales and biases,
      // which keeps the input at 3 and the output at 4.
      l.bindings = {bytes_of(w), {}, {}, bytes_of(x), bytes_of(out), bytes_of(k)};
    }
    l.threads[0] = (N + 7) / 8 * 256;
    l.group_size[0] = 256;
    const unsigned out_index = rows > 8 ? 3 : 4;
    const std::vector<float> got = floats_of(run_parts(rows > 8 ? kelvo_k_vgemm_bf16 : kelvo_k_bf16_rows, l, out_index));
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t n = 0; n < N; ++n) {
        // Both kernels add to the initial output, so the reference starts from it and its
        // magnitude counts in the tolerance too.
        double v = out[r * out_stride + n], abs = std::fabs(v);
        for (std::uint64_t k = 0; k < K; ++k) {
          v += x[r * in_stride + k] * from_bf16(w[n * K + k]);
          abs += std::fabs(x[r * in_stride + k] * from_bf16(w[n * K + k]));
        }
        ASSERT_NEAR(got[r * out_stride + n], v, abs * 3e-6) << r << " " << n;
      }
    }
  }
}

TEST(QuantProduct, ShortBindingsAndBadWidthsFailWithAMessage) {
  const ProductCase p{2, 16, 512, 4};
  const Matrix m(p.N, p.K, 4, 1);
  const std::vector<float> x = random_rows(p.rows, p.K, 2);
  std::vector<float> out;
  Launch l = plain_launch(p, m, x, &out);
  std::string error;
  Launch short_input = l;
  // Two rows of 512 floats are 4096 bytes, so dropping one float leaves the 4092 that the message
  // reports.
  short_input.bindings[3].resize(short_input.bindings[3].size() - 4);
  EXPECT_FALSE(run_kernel(kelvo_k_qmv_mmah4, short_input, 1, &error));
  EXPECT_EQ(error, "qmv_mmah4: buffer 3 holds 4092 bytes, needs 4096");
  Launch bad_k = l;
  bad_k.bindings[5] = bytes_of(std::vector<std::uint32_t>{500, 16, 2, 512, 16, 0, 0});
  EXPECT_FALSE(run_kernel(kelvo_k_qmv_mmah4, bad_k, 1, &error));
  EXPECT_EQ(error, "qmv_mmah4: K = 500 is not a multiple of 64 up to 65536");
  Launch far_map = l;
  far_map.bindings[5] = bytes_of(std::vector<std::uint32_t>{512, 16, 2, 512, 16, 0, 1});
  // The extent follows the largest destination in the map: row 9 at a stride of 16 ends at float
  // 160, which is 640 bytes, while the two-row output holds 128.
  far_map.bindings[6] = bytes_of(std::vector<std::uint32_t>{0, 9});
  EXPECT_FALSE(run_kernel(kelvo_k_qmv_mmah4, far_map, 1, &error));
  EXPECT_EQ(error, "qmv_mmah4: buffer 4 holds 128 bytes, needs 640");
}

}  // namespace
}  // namespace kelvo::kernels
