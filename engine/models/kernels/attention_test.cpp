// attention_test.cpp: the split attention kernel against a float64
// reference at any part count, with two key-value heads: a part may take
// every key-value head of a row (or of a row's split) at once, one
// key-value head's group or a single query head, and all must give the same
// bits. With one split the kernel writes the gated outputs, with more the
// partials.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/models/kernels/kernel_harness.h"
#include "engine/models/kernels/row_tables_testing.h"

extern "C" int kelvo_k_attention_gqa_hd128_g2(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::bytes_of;
using testing::Launch;
using testing::values_of;
using u32 = std::uint32_t;

constexpr u32 kHeads = 4, kKvh = 2, kHd = 128, kCtx = 40, kSlots = 2, kPartialRows = 512;
constexpr u32 kW = kHeads * kHd, kKV = kKvh * kHd;
constexpr float kScale = 0.088f;

std::vector<std::uint16_t> halves(std::size_t n, unsigned seed) {
  std::vector<std::uint16_t> h(n);
  const std::vector<float> f = testing::uniform(n, -2.0f, 2.0f, seed);
  for (std::size_t i = 0; i < n; ++i) {
    const _Float16 x = static_cast<_Float16>(f[i]);
    std::memcpy(&h[i], &x, 2);
  }
  return h;
}

double widen(std::uint16_t h) {
  _Float16 x;
  std::memcpy(&x, &h, 2);
  return static_cast<double>(x);
}

// Row r reads slot r % 2 up to its position.
std::int32_t position_of(u32 r) { return static_cast<std::int32_t>(std::min<u32>(kCtx - 1, 9 + 11 * r)); }

// Shape {rows, splits}.
Launch make(const testing::Shape& s) {
  const u32 rows = static_cast<u32>(s[0]), splits = static_cast<u32>(s[1]);
  std::vector<u32> slots(rows);
  std::vector<std::int32_t> positions(rows);
  for (u32 r = 0; r < rows; ++r) slots[r] = r % kSlots, positions[r] = position_of(r);
  u32 block[14] = {kHeads, kKvh, kHd, 0, 0, 0, 0, kCtx, 0, 0, 0, 0, 0, 0};
  std::memcpy(block + 6, &kScale, 4);
  Launch l;
  l.bindings.resize(14);
  l.bindings[0] = bytes_of(testing::uniform(rows * kW, -2.0f, 2.0f, 1));
  l.bindings[1] = bytes_of(testing::uniform(rows * kW, -2.0f, 2.0f, 2));
  l.bindings[2] = bytes_of(halves(kSlots * kCtx * kKV, 3));
  l.bindings[3] = bytes_of(halves(kSlots * kCtx * kKV, 4));
  l.bindings[4] = bytes_of(slots);
  l.bindings[5] = bytes_of(positions);
  l.bindings[6] = std::vector<std::uint8_t>(rows * kW * 4, 0);
  l.bindings[7] = bytes_of(std::vector<u32>(block, block + 14));
  l.bindings[11] = bytes_of(std::vector<u32>{splits});
  l.bindings[12] = std::vector<std::uint8_t>(kHeads * kPartialRows * 2 * 4, 0);
  l.bindings[13] = std::vector<std::uint8_t>(kHeads * kPartialRows * kHd * 4, 0);
  l.outputs.assign(14, false);
  l.outputs[6] = splits == 1;
  l.outputs[12] = l.outputs[13] = splits >= 2;
  l.threads[0] = kKvh * 128, l.threads[1] = rows, l.threads[2] = splits;
  l.group_size[0] = 128;
  return l;
}

// Per query head, row and split: the largest score, the sum of exp(s - m)
// and the weighted values over the split's share of the row's positions;
// with one split, the values over the sum, gated.
void reference(Launch& l) {
  const auto q = values_of<float>(l.bindings[0]), gate = values_of<float>(l.bindings[1]);
  auto out = values_of<float>(l.bindings[6]);
  const auto kc = values_of<std::uint16_t>(l.bindings[2]), vc = values_of<std::uint16_t>(l.bindings[3]);
  const auto slots = values_of<u32>(l.bindings[4]);
  const auto positions = values_of<std::int32_t>(l.bindings[5]);
  const u32 rows = static_cast<u32>(slots.size()), splits = values_of<u32>(l.bindings[11])[0];
  auto partials = values_of<float>(l.bindings[12]), sums = values_of<float>(l.bindings[13]);
  for (u32 r = 0; r < rows; ++r) {
    const u32 n = static_cast<u32>(positions[r]) + 1, share = (n + splits - 1) / splits;
    for (u32 sp = 0; sp < splits; ++sp) {
      const u32 p0 = std::min(n, sp * share), p1 = std::min(n, (sp + 1) * share);
      for (u32 h = 0; h < kHeads; ++h) {
        const u32 kv = h / (kHeads / kKvh);
        std::vector<double> s(p1 - p0);
        double m = -INFINITY;
        for (u32 p = p0; p < p1; ++p) {
          const std::size_t at = (static_cast<std::size_t>(slots[r]) * kCtx + p) * kKV + kv * kHd;
          double dot = 0;
          for (u32 j = 0; j < kHd; ++j) dot += static_cast<double>(q[r * kW + h * kHd + j]) * widen(kc[at + j]);
          s[p - p0] = dot * kScale;
          m = std::max(m, s[p - p0]);
        }
        double sum = 0;
        std::vector<double> acc(kHd, 0.0);
        for (u32 p = p0; p < p1; ++p) {
          const double e = std::exp(s[p - p0] - m);
          sum += e;
          const std::size_t at = (static_cast<std::size_t>(slots[r]) * kCtx + p) * kKV + kv * kHd;
          for (u32 j = 0; j < kHd; ++j) acc[j] += e * widen(vc[at + j]);
        }
        if (splits == 1) {
          for (u32 j = 0; j < kHd; ++j) {
            const std::size_t o = r * kW + h * kHd + j;
            out[o] = static_cast<float>(acc[j] / sum / (1 + std::exp(-static_cast<double>(gate[o]))));
          }
          continue;
        }
        const std::size_t at = static_cast<std::size_t>(h) * kPartialRows + r * splits + sp;
        partials[2 * at] = static_cast<float>(m), partials[2 * at + 1] = static_cast<float>(sum);
        for (u32 j = 0; j < kHd; ++j) sums[at * kHd + j] = static_cast<float>(acc[j]);
      }
    }
  }
  l.bindings[6] = bytes_of(out);
  l.bindings[12] = bytes_of(partials);
  l.bindings[13] = bytes_of(sums);
}

TEST(AttentionKernel, TwoKeyValueHeadsAtAnyPartCount) {
  // {rows, splits}: at 1, 3 and 8 parts, one row of 1, 2 or 4 splits takes
  // each of the three unit shapes somewhere; 3 rows of 3 splits and 9 rows
  // of one take whole rows.
  testing::check_kernel({"attention_gqa_hd128_g2",
                         kelvo_k_attention_gqa_hd128_g2,
                         {{1, 1}, {1, 2}, {1, 4}, {3, 3}, {9, 1}},
                         make,
                         reference,
                         2e-4});
}

// With row tables (the input form of the output projection) a part still
// takes units of a row's heads and writes their share of the row's tables:
// at every part count the tables are the bits x8_table writes from the
// outputs, and the outputs are those of the kernel without tables. Rows 1,
// 3 and 9 take single query heads, one key-value head's group and every
// head at once at some part count.
TEST(AttentionKernel, RowTablesAreTheTablesOfItsOutputAtAnyPartCount) {
  for (const u32 rows : {1u, 3u, 9u}) {
    const u32 groups = (rows + 7) / 8;
    Launch plain = make({rows, 1});
    std::string error;
    ASSERT_TRUE(testing::run_kernel(kelvo_k_attention_gqa_hd128_g2, plain, 1, &error)) << error;
    for (const std::uint32_t parts : {1u, 3u, 8u, 15u}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(parts) + " parts");
      Launch l = make({rows, 1});
      auto block = values_of<u32>(l.bindings[7]);
      block[9] = 1;
      l.bindings[7] = bytes_of(block);
      l.bindings[8].assign(groups * 16 * kW, 0x5a);
      l.bindings[9].assign(groups * 8 * (kW / 64) * 4, 0x5a);
      ASSERT_TRUE(testing::run_kernel(kelvo_k_attention_gqa_hd128_g2, l, parts, &error)) << error;
      EXPECT_EQ(l.bindings[6], plain.bindings[6]);
      testing::expect_tables_of(l.bindings[6], kW, rows, l.bindings[8], l.bindings[9]);
    }
  }
}

}  // namespace
}  // namespace kelvo::kernels
