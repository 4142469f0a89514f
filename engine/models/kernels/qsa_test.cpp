// qsa_test.cpp: the sparse-attention indexer and the selected-key attention
// against float64 references at several part counts (kernel_harness.h); a
// pass's selection against the same rows one at a time; the selected-key
// attention with every block chosen against the dense kernel; malformed
// selections.
#include "engine/models/kernels/qsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/models/kernels/kernel_harness.h"

// Checks the indexer and attention kernels by building a Launch of seeded random bindings, running
// it, and comparing the marked output with a reference worked out in double. Each reference starts
// from the launch's own bindings and overwrites just what the kernel should write, so for the
// indexer kernels the 0xcd fill left elsewhere is part of the expected result. Indexer chains
// prep, blocks and select over lasting key buffers to compare one pass with single rows. The last
// tests compare sparse attention with the dense kernel and require exact error texts for bad
// input.
extern "C" int kelvo_k_qsa_prep(const kelvo_kernel_call* call);
extern "C" int kelvo_k_qsa_blocks(const kelvo_kernel_call* call);
extern "C" int kelvo_k_qsa_select(const kelvo_kernel_call* call);
extern "C" int kelvo_k_qsa_attention_hd128(const kelvo_kernel_call* call);
extern "C" int kelvo_k_qsa_attention_hd256(const kelvo_kernel_call* call);
extern "C" int kelvo_k_attention_hd128(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::bytes_of;
using testing::KernelCase;
using testing::Launch;
using testing::Shape;
using testing::values_of;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Bytes = std::vector<std::uint8_t>;

// The head width of the indexer tests. It is also the group size along x for prep and blocks, so a
// launch of rows x kId threads gives one group per row.
constexpr u64 kId = 128;
constexpr float kTheta = 10000.0f, kEps = 1e-6f;

u16 bf16(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  // Adding half of the dropped 16 bits rounds to nearest, ties upward in magnitude: 0x3f800000
  // (1.0) gives 0x3f80, and 0x3f808000 gives 0x3f81.
  return static_cast<u16>((b + 0x8000u) >> 16);
}
double from_bf16(u16 h) {
  // Exact: the 16 bits return to the top half of a float whose low bits are zero.
  const u32 b = u32{h} << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
u16 half(double v) {
  // One rounding straight to half. A float passed in widens to double exactly, so the result
  // equals a direct float to half conversion, which the zero tolerance on the prep keys relies on.
  const _Float16 h = static_cast<_Float16>(v);
  u16 b;
  std::memcpy(&b, &h, 2);
  return b;
}
double from_half(u16 b) {
  _Float16 h;
  std::memcpy(&h, &b, 2);
  return static_cast<double>(h);
}

std::vector<float> draw(u64 n, u32 seed, float lo = -1.0f, float hi = 1.0f) {
  // The generator is built anew from the seed on each call, so launches made twice with the same
  // arguments hold the same inputs.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}
std::vector<u16> draw_bf16(u64 n, u32 seed) {
  std::vector<u16> v;
  // Norm weights between 0.5 and 1.5 stay clear of zero, so no column of a result is hidden by its
  // weight.
  for (float x : draw(n, seed, 0.5f, 1.5f)) v.push_back(bf16(x));
  return v;
}
std::vector<u16> draw_half(u64 n, u32 seed, float scale = 1.0f) {
  std::vector<u16> v;
  for (float x : draw(n, seed)) v.push_back(half(x * scale));
  return v;
}

// The 40-byte block of the indexer kernels.
Bytes qsa_block(u32 ih, u32 rot, u32 T, u32 ir, std::int32_t nsel, u32 first) {
  // Words 3 and 4 are placeholders until the float bits of theta and eps are copied in. Word 8 is
  // derived as T / ir because read_block refuses any other value.
  u32 k[10] = {ih, static_cast<u32>(kId), rot, 0, 0, T, ir, static_cast<u32>(nsel), T / ir, first};
  std::memcpy(k + 3, &kTheta, 4);
  std::memcpy(k + 4, &kEps, 4);
  return bytes_of(std::vector<u32>(k, k + 10));
}

// Reference forms, in double.
void rms_ref(const double* x, const u16* w, u64 n, double* y) {
  double ss = 0;
  for (u64 i = 0; i < n; ++i) ss += x[i] * x[i];
  // eps is added to the mean square, inside the root. A vector of 2s has mean square 4, so with
  // weights of 1 each value comes out just under 1.
  const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + kEps);
  for (u64 i = 0; i < n; ++i) y[i] = x[i] * inv * from_bf16(w[i]);
}
void rope_ref(double* y, u64 rot, double pos) {
  for (u64 i = 0; i < rot / 2; ++i) {
    // With rot = 64, pair 0 turns by the full position and pair 16 by position x 10000^(-1/2), a
    // hundredth of it.
    const double a = pos * std::pow(static_cast<double>(kTheta), -2.0 * static_cast<double>(i) / static_cast<double>(rot));
    // Both old values are saved first, since each new value needs both.
    const double x1 = y[i], x2 = y[i + rot / 2];
    y[i] = x1 * std::cos(a) - x2 * std::sin(a);
    y[i + rot / 2] = x2 * std::cos(a) + x1 * std::sin(a);
  }
}

// --- qsa_prep ------------------------------------------------------------------

constexpr u32 kSlots = 2;

// Shape {ih, rot, rows}; 2 slots of 16 positions, row r in slot r % 2 at
// position 3 (r / 2) + 1. `keys`: compare the indexer keys, else the queries.
Launch prep_launch(const Shape& s, bool keys) {
  const u32 ih = static_cast<u32>(s[0]), rot = static_cast<u32>(s[1]), rows = static_cast<u32>(s[2]), T = 16;
  std::vector<u32> slots;
  std::vector<std::int32_t> positions;
  // Rows 0 and 1 share position 1 in different slots, rows 2 and 3 position 4. No two rows write
  // the same key, and nine rows reach position 13, inside the 16.
  for (u32 r = 0; r < rows; ++r) slots.push_back(r % 2), positions.push_back(static_cast<std::int32_t>(3 * (r / 2) + 1));
  Launch l;
  l.bindings = {bytes_of(draw(rows * (ih + 1) * kId, rows * 7 + ih, -2.0f, 2.0f)), bytes_of(draw_bf16(kId, 3)),
                Bytes(rows * ih * kId * 4, 0xcd), Bytes(kSlots * T * kId * 2, 0xcd), bytes_of(slots),
                bytes_of(positions), qsa_block(ih, rot, T, 4, 4, 0)};
  // One output is marked per launch because the two need different tolerances: the queries pass
  // through norm and rotation, the keys through a conversion alone.
  l.outputs = {false, false, !keys, keys, false, false, false};
  l.threads[0] = (ih + 1) * kId, l.group_size[0] = kId;
  l.threads[1] = rows;
  return l;
}

void prep_reference(Launch& l) {
  const std::vector<u32> k = values_of<u32>(l.bindings[6]);
  const u64 ih = k[0], rot = k[2], T = k[5], rows = l.threads[1];
  const std::vector<float> in = values_of<float>(l.bindings[0]);
  const std::vector<u16> qn = values_of<u16>(l.bindings[1]);
  const std::vector<u32> slots = values_of<u32>(l.bindings[4]);
  const std::vector<std::int32_t> pos = values_of<std::int32_t>(l.bindings[5]);
  // Both outputs start from their fill, so a key written to a slot and position no row names shows
  // up as a difference.
  std::vector<float> queries = values_of<float>(l.bindings[2]);
  std::vector<u16> keys = values_of<u16>(l.bindings[3]);
  std::vector<double> x(kId), y(kId);
  for (u64 r = 0; r < rows; ++r) {
    const float* row = in.data() + r * (ih + 1) * kId;
    for (u64 h = 0; h < ih; ++h) {
      for (u64 j = 0; j < kId; ++j) x[j] = row[h * kId + j];
      rms_ref(x.data(), qn.data(), kId, y.data());
      rope_ref(y.data(), rot, pos[r]);
      for (u64 j = 0; j < kId; ++j) queries[(r * ih + h) * kId + j] = static_cast<float>(y[j]);
    }
    for (u64 j = 0; j < kId; ++j) keys[(slots[r] * T + static_cast<u64>(pos[r])) * kId + j] = half(row[ih * kId + j]);
  }
  l.bindings[2] = bytes_of(queries);
  l.bindings[3] = bytes_of(keys);
}

TEST(QsaKernels, PrepNormsAndRotatesTheQueriesAndStoresTheKeyAtItsSlotAndPosition) {
  // Half, all and a quarter of the 128 values are rotated in turn; the values past rot must come
  // out normed but not turned.
  const std::vector<Shape> shapes = {{1, 64, 1}, {4, 128, 9}, {8, 32, 6}};
  testing::check_kernel({"qsa_prep queries", kelvo_k_qsa_prep, shapes, [](const Shape& s) { return prep_launch(s, false); },
                         prep_reference, 2e-5});
  testing::check_kernel({"qsa_prep keys", kelvo_k_qsa_prep, shapes, [](const Shape& s) { return prep_launch(s, true); },
                         prep_reference, 0});
}

// --- qsa_blocks ----------------------------------------------------------------

// Shape {ir, rows}; 2 slots of 16 positions of random keys, row r in slot
// r % 2 at position (3 r + 2) % 16: some rows complete a block, some do not.
Launch blocks_launch(const Shape& s) {
  const u32 ir = static_cast<u32>(s[0]), rows = static_cast<u32>(s[1]), T = 16, nblk = T / ir;
  std::vector<u32> slots;
  std::vector<std::int32_t> positions;
  // With ir = 4, eleven rows complete a block just twice: row 3 at position 11 (block 2) and row 7
  // at position 7 (block 1), both in slot 1.
  for (u32 r = 0; r < rows; ++r) slots.push_back(r % 2), positions.push_back(static_cast<std::int32_t>((3 * r + 2) % T));
  Launch l;
  // The keys of every position are random from the start, so a block's mean also covers positions
  // that no row of this launch names.
  l.bindings = {bytes_of(draw_half(kSlots * T * kId, ir * 5 + rows)), Bytes(kSlots * nblk * kId * 2, 0xcd),
                bytes_of(draw_bf16(kId, 11)), bytes_of(slots), bytes_of(positions), qsa_block(2, 64, T, ir, 4, 0)};
  l.outputs = {false, true, false, false, false, false};
  l.threads[0] = rows * kId, l.group_size[0] = kId;
  return l;
}

void blocks_reference(Launch& l) {
  const std::vector<u32> k = values_of<u32>(l.bindings[5]);
  const u64 rot = k[2], T = k[5], ir = k[6], nblk = k[8], rows = l.threads[0] / kId;
  const std::vector<u16> keys = values_of<u16>(l.bindings[0]), kn = values_of<u16>(l.bindings[2]);
  const std::vector<u32> slots = values_of<u32>(l.bindings[3]);
  const std::vector<std::int32_t> pos = values_of<std::int32_t>(l.bindings[4]);
  std::vector<u16> out = values_of<u16>(l.bindings[1]);
  std::vector<double> mean(kId), y(kId);
  for (u64 r = 0; r < rows; ++r) {
    const u64 p = static_cast<u64>(pos[r]);
    if ((p + 1) % ir != 0) continue;
    const u64 b = (p + 1) / ir - 1;
    std::fill(mean.begin(), mean.end(), 0.0);
    for (u64 i = 0; i < ir; ++i) {
      // Each key is divided by ir as it is added, where the kernel divides the finished sum. The
      // two agree up to rounding, which the tolerance covers.
      for (u64 j = 0; j < kId; ++j) mean[j] += from_half(keys[(slots[r] * T + b * ir + i) * kId + j]) / static_cast<double>(ir);
    }
    rms_ref(mean.data(), kn.data(), kId, y.data());
    // The mean takes the position of the block's first key, not that of the row which completed
    // it.
    rope_ref(y.data(), rot, static_cast<double>(b * ir));
    for (u64 j = 0; j < kId; ++j) out[(slots[r] * nblk + b) * kId + j] = half(y[j]);
  }
  l.bindings[1] = bytes_of(out);
}

TEST(QsaKernels, BlocksCompressEveryBlockARowCompletesAndNoOther) {
  // Width 3 leaves position 15 outside the blocks. With {16, 6} the rows sit at 2, 5, 8, 11, 14
  // and 1, none at 15, so the entire output must keep its fill.
  KernelCase c{"qsa_blocks", kelvo_k_qsa_blocks, {{4, 11}, {2, 11}, {3, 11}, {16, 6}}, blocks_launch, blocks_reference,
               0.01};
  // The compared output holds two-byte halves, not floats.
  c.element_bytes = 2;
  testing::check_kernel(c);
}

// --- qsa_select ----------------------------------------------------------------

// Shape {ih, nsel, rows, first}: rows first .. first + rows - 1 of a pass in
// 2 slots of 64 positions, blocks of 4 (16 per slot). Block b's keys are
// scaled by 1 + b / 4, so that a row looking at blocks past its own
// position would pick them. `scores`: compare the scores, else the selection.
Launch select_launch(const Shape& s, bool scores) {
  const u32 ih = static_cast<u32>(s[0]), rows = static_cast<u32>(s[2]), first = static_cast<u32>(s[3]);
  const std::int32_t nsel = static_cast<std::int32_t>(s[1]);
  const u32 T = 64, ir = 4, nblk = 16, all = first + rows;
  std::vector<u16> block_keys = draw_half(kSlots * nblk * kId, ih * 13 + rows);
  for (u64 i = 0; i < block_keys.size(); ++i) {
    // i / kId counts keys over both slots and % nblk brings that back to the block: value 2176 is
    // key 17, block 1 of slot 1, scaled by 1.25.
    block_keys[i] = half(from_half(block_keys[i]) * (1.0 + static_cast<double>(i / kId % nblk) / 4));
  }
  std::vector<u32> slots;
  std::vector<std::int32_t> positions;
  // Row 0 sits at position 3 with one complete block, row 8 at 59 with fifteen. Row 9 wraps to 2
  // with none, so the shape that starts at row 3 also covers the empty entry.
  for (u32 r = 0; r < all; ++r) slots.push_back(r % 2), positions.push_back(static_cast<std::int32_t>((7 * r + 3) % T));
  Launch l;
  // Queries, slots, positions and the selection span the whole pass, the scores just the chunk.
  // This mirrors how the kernel indexes them: by r, and by r - first.
  l.bindings = {bytes_of(draw(all * ih * kId, rows + first)), bytes_of(block_keys), Bytes(rows * nblk * 4, 0xcd),
                Bytes(all * (static_cast<u32>(nsel) + 2) * 4, 0xcd), bytes_of(slots), bytes_of(positions),
                qsa_block(ih, 64, T, ir, nsel, first)};
  l.outputs = {false, false, scores, !scores, false, false, false};
  l.threads[0] = rows * 1024, l.group_size[0] = 1024;
  return l;
}

void select_reference(Launch& l) {
  const std::vector<u32> k = values_of<u32>(l.bindings[6]);
  const u64 ih = k[0], ir = k[6], nsel = k[7], nblk = k[8], first = k[9], rows = l.threads[0] / 1024;
  const std::vector<float> q = values_of<float>(l.bindings[0]);
  const std::vector<u16> bk = values_of<u16>(l.bindings[1]);
  const std::vector<u32> slots = values_of<u32>(l.bindings[4]);
  const std::vector<std::int32_t> pos = values_of<std::int32_t>(l.bindings[5]);
  std::vector<float> scores = values_of<float>(l.bindings[2]);
  std::vector<u32> sel = values_of<u32>(l.bindings[3]);
  for (u64 i = 0; i < rows; ++i) {
    const u64 r = first + i, nb = (static_cast<u64>(pos[r]) + 1) / ir;
    std::vector<double> s(nb);
    for (u64 b = 0; b < nb; ++b) {
      for (u64 h = 0; h < ih; ++h) {
        double dot = 0;
        for (u64 j = 0; j < kId; ++j) dot += q[(r * ih + h) * kId + j] * from_half(bk[(slots[r] * nblk + b) * kId + j]);
        s[b] += std::max(0.0, dot);
      }
      // Scores are written for complete blocks alone; the rest of the row keeps its fill, as it
      // does in the kernel.
      scores[i * nblk + b] = static_cast<float>(s[b]);
    }
    std::vector<u32> order(nb);
    std::iota(order.begin(), order.end(), 0u);
    // A stable sort on the score alone leaves equal scores in index order, which is the kernel's
    // rule that the lower block wins.
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return s[a] > s[b]; });
    const u64 n = std::min(nb, nsel);
    // Guards the test data: if the last kept and first dropped scores nearly tie, float and double
    // could choose differently. Scores 2.000 and 1.999 differ by 0.001, less than the 0.003
    // required, and are reported. Writing the test negated makes a NaN fail as well.
    if (nb > n && !(s[order[n - 1]] - s[order[n]] > 1e-3 * (1 + s[order[n]]))) {
      ADD_FAILURE() << "row " << r << ": scores too close for a float comparison";
    }
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n));
    u32* e = sel.data() + r * (nsel + 2);
    // Unused places must be zero, not fill, because the selection is compared as a whole.
    std::fill(e, e + nsel + 2, 0u);
    e[0] = static_cast<u32>(n), e[1] = static_cast<u32>(nb * ir);
    std::copy(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), e + 2);
  }
  l.bindings[2] = bytes_of(scores);
  l.bindings[3] = bytes_of(sel);
}

TEST(QsaKernels, SelectKeepsTheBestCompleteBlocksWithinTheBudget) {
  // 16 of 16: every complete block; 4 and 3: the budget bites past 16 and 12
  // positions; a chunk from row 64 leaves the rows before it alone.
  const std::vector<Shape> shapes = {{1, 16, 5, 0}, {4, 4, 9, 0}, {8, 3, 7, 64}, {2, 1, 12, 3}};
  // Entries are integers and must match exactly; the scores are float sums of dot products and get
  // a tolerance below.
  testing::check_kernel({"qsa_select selection", kelvo_k_qsa_select, shapes,
                         [](const Shape& s) { return select_launch(s, false); }, select_reference, 0});
  testing::check_kernel({"qsa_select scores", kelvo_k_qsa_select, shapes,
                         [](const Shape& s) { return select_launch(s, true); }, select_reference, 2e-3});
}

// Runs a kernel once over the given buffers (in place), `parts` parts.
std::string call(kelvo_kernel_fn kernel, const std::vector<Bytes*>& bindings, const std::vector<u64>& threads,
                 u64 group, u32 parts = 3) {
  Launch l;
  // A null binding becomes an empty buffer and is skipped when results are copied back.
  for (Bytes* b : bindings) l.bindings.push_back(b ? *b : Bytes());
  for (std::size_t i = 0; i < threads.size(); ++i) l.threads[i] = threads[i];
  l.group_size[0] = group;
  std::string error;
  // On failure the error text is returned before anything is copied back, so the caller's buffers
  // keep their old contents. An empty string means success.
  if (!testing::run_kernel(kernel, l, parts, &error)) return error;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (bindings[i]) *bindings[i] = l.bindings[i];
  }
  return "";
}

// The indexer steps of one pass: prep, blocks, then select in chunks of
// `chunk` rows (scores room for one chunk).
struct Indexer {
  // T / ir = 16 blocks a slot. The buffer sizes below and the score rows in pass() spell out 64
  // and 16, so changing T or ir means changing them too.
  u32 ih = 2, T = 64, ir = 4, nsel = 3, slot = 1;
  Bytes q_norm = bytes_of(draw_bf16(kId, 5)), k_norm = bytes_of(draw_bf16(kId, 6));
  // These two live across calls of pass(), so a later pass can complete a block whose first keys
  // came from an earlier one.
  Bytes keys = Bytes(kSlots * 64 * kId * 2, 0), block_keys = Bytes(kSlots * 16 * kId * 2, 0);

  // The entries of rows at positions p0 .. p0 + rows - 1 of `slot`, their
  // indexer rows taken from `all` (one row per position).
  std::vector<u32> pass(const std::vector<float>& all, u32 p0, u32 rows, u32 chunk) {
    const u64 w = (ih + 1) * kId;
    Bytes in = bytes_of(std::vector<float>(all.begin() + p0 * w, all.begin() + (p0 + rows) * w));
    Bytes queries(rows * ih * kId * 4), scores(chunk * 16 * 4), selection(rows * (nsel + 2) * 4);
    std::vector<std::int32_t> at(rows);
    std::iota(at.begin(), at.end(), static_cast<std::int32_t>(p0));
    Bytes slots = bytes_of(std::vector<u32>(rows, slot)), positions = bytes_of(at);
    // Prep and blocks take their row count from the threads and do not use the first row, so 0
    // serves for both.
    Bytes block = qsa_block(ih, 64, T, ir, static_cast<std::int32_t>(nsel), 0);
    EXPECT_EQ(call(kelvo_k_qsa_prep, {&in, &q_norm, &queries, &keys, &slots, &positions, &block}, {(ih + 1) * kId, rows},
                   kId),
              "");
    // Must follow prep: a block completed in this pass averages keys that prep has just stored.
    EXPECT_EQ(call(kelvo_k_qsa_blocks, {&keys, &block_keys, &k_norm, &slots, &positions, &block}, {rows * kId}, kId), "");
    // With 40 rows and chunks of 16, the chunks hold 16, 16 and 8 rows. Each overwrites the same
    // scores but writes its entries at its own rows, so the selection is whole after the loop.
    for (u32 first = 0; first < rows; first += chunk) {
      block = qsa_block(ih, 64, T, ir, static_cast<std::int32_t>(nsel), first);
      EXPECT_EQ(call(kelvo_k_qsa_select, {&queries, &block_keys, &scores, &selection, &slots, &positions, &block},
                     {std::min(chunk, rows - first) * 1024}, 1024),
                "");
    }
    return values_of<u32>(selection);
  }
};

TEST(QsaKernels, APassSelectsForEachRowWhatThatRowAloneWouldSoNoRowSeesALaterRowsBlock) {
  const u32 rows = 40;
  const std::vector<float> all = draw(rows * 3 * kId, 77, -2.0f, 2.0f);
  Indexer whole, single;
  // All ten block keys of the 40 rows are written before any row selects. Position 5 may use block
  // 0 alone, though blocks 1 .. 9 are already in the buffer.
  const std::vector<u32> pass = whole.pass(all, 0, rows, 16);
  const u32 width = whole.nsel + 2;
  for (u32 p = 0; p < rows; ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    // Positions must go in increasing order, since `single` builds up its keys row by row. Here
    // later blocks are still zero, so an entry that looked ahead in the whole pass would differ.
    const std::vector<u32> one = single.pass(all, p, 1, 16);
    ASSERT_EQ(std::vector<u32>(pass.begin() + p * width, pass.begin() + (p + 1) * width), one);
    const u32 nb = (p + 1) / 4;
    EXPECT_EQ(one[0], std::min(nb, whole.nsel));
    EXPECT_EQ(one[1], nb * 4);
    for (u32 i = 0; i < one[0]; ++i) EXPECT_LT(one[2 + i], nb);
  }
  // Both ways must also leave identical key buffers, byte for byte, or later passes could drift
  // apart.
  EXPECT_TRUE(whole.keys == single.keys);
  EXPECT_TRUE(whole.block_keys == single.block_keys);
}

// --- qsa_attention -------------------------------------------------------------

struct Entry {
  // A well-formed entry lists increasing blocks that end at or before tail. The malformed cases
  // break this on purpose, so nothing here checks it.
  u32 slot, position;
  std::vector<u32> blocks;
  u32 tail;  // t
};

constexpr u32 kCtx = 64, kRatio = 4;

// Queries, gates, caches, slots, positions, out, block, selection, sizes.
Launch attention_launch(u32 hd, u32 heads, u32 kvh, const std::vector<Entry>& entries, u32 nsel) {
  const u32 rows = static_cast<u32>(entries.size()), W = heads * hd, KV = kvh * hd;
  std::vector<u32> slots, sel(rows * (nsel + 2), 0);
  std::vector<std::int32_t> positions;
  for (u32 r = 0; r < rows; ++r) {
    slots.push_back(entries[r].slot), positions.push_back(static_cast<std::int32_t>(entries[r].position));
    u32* e = sel.data() + r * (nsel + 2);
    // The count is the list's true length even when it exceeds the budget; the kernel must see it
    // to refuse it.
    e[0] = static_cast<u32>(entries[r].blocks.size()), e[1] = entries[r].tail;
    // A count above the budget (a malformed entry) keeps only what fits.
    std::copy_n(entries[r].blocks.begin(), std::min<std::size_t>(entries[r].blocks.size(), nsel), e + 2);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  u32 sizes[4] = {heads, kvh, kCtx, 0};
  std::memcpy(sizes + 3, &scale, 4);
  Launch l;
  l.bindings = {bytes_of(draw(rows * W, hd + heads, -1.5f, 1.5f)), bytes_of(draw(rows * W, 9, -2.0f, 2.0f)),
                bytes_of(draw_half(kSlots * kCtx * KV, 21, 1.5f)), bytes_of(draw_half(kSlots * kCtx * KV, 22)),
                bytes_of(slots), bytes_of(positions), Bytes(rows * W * 4, 0xcd),
                bytes_of(std::vector<u32>(sizes, sizes + 4)), bytes_of(sel),
                bytes_of(std::vector<u32>{kRatio, nsel})};
  l.outputs = {false, false, false, false, false, false, true, false, false, false};
  l.threads[0] = heads * 128, l.group_size[0] = 128;
  l.threads[1] = rows;
  return l;
}

// Dense softmax attention over exactly the positions the entry names.
void attention_reference(Launch& l) {
  const std::vector<u32> sizes = values_of<u32>(l.bindings[7]), sel = values_of<u32>(l.bindings[8]);
  const u64 heads = sizes[0], kvh = sizes[1], rows = l.threads[1];
  // The kernel's sizes do not include hd, so it is worked out from the query buffer: 5 rows in
  // 10240 bytes are 512 floats a row, and 2 heads make hd 256.
  const u64 W = l.bindings[0].size() / 4 / rows, hd = W / heads, KV = kvh * hd, group = heads / kvh;
  const u64 width = values_of<u32>(l.bindings[9])[1] + 2;
  const std::vector<float> q = values_of<float>(l.bindings[0]), gate = values_of<float>(l.bindings[1]);
  const std::vector<u16> kc = values_of<u16>(l.bindings[2]), vc = values_of<u16>(l.bindings[3]);
  const std::vector<u32> slots = values_of<u32>(l.bindings[4]);
  const std::vector<std::int32_t> pos = values_of<std::int32_t>(l.bindings[5]);
  std::vector<float> out(rows * W);
  for (u64 r = 0; r < rows; ++r) {
    const u32* e = sel.data() + r * width;
    std::vector<u64> at;
    for (u32 i = 0; i < e[0]; ++i) {
      for (u32 j = 0; j < kRatio; ++j) at.push_back(u64{e[2 + i]} * kRatio + j);
    }
    // The tail is the partial block up to the row itself. A tail of position + 1 adds nothing.
    for (u64 p = e[1]; p <= static_cast<u64>(pos[r]); ++p) at.push_back(p);
    for (u64 h = 0; h < heads; ++h) {
      // Query heads of one group share a key head: with 4 heads over 2, heads 2 and 3 read key
      // head 1.
      const u64 kv = h / group, base = slots[r] * kCtx * KV + kv * hd;
      std::vector<double> s;
      for (u64 p : at) {
        double dot = 0;
        for (u64 j = 0; j < hd; ++j) dot += q[r * W + h * hd + j] * from_half(kc[base + p * KV + j]);
        s.push_back(dot / std::sqrt(static_cast<double>(hd)));
      }
      // Taking the largest score off before exp makes the top weight 1 and avoids overflow; the
      // shift cancels in the division by the sum.
      const double m = *std::max_element(s.begin(), s.end());
      double sum = 0;
      for (double& v : s) sum += (v = std::exp(v - m));
      for (u64 j = 0; j < hd; ++j) {
        double acc = 0;
        for (std::size_t i = 0; i < at.size(); ++i) acc += s[i] * from_half(vc[base + at[i] * KV + j]);
        const double g = gate[r * W + h * hd + j];
        out[r * W + h * hd + j] = static_cast<float>(acc / sum / (1 + std::exp(-g)));
      }
    }
  }
  l.bindings[6] = bytes_of(out);
}

// Rows with a partial block after their selection, one whose own block is
// selected and closes the list, one before any block, the last position.
const std::vector<Entry> kEntries = {
    {0, 37, {1, 5, 8}, 36}, {1, 39, {0, 9}, 40}, {0, 2, {}, 0}, {1, 63, {2, 3, 4, 15}, 64}, {1, 20, {4}, 20}};

TEST(QsaKernels, AttentionOverTheSelectedBlocksIsDenseAttentionRestrictedToThem) {
  struct Case {
    const char* name;
    kelvo_kernel_fn kernel;
    u32 hd, heads, kvh;
  } cases[] = {
      {"hd 128, group 2", kelvo_k_qsa_attention_hd128, 128, 4, 2},
      {"hd 128, group 8", kelvo_k_qsa_attention_hd128, 128, 8, 1},
      {"hd 256, group 1", kelvo_k_qsa_attention_hd256, 256, 2, 2},
  };
  // Shape {1}: one decode row alone, whose heads the parts share.
  const std::vector<Entry> one_row = {kEntries[3]};
  // The shape is merely a switch: 0 runs all of kEntries, 1 the single row at position 63. That
  // row uses the full budget of 4 blocks and has no tail, so it attends 16 positions.
  for (const Case& c : cases) {
    testing::check_kernel({c.name, c.kernel, {{0}, {1}},
                           [&](const Shape& s) {
                             return attention_launch(c.hd, c.heads, c.kvh, s[0] ? one_row : kEntries, 4);
                           },
                           attention_reference, 2e-5});
  }
}

TEST(QsaKernels, WithEveryCompleteBlockSelectedTheAttentionIsTheDenseKernelsBitForBit) {
  std::vector<Entry> entries;
  for (u32 p : {0u, 3u, 4u, 17u, 38u, 63u}) {
    // Position 17 gets blocks 0 .. 3 and tail 16, which expands to 0 .. 17 without a gap. Position
    // 0 has no block and tail 0, so it attends itself alone.
    Entry e{p % 2, p, {}, (p + 1) / kRatio * kRatio};
    for (u32 b = 0; b < (p + 1) / kRatio; ++b) e.blocks.push_back(b);
    entries.push_back(e);
  }
  // A budget of 16 holds every block of the 64 positions, so even position 63 needs no choice.
  Launch sparse = attention_launch(128, 4, 2, entries, 16);
  std::string error;
  ASSERT_TRUE(testing::run_kernel(kelvo_k_qsa_attention_hd128, sparse, 3, &error)) << error;
  // The dense kernel's 56-byte block: no row tables, no tree, plain positions.
  const float scale = 1.0f / std::sqrt(128.0f), zero = 0;
  u32 k[14] = {4, 2, 128, 64, 0, 0, 0, kCtx, 0, 0, 0, 0, 0, 0};
  // Words 4, 5, 6 and 8 hold floats, so their bits are copied over the zeros put there above.
  std::memcpy(k + 4, &kTheta, 4), std::memcpy(k + 5, &kEps, 4), std::memcpy(k + 6, &scale, 4), std::memcpy(k + 8, &zero, 4);
  // The same arguments draw the same queries, gates and caches, so any difference in output comes
  // from the kernels. The part counts differ too, 3 against 2, so equal bytes also show that the
  // split does not matter.
  Launch dense = attention_launch(128, 4, 2, entries, 16);
  dense.bindings[6].assign(dense.bindings[6].size(), 0);
  dense.bindings[7] = bytes_of(std::vector<u32>(k, k + 14));
  dense.bindings.resize(11);
  ASSERT_TRUE(testing::run_kernel(kelvo_k_attention_hd128, dense, 2, &error)) << error;
  EXPECT_TRUE(sparse.bindings[6] == dense.bindings[6]);
}

TEST(QsaKernels, MalformedSelectionsAndBudgetsFailTheDispatch) {
  // Six cases share this text. At position 37 with tail 36, block 9 ends at 40, past the tail;
  // tail 40 exceeds 38; tail 34 is not a multiple of 4.
  const std::string past = "qsa_attention_hd128: a key selection past its row";
  struct Case {
    const char* name;
    std::vector<u32> blocks;  // the entry of a row at position 37 (slot 0 unless said)
    u32 tail;
    std::string message;
    // Defaulted so that just the last case names a slot: 2 is one past the two slots the caches
    // hold, and the row check stops it before its entry is read.
    u32 slot = 0;
  };
  const std::vector<Case> cases = {
      {"more blocks than the budget", {0, 1, 2, 3, 4}, 36, past},
      {"blocks out of order", {5, 3}, 36, past},
      {"a block repeated", {3, 3}, 36, past},
      {"a block not before the partial one", {9}, 36, past},
      {"the partial block past the row", {1}, 40, past},
      {"the partial block off the block grid", {1}, 34, past},
      {"a row outside the caches", {1}, 36, "qsa_attention_hd128: a row outside its slot's positions", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The budget is 4, so the five-block list is too long while the others fit.
    Launch l = attention_launch(128, 4, 2, {Entry{c.slot, 37, c.blocks, c.tail}}, 4);
    std::string error;
    EXPECT_FALSE(testing::run_kernel(kelvo_k_qsa_attention_hd128, l, 1, &error));
    EXPECT_EQ(error, c.message);
  }
  // A budget of no block (a configuration the model refuses at load).
  Launch l = select_launch({2, 1, 3, 0}, false);
  // The buffers stay sized for a budget of 1 and only the parameter block says 0. The kernel
  // refuses it before asking for any other buffer, and the launch needs at least one row because a
  // dispatch without rows returns early.
  l.bindings[6] = qsa_block(2, 64, 64, 4, 0, 0);
  std::string error;
  EXPECT_FALSE(testing::run_kernel(kelvo_k_qsa_select, l, 1, &error));
  EXPECT_EQ(error, "qsa_select: a budget of no block");
}

}  // namespace
}  // namespace kelvo::kernels
