// hc_test.cpp: the hyper-connection kernels against float64 C++ references
// at several part counts (kernel_harness.h): the fast mixer's channel and row
// splits, the three-dispatch kernels, the prediction head's wide norm and
// stream add, and the refusals of bad blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/models/kernels/hc.h"
#include "engine/models/kernels/kernel_harness.h"
#include "engine/models/kernels/row_tables.h"
#include "engine/models/kernels/row_tables_testing.h"

// Builds small random launches for the hyper-connection kernels and checks what the kernels write.
// A launch function turns a shape into bindings, output flags and thread counts. Its reference
// reads the same bindings back and overwrites the output ones with results worked out in double
// precision, so the two must agree on binding order, on how rows are counted and on constants such
// as eps. Further tests compare kernel runs bit for bit with each other or with the row tables
// expected of an output, and the last one alters valid launches to provoke exact error messages.
extern "C" int kelvo_k_hc_norm(const kelvo_kernel_call* call);
extern "C" int kelvo_k_hc_up_mix(const kelvo_kernel_call* call);
extern "C" int kelvo_k_hc_act(const kelvo_kernel_call* call);
extern "C" int kelvo_k_hc_mix(const kelvo_kernel_call* call);
extern "C" int kelvo_k_rms_wide(const kelvo_kernel_call* call);
extern "C" int kelvo_k_hc_add_all(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::bytes_of;
using testing::expect_tables_of;
using testing::KernelCase;
using testing::Launch;
using testing::Shape;
using testing::uniform;
using testing::values_of;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Bytes = std::vector<std::uint8_t>;


// Keeps the upper half of the float's bits, which rounds toward zero: 0.1f (0x3DCCCCCD) becomes
// 0x3DCC, or 0.099609375. The lost bits don't disturb a comparison, since references read the
// stored halves and not the floats they came from.
std::uint16_t bf16(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return static_cast<std::uint16_t>(b >> 16);
}
// Exact inverse of the storage step: the 16 bits return to the top of a float with zeros below,
// and float to double loses nothing.
double widen(std::uint16_t h) {
  const u32 b = u32{h} << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Parameter blocks are vectors of u32, so a float must travel as its bit pattern: 0.25f goes in as
// 0x3E800000, where a plain conversion would store 0.
u32 f32_bits(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Stays finite for large negative input: the exponential overflows to infinity and the quotient
// becomes a zero, not a NaN.
double silu(double v) { return v / (1.0 + std::exp(-v)); }
double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Rounds to float32 once, after all double arithmetic is done, and replaces the whole binding, so
// v must hold every value of the buffer and not just the changed ones.
void put(Bytes& b, const std::vector<double>& v) {
  std::vector<float> f(v.begin(), v.end());
  b = bytes_of(f);
}

// --- hc_up_mix and the three kernels it stands for ---------------------------
// Shape {H, rows, e, clear-x}: four streams, rank 256.

constexpr u64 kR = 256, kHc = 4;

Launch up_mix_launch(const Shape& s) {
  // W counts the up product's output channels, one per stream and hidden value: H = 64 gives 256.
  const u64 H = s[0], rows = s[1], e = s[2], W = kHc * H;
  // The seed depends on H, rows and e, so two launches that differ only in their row count get
  // different up matrices. A test that compares such launches has to copy bindings 0 to 2 across.
  std::mt19937 rng(static_cast<u32>(H + rows * 7 + e));
  // Eight 4-bit codes fit a word, so each channel owns 256 / 8 = 32 words. Each run of 64 codes
  // shares one scale and one bias, which makes four of each per channel.
  std::vector<u32> codes(W * kR / 8);
  for (u32& w : codes) w = rng();
  std::vector<std::uint16_t> scales(W * kR / 64), biases(W * kR / 64);
  std::uniform_real_distribution<float> sc(0.004f, 0.02f), bi(-0.12f, 0.02f);
  for (auto& v : scales) v = bf16(sc(rng));
  for (auto& v : biases) v = bf16(bi(rng));
  Launch l;
  // Bindings 5 and 6 start with random values up to 9 in size rather than zeros, so an element the
  // kernel fails to write doesn't pass for a result. The block in binding 7 ends with the table
  // flag, off here; the table tests replace the block and append bindings 9 and 10.
  l.bindings = {bytes_of(codes),
                bytes_of(scales),
                bytes_of(biases),
                bytes_of(uniform(rows * e, -1, 1, 2)),
                bytes_of(uniform(rows * W, -2, 2, 3)),
                bytes_of(uniform(rows * H, -9, 9, 4)),
                bytes_of(uniform(rows * kHc, -9, 9, 5)),
                bytes_of(std::vector<u32>{u32(H), u32(rows), u32(e), f32_bits(0.25f), u32(s[3]), 0}),
                bytes_of(uniform(rows * H, -1, 1, 6))};
  // x (binding 8) is flagged as an output even when the clear flag is 0; the reference then leaves
  // its contents alone, so the expected value is the untouched input.
  l.outputs = {false, false, false, false, false, true, true, false, true};
  // One group of 256 threads per 16 hidden values along x and one step per 8 rows along y, rounded
  // up: H = 64 with 150 rows gives 1024 by 19 threads. The exact row count reaches the kernel only
  // through the parameter block.
  l.threads[0] = H / 16 * 256;
  l.threads[1] = (rows + 7) / 8;
  l.group_size[0] = 256;
  return l;
}

// Follows the formulas directly, one row and channel at a time, with the codes expanded in double.
// It uses 0.25 as a constant instead of reading word 3 of the block, so it only fits launches that
// pass 1/hc = 0.25.
void up_mix_reference(Launch& l) {
  const auto k = values_of<u32>(l.bindings[7]);
  const u64 H = k[0], rows = k[1], e = k[2], W = kHc * H;
  const auto codes = values_of<u32>(l.bindings[0]);
  const auto scales = values_of<std::uint16_t>(l.bindings[1]), biases = values_of<std::uint16_t>(l.bindings[2]);
  const auto down = values_of<float>(l.bindings[3]), norm = values_of<float>(l.bindings[4]);
  std::vector<double> out(rows * H), weights(rows * kHc);
  for (u64 i = 0; i < rows; ++i) {
    std::vector<double> a(kR);
    // Rows of the down product are e values apart, but only the first 256 are activated; with e =
    // 260 the last four are gates.
    for (u64 j = 0; j < kR; ++j) a[j] = silu(down[i * e + j]);
    for (u64 h = 0; h < H; ++h) {
      double acc = 0;
      for (u64 s = 0; s < kHc; ++s) {
        const u64 n = s * H + h;
        double u = 0;
        for (u64 j = 0; j < kR; ++j) {
          // Codes lie lowest bits first within a word. For channel n = 2 and j = 70 the word is 2
          // x 32 + 8 = 72 and the shift is 4 x 6 = 24, while the scale and bias sit at 2 x 4 + 1 =
          // 9.
          const u32 q = (codes[n * kR / 8 + j / 8] >> (4 * (j % 8))) & 15u;
          u += (widen(scales[n * 4 + j / 64]) * q + widen(biases[n * 4 + j / 64])) * a[j];
        }
        // The 0.25 gives the plain average of the four streams, and u is the learned correction
        // added to it; with u = 0 the result is exactly that average.
        acc += (0.25 + u) * norm[i * W + n];
      }
      out[i * H + h] = acc;
    }
    // A gate of 0 gives 2 x 0.5 = 1, so the sublayer output is then added unscaled. Without gates
    // each stream receives a quarter of it.
    for (u64 s = 0; s < kHc; ++s) weights[i * kHc + s] = e > kR ? 2.0 * sigmoid(down[i * e + kR + s]) : 0.25;
  }
  put(l.bindings[5], out);
  put(l.bindings[6], weights);
  if (k[4] != 0) put(l.bindings[8], std::vector<double>(rows * H, 0.0));
}

// Shape {r, e, rows}.
Launch act_launch(const Shape& s) {
  // The stream count is not part of the shape: gated shapes imply it (132 - 128 = 4), and shapes
  // with e = r fall back to 4. The reference repeats this rule, so both places must change
  // together.
  const u64 r = s[0], e = s[1], rows = s[2], hc = e > r ? e - r : 4;
  Launch l;
  l.bindings = {bytes_of(uniform(rows * e, -4, 4, 7)), bytes_of(uniform(rows * r, -9, 9, 8)),
                bytes_of(uniform(rows * hc, -9, 9, 9)),
                bytes_of(std::vector<u32>{u32(r), u32(e), f32_bits(1.0f / static_cast<float>(hc))})};
  l.outputs = {false, true, true, false};
  // The thread width is e, which need not fill whole groups of 64: 260 leaves four threads over.
  // Rows come from the y count, as the parameter block has no row field.
  l.threads[0] = e;
  l.threads[1] = rows;
  l.group_size[0] = 64;
  return l;
}

void act_reference(Launch& l) {
  const auto k = values_of<u32>(l.bindings[3]);
  const u64 r = k[0], e = k[1], rows = l.threads[1], hc = e > r ? e - r : 4;
  const auto down = values_of<float>(l.bindings[0]);
  std::vector<double> act(rows * r), weights(rows * hc);
  for (u64 i = 0; i < rows; ++i) {
    for (u64 j = 0; j < r; ++j) act[i * r + j] = silu(down[i * e + j]);
    // The gates follow directly after the r activated values of the same row, hence the offset r +
    // s.
    for (u64 s = 0; s < hc; ++s) weights[i * hc + s] = e > r ? 2.0 * sigmoid(down[i * e + r + s]) : 1.0 / hc;
  }
  put(l.bindings[1], act);
  put(l.bindings[2], weights);
}

// Shape {H, hc, rows}.
Launch mix_launch(const Shape& s) {
  // The parameter block holds only H and hc, so the row count travels in threads[1], where the
  // reference picks it up too.
  const u64 H = s[0], hc = s[1], rows = s[2];
  Launch l;
  l.bindings = {bytes_of(uniform(rows * hc * H, -0.5f, 0.5f, 10)), bytes_of(uniform(rows * hc * H, -2, 2, 11)),
                bytes_of(uniform(rows * H, -9, 9, 12)), bytes_of(std::vector<u32>{u32(H), u32(hc)})};
  l.outputs = {false, false, true, false};
  l.threads[0] = H;
  l.threads[1] = rows;
  l.group_size[0] = 256;
  return l;
}

void mix_reference(Launch& l) {
  const auto k = values_of<u32>(l.bindings[3]);
  const u64 H = k[0], hc = k[1], rows = l.threads[1];
  const auto up = values_of<float>(l.bindings[0]), norm = values_of<float>(l.bindings[1]);
  std::vector<double> out(rows * H);
  for (u64 i = 0; i < rows; ++i) {
    for (u64 h = 0; h < H; ++h) {
      double acc = 0;
      // Both inputs share one layout, so one index serves them: with H = 64 and hc = 3, stream 1
      // of row 2 starts at (2 x 3 + 1) x 64 = 448. One third has no exact binary form, so the
      // three-stream shape also exercises a rounded share.
      for (u64 s = 0; s < hc; ++s) acc += (1.0 / hc + up[(i * hc + s) * H + h]) * norm[(i * hc + s) * H + h];
      out[i * H + h] = acc;
    }
  }
  put(l.bindings[2], out);
}

// --- hc_norm -----------------------------------------------------------------
// Shape {H, hc, rows, inject}; listed shapes take rows from the end backwards.

Launch norm_launch(const Shape& s) {
  const u64 H = s[0], hc = s[1], rows = s[2];
  std::vector<std::uint16_t> w(hc * H);
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> u(0.9f, 1.1f);
  for (auto& v : w) v = bf16(u(rng));
  Launch l;
  // Binding 4, the row list, stays empty because the list flag is 0; a case that sets the flag
  // must supply the list itself. The inject source and weights are filled even when the inject
  // flag is 0, so using them by mistake would change the result.
  l.bindings = {bytes_of(uniform(rows * hc * H, -3, 3, 14)),
                bytes_of(w),
                bytes_of(uniform(rows * hc * H, -9, 9, 15)),
                bytes_of(std::vector<u32>{u32(H), u32(hc), f32_bits(1e-6f), 0u, u32(s[3]), 0u}),
                {},
                bytes_of(uniform(rows * H, -1, 1, 16)),
                bytes_of(uniform(rows * hc, 0, 2, 17))};
  // The streams are an output as well as an input, because the inject writes them back before the
  // norm reads them.
  l.outputs = {true, false, true, false, false, false, false};
  // One group of 256 threads per stream along x, one step per row along y.
  l.threads[0] = hc * 256;
  l.threads[1] = rows;
  l.group_size[0] = 256;
  return l;
}

// Covers launches without a row list: row i of the output comes from row i of the streams. The eps
// is the constant 1e-6, matching the launch and not read from the block.
void norm_reference(Launch& l) {
  const auto k = values_of<u32>(l.bindings[3]);
  const u64 H = k[0], hc = k[1], rows = l.threads[1];
  auto streams = values_of<float>(l.bindings[0]);
  const auto w = values_of<std::uint16_t>(l.bindings[1]);
  const auto x = values_of<float>(l.bindings[5]), iw = values_of<float>(l.bindings[6]);
  // Starting from a copy of the streams means that, without the inject, the expected streams are
  // simply the input ones.
  std::vector<double> out(rows * hc * H), after(streams.begin(), streams.end());
  for (u64 i = 0; i < rows; ++i) {
    for (u64 s = 0; s < hc; ++s) {
      double* v = after.data() + (i * hc + s) * H;
      if (k[4] != 0) {
        // The inject comes before the sum of squares, so the norm sees the updated stream.
        // Widening the weight first keeps the product in double.
        for (u64 h = 0; h < H; ++h) v[h] = streams[(i * hc + s) * H + h] + double{iw[i * hc + s]} * x[i * H + h];
      }
      double sq = 0;
      for (u64 h = 0; h < H; ++h) sq += v[h] * v[h];
      // The mean covers the H values of a single stream. With eps inside the root an all-zero
      // stream gets the finite scale 1000 and yields zeros instead of a division by zero.
      const double scale = 1.0 / std::sqrt(sq / H + 1e-6);
      for (u64 h = 0; h < H; ++h) out[(i * hc + s) * H + h] = v[h] * scale * widen(w[s * H + h]);
    }
  }
  put(l.bindings[0], after);
  put(l.bindings[2], out);
}

// --- rms_wide and hc_add_all -----------------------------------------------------
// rms_wide shape {W, rows}: one norm over the whole row, weights around 1
// that differ per value, so a norm taken per stream or a shifted weight shows.

Launch wide_launch(const Shape& s) {
  const u64 W = s[0], rows = s[1];
  std::vector<std::uint16_t> w(W);
  std::mt19937 rng(static_cast<u32>(W + rows));
  std::uniform_real_distribution<float> u(-0.6f, 1.4f);
  for (auto& v : w) v = bf16(u(rng));
  // Rows of very different sizes: the second stream of each row is larger.
  std::vector<float> in = uniform(rows * W, -1, 1, 18);
  // Enlarges the second quarter of each row by 8 + i. In row 0 the root mean square of the whole
  // row is then about sqrt((3 + 64) / 4), or 4.1 times that of a quiet quarter, so norms taken per
  // quarter would be far off.
  for (u64 i = 0; i < rows; ++i) {
    for (u64 j = W / 4; j < W / 2; ++j) in[i * W + j] *= static_cast<float>(8 + i);
  }
  Launch l;
  l.bindings = {bytes_of(in), bytes_of(w), bytes_of(uniform(rows * W, -9, 9, 19)),
                bytes_of(std::vector<u32>{u32(W)}), bytes_of(std::vector<float>{1e-6f})};
  l.outputs = {false, false, true, false, false};
  // One group of 1024 threads per row, whatever W is. The reference recovers the row count by
  // dividing by the same 1024, so the two numbers must stay equal.
  l.threads[0] = rows * 1024;
  l.group_size[0] = 1024;
  return l;
}

void wide_reference(Launch& l) {
  const u64 W = values_of<u32>(l.bindings[3])[0], rows = l.threads[0] / 1024;
  const auto in = values_of<float>(l.bindings[0]);
  const auto w = values_of<std::uint16_t>(l.bindings[1]);
  std::vector<double> out(rows * W);
  for (u64 i = 0; i < rows; ++i) {
    double sq = 0;
    // The sum runs over all W values before any output is formed, since each value of the row
    // depends on the same scale.
    for (u64 j = 0; j < W; ++j) sq += double{in[i * W + j]} * in[i * W + j];
    const double scale = 1.0 / std::sqrt(sq / W + 1e-6);
    for (u64 j = 0; j < W; ++j) out[i * W + j] = in[i * W + j] * scale * widen(w[j]);
  }
  put(l.bindings[2], out);
}

// hc_add_all shape {H, hc, rows}.
Launch add_all_launch(const Shape& s) {
  const u64 H = s[0], hc = s[1], rows = s[2];
  Launch l;
  l.bindings = {bytes_of(uniform(rows * hc * H, -3, 3, 20)), bytes_of(uniform(rows * H, -1, 1, 21)),
                bytes_of(std::vector<u32>{u32(H), u32(hc)})};
  // The add happens in place, so binding 0 is both the input and the only output.
  l.outputs = {true, false, false};
  l.threads[0] = H;
  l.threads[1] = rows;
  l.group_size[0] = 256;
  return l;
}

void add_all_reference(Launch& l) {
  const auto k = values_of<u32>(l.bindings[2]);
  const u64 H = k[0], hc = k[1], rows = l.threads[1];
  const auto streams = values_of<float>(l.bindings[0]), x = values_of<float>(l.bindings[1]);
  std::vector<double> out(rows * hc * H);
  for (u64 i = 0; i < rows; ++i) {
    for (u64 s = 0; s < hc; ++s) {
      // The same x row goes into every stream with no weight, unlike the inject of hc_norm.
      for (u64 h = 0; h < H; ++h) out[(i * hc + s) * H + h] = double{streams[(i * hc + s) * H + h]} + x[i * H + h];
    }
  }
  put(l.bindings[0], out);
}

TEST(HyperConnectionKernels, MatchTheirReferencesAtEveryPartCount) {
  // Each entry lists a name, the kernel, its shapes, the launch and reference functions and the
  // allowed error. A shape's fields mean what that entry's launch function reads from them, so
  // their order differs between entries.
  const KernelCase cases[] = {
      // Gated and not; parts split channels below 32 rows, rows from there
      // (in blocks of 64).
      {"hc_up_mix", kelvo_k_hc_up_mix, {{64, 1, 260, 1}, {512, 5, 260, 0}, {128, 33, 256, 1}, {64, 150, 260, 0}},
       up_mix_launch,
       up_mix_reference, 8e-2},  // the activation in the 8-bit row form
      {"hc_act", kelvo_k_hc_act, {{256, 260, 3}, {128, 132, 9}, {64, 64, 2}}, act_launch, act_reference, 1e-5},
      {"hc_mix", kelvo_k_hc_mix, {{512, 4, 5}, {64, 3, 11}}, mix_launch, mix_reference, 1e-5},
      {"hc_norm", kelvo_k_hc_norm, {{512, 4, 3, 0}, {512, 4, 6, 1}, {64, 2, 17, 1}}, norm_launch, norm_reference,
       2e-5},
      // Widths of whole threadgroups and not, off the vector lanes too.
      {"rms_wide", kelvo_k_rms_wide, {{2048, 1}, {1000, 3}, {4100, 9}, {12, 2}}, wide_launch, wide_reference, 3e-5},
      {"hc_add_all", kelvo_k_hc_add_all, {{512, 4, 1}, {300, 3, 7}, {20, 1, 2}}, add_all_launch, add_all_reference,
       1e-6},
  };
  for (const KernelCase& c : cases) testing::check_kernel(c);
}

// hc_up_mix takes rows up to 4 at a time and a part's last rows of a chunk
// together (1 to 4 of them): a row's mix must be the same bits alone as among
// others, whichever way the rows are split (runs of (channel, row) cells
// below 32 rows, rows from there).
TEST(HyperConnectionKernels, UpMixGivesARowTheSameBitsAloneAsAmongOthers) {
  // One count on each side of 32, so both ways of splitting the work are covered.
  for (const u64 rows : {7u, 37u}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    const u64 H = 64, e = 260, W = kHc * H;
    Launch all = up_mix_launch({H, rows, e, 1});
    std::string error;
    ASSERT_TRUE(testing::run_kernel(kelvo_k_hc_up_mix, all, 8, &error)) << error;
    // Offsets and counts are in 32-bit values while bindings are bytes, hence the factor 4.
    const auto slice = [](const Bytes& b, u64 first, u64 count) {
      return Bytes(b.begin() + static_cast<std::ptrdiff_t>(4 * first),
                   b.begin() + static_cast<std::ptrdiff_t>(4 * (first + count)));
    };
    for (u64 i = 0; i < rows; ++i) {
      Launch one = up_mix_launch({H, 1, e, 1});
      // The one-row launch drew its own up matrix from a different seed, so the codes, scales and
      // biases are taken from the full run; otherwise the rows could not match.
      one.bindings[0] = all.bindings[0];
      one.bindings[1] = all.bindings[1];
      one.bindings[2] = all.bindings[2];
      one.bindings[3] = slice(all.bindings[3], i * e, e);
      one.bindings[4] = slice(all.bindings[4], i * W, W);
      ASSERT_TRUE(testing::run_kernel(kelvo_k_hc_up_mix, one, 3, &error)) << error;
      // Compares bytes, with no tolerance. The two runs also use different part counts, 8 and 3,
      // so the result may not depend on the split either.
      EXPECT_EQ(one.bindings[5], slice(all.bindings[5], i * H, H)) << "row " << i;
    }
  }
}

// hc_norm's row tables of its output are the bits x8_table writes from that
// output: each part writes its (row, stream) pairs' share of a row's tables.
// Shapes {H, hc, rows, inject}: one group of rows and a part of a second,
// streams of one q8 chunk and of several.
TEST(HyperConnectionKernels, NormTablesAreTheTablesOfItsOutput) {
  for (const Shape& shape : std::vector<Shape>{{128, 4, 3, 1}, {256, 2, 9, 0}, {512, 4, 13, 1}}) {
    SCOPED_TRACE(std::to_string(shape[0]) + " values, " + std::to_string(shape[2]) + " rows");
    const u64 H = shape[0], hc = shape[1], rows = shape[2], W = hc * H, groups = (rows + 7) / 8;
    Launch norm = norm_launch(shape);
    // The same block as the launch built, with the last word set to 1 to ask for tables.
    norm.bindings[3] = bytes_of(std::vector<u32>{u32(H), u32(hc), f32_bits(1e-6f), 0, u32(shape[3]), 1});
    norm.bindings.resize(9);
    // Tables are stored for whole groups of 8 rows, so 9 rows take two groups: with W = 512 that
    // is 2 x 16 x 512 = 16384 bytes of tables and 2 x 8 x 8 x 4 = 512 bytes of sums. The 0x5a fill
    // keeps an unwritten entry from passing as a zero.
    norm.bindings[7].assign(groups * 16 * W, 0x5a);
    norm.bindings[8].assign(groups * 8 * (W / 64) * 4, 0x5a);
    std::string error;
    ASSERT_TRUE(testing::run_kernel(kelvo_k_hc_norm, norm, 8, &error)) << error;
    expect_tables_of(norm.bindings[2], W, rows, norm.bindings[7], norm.bindings[8]);
  }
}

// The same of hc_up_mix's output, whose parts take runs of (q8 chunk, row)
// cells below 32 rows (a chunk's last rows, whole chunks, a chunk's first
// rows) and whole rows from there; the output itself keeps its bits. Shapes
// {H, rows, e, clear-x}: one chunk per row, chunks over parts (3 of them:
// uneven), chunks fewer than the parts, rows over parts.
TEST(HyperConnectionKernels, UpMixTablesAreTheTablesOfItsOutput) {
  for (const Shape& shape :
       std::vector<Shape>{{128, 3, 260, 0}, {1024, 13, 256, 1}, {256, 9, 256, 1}, {256, 37, 260, 0}}) {
    const u64 H = shape[0], rows = shape[1], groups = (rows + 7) / 8;
    // The baseline runs without tables and in a single part. The check inside is an EXPECT because
    // a gtest ASSERT returns void and cannot stand in a lambda that returns a Launch.
    const Launch plain = [&] {
      Launch l = up_mix_launch(shape);
      std::string error;
      EXPECT_TRUE(testing::run_kernel(kelvo_k_hc_up_mix, l, 1, &error)) << error;
      return l;
    }();
    // For 1024 values and 13 rows there are 8 x 13 = 104 chunk cells, which neither 3 nor 15 parts
    // divide evenly; for 128 values and 3 rows there are just 3 cells, fewer than 8 parts.
    for (const u32 parts : {3u, 8u, 15u}) {
      SCOPED_TRACE(std::to_string(H) + " values, " + std::to_string(rows) + " rows, " + std::to_string(parts) +
                   " parts");
      Launch mix = up_mix_launch(shape);
      mix.bindings[7] = bytes_of(std::vector<u32>{u32(H), u32(rows), u32(shape[2]), f32_bits(0.25f), u32(shape[3]), 1});
      mix.bindings.resize(11);
      mix.bindings[9].assign(groups * 16 * H, 0x5a);
      mix.bindings[10].assign(groups * 8 * (H / 64) * 4, 0x5a);
      std::string error;
      ASSERT_TRUE(testing::run_kernel(kelvo_k_hc_up_mix, mix, parts, &error)) << error;
      // Asking for tables and changing the part count must both leave the mix bit for bit as in
      // the baseline.
      EXPECT_EQ(mix.bindings[5], plain.bindings[5]) << "the output with its tables";
      expect_tables_of(mix.bindings[5], H, rows, mix.bindings[9], mix.bindings[10]);
    }
  }
}

// Each case starts from a launch that is valid as built and changes only what the refusal is
// about. The expected text also fixes which check reports first when a change breaks more than one
// condition.
TEST(HyperConnectionKernels, RefuseBlocksTheyCannotCompute) {
  struct Case {
    const char* what;
    kelvo_kernel_fn kernel;
    std::function<Launch()> make;
    std::string message;
  } cases[] = {
      {"a fast mix of another width", kelvo_k_hc_up_mix,
       [] {
         Launch l = up_mix_launch({64, 2, 260, 0});
         l.bindings[7] = bytes_of(std::vector<u32>{64, 2, 264, f32_bits(0.25f), 0, 0});
         return l;
       },
       "hc_up_mix: e = 264 is not 256 or 260"},
      {"a hidden size off 16", kelvo_k_hc_up_mix,
       [] {
         Launch l = up_mix_launch({64, 2, 260, 0});
         l.bindings[7] = bytes_of(std::vector<u32>{40, 2, 260, f32_bits(0.25f), 0, 0});
         return l;
       },
       "hc_up_mix: hidden size 40 is off 16"},
      {"row tables of a hidden size off their chunk", kelvo_k_hc_up_mix,
       [] {
         Launch l = up_mix_launch({64, 2, 260, 0});
         // 64 passes the multiple-of-16 rule and fails only the stricter multiple-of-128 rule that
         // applies with the table flag.
         l.bindings[7] = bytes_of(std::vector<u32>{64, 2, 260, f32_bits(0.25f), 0, 1});
         return l;
       },
       "hc_up_mix: row tables of 64 values (off 128)"},
      {"gates that disagree with 1/hc", kelvo_k_hc_act,
       [] {
         Launch l = act_launch({256, 260, 2});
         // 260 - 256 means four streams, while 0.5 means two.
         l.bindings[3] = bytes_of(std::vector<u32>{256, 260, f32_bits(0.5f)});
         return l;
       },
       "hc_act: e - r streams disagree with 1/hc"},
      {"an inject with a row list", kelvo_k_hc_norm,
       [] {
         Launch l = norm_launch({64, 2, 2, 1});
         l.bindings[3] = bytes_of(std::vector<u32>{64, 2, f32_bits(1e-6f), 1, 1, 0});
         l.bindings[4] = bytes_of(std::vector<u32>{1, 1});
         return l;
       },
       "hc_norm: an inject with a row list"},
      {"a listed row past the streams", kelvo_k_hc_norm,
       [] {
         Launch l = norm_launch({64, 2, 2, 0});
         l.bindings[3] = bytes_of(std::vector<u32>{64, 2, f32_bits(1e-6f), 1, 0, 0});
         // Listing row 2 makes the kernel need three rows of streams: 3 x 2 x 64 x 4 = 1536 bytes,
         // where the two rows present hold 1024.
         l.bindings[4] = bytes_of(std::vector<u32>{0, 2});
         return l;
       },
       "hc_norm: buffer 0 holds 1024 bytes, needs 1536"},
      {"row tables of streams off 128 values", kelvo_k_hc_norm,
       [] {
         Launch l = norm_launch({64, 4, 2, 0});
         // The whole row, 4 x 64 = 256 values, is a multiple of 128 but a single stream is not.
         // The table buffers added below have the right size for one group, so the stream width is
         // the reason left to refuse.
         l.bindings[3] = bytes_of(std::vector<u32>{64, 4, f32_bits(1e-6f), 0, 0, 1});
         l.bindings.resize(9);
         l.bindings[7].resize(16 * 256);
         l.bindings[8].resize(8 * 4 * 4);
         return l;
       },
       "hc_norm: row tables of streams of 64 values (off 128)"},
      {"a width beyond the rows", kelvo_k_rms_wide,
       [] {
         Launch l = wide_launch({64, 2});
         l.bindings[3] = bytes_of(std::vector<u32>{128});
         return l;
       },
       "rms_wide: buffer 0 holds 512 bytes, needs 1024"},
      {"more wide rows than the output holds", kelvo_k_rms_wide,
       [] {
         Launch l = wide_launch({64, 2});
         l.bindings[2].resize(64 * 4);
         return l;
       },
       "rms_wide: buffer 2 holds 256 bytes, needs 512"},
      {"a stream add past the streams", kelvo_k_hc_add_all,
       [] {
         Launch l = add_all_launch({64, 2, 3});
         // Doubling hc doubles the bytes needed for three rows, from 1536 to 3072.
         l.bindings[2] = bytes_of(std::vector<u32>{64, 4});
         return l;
       },
       "hc_add_all: buffer 0 holds 1536 bytes, needs 3072"},
      {"stream sizes beyond 64 bits", kelvo_k_hc_add_all,
       [] {
         Launch l = add_all_launch({64, 2, 3});
         // 2^31 x 2^31 x 3 rows x 4 bytes is 3 x 2^64, which wraps to exactly 0 in 64 bits; a
         // plain size comparison would accept it, so the overflow has to be caught in the
         // multiplication.
         l.bindings[2] = bytes_of(std::vector<u32>{0x80000000u, 0x80000000u});
         return l;
       },
       "hc_add_all: sizes overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Launch l = c.make();
    std::string error;
    EXPECT_FALSE(testing::run_kernel(c.kernel, l, 1, &error));
    // The full text is compared, so a launch refused for some other reason still fails the test.
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace kelvo::kernels
