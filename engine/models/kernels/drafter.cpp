// drafter.cpp: the entries of feat_copy, dkv_write, dq_prep and dattn_hd128
// (drafter.h).
#include "engine/models/kernels/drafter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The loops and strides below use this width; read_params refuses a block with any other head
// width, so p.hd equals it once the block is read.
constexpr u64 kHead = 128;

struct Params {
  u64 heads, kvh, hd;
  float theta, eps, scale;
  u64 ctx, slot;
  std::int64_t pos, start;
  u64 rows;
  bool sliding;
  u64 window;
  bool table;
};

// The row table is read in place through this type, so the order and sizes of its fields are the
// layout of the 16-byte record and cannot change alone.
struct RowRec {
  u32 slot;
  std::int32_t pos, end;
  u32 zero;
};

Params read_params(const Call& c, unsigned index) {
  const u32* k = c.buffer<const u32>(index, 14);
  Params p{};
  p.heads = k[0], p.kvh = k[1], p.hd = k[2];
  std::memcpy(&p.theta, k + 3, 4);
  std::memcpy(&p.eps, k + 4, 4);
  std::memcpy(&p.scale, k + 5, 4);
  p.ctx = k[6], p.slot = k[7];
  // Through int32 first, so that a word of 0xFFFFFFFF reads as -1, which read_rows refuses, and
  // not as a huge position.
  p.pos = static_cast<std::int32_t>(k[8]), p.start = static_cast<std::int32_t>(k[9]);
  p.rows = k[10], p.sliding = k[11] != 0, p.window = k[12], p.table = k[13] != 0;
  // The test for zero kv heads stands before the remainder, which would otherwise divide by zero.
  if (p.hd != kHead || p.kvh == 0 || p.heads % p.kvh != 0) fail(c, "bad head layout");
  return p;
}

// Slot, position and block end of each of `rows` rows, checked against the
// caches of `slots` slots.
std::vector<RowRec> read_rows(const Call& c, const Params& p, unsigned table, u64 rows, u64 slots) {
  std::vector<RowRec> out(rows);
  const RowRec* t = p.table ? c.buffer<const RowRec>(table, rows) : nullptr;
  for (u64 r = 0; r < rows; ++r) {
    // Without the table the rows run on from the first position and share one end, set by word 10
    // and not by the dispatch's row count: with position 3, start 3 and 5 rows, row 2 is at 5 and
    // its block ends at 8.
    out[r] = t ? t[r]
               : RowRec{static_cast<u32>(p.slot), static_cast<std::int32_t>(p.pos + static_cast<std::int64_t>(r)),
                        static_cast<std::int32_t>(p.start + static_cast<std::int64_t>(p.rows)), 0};
    // The end is left unchecked here, as only run_dattn uses it and checks it there.
    if (out[r].slot >= slots || out[r].pos < 0 || static_cast<u64>(out[r].pos) >= p.ctx) {
      fail(c, "row outside the caches");
    }
  }
  return out;
}

// The slot count comes from the size of the bound cache, two bytes a value, and a partial slot is
// dropped. With context 12 and 2 kv heads a slot holds 3072 values, so 12288 bytes are 2 slots.
// The max keeps a zero context from dividing by zero; read_rows then refuses every position.
u64 cache_slots(const Call& c, unsigned index, const Params& p) {
  return c.bound_bytes(index) / 2 / std::max<u64>(1, c.times(p.ctx, p.kvh * p.hd));
}

// y = x RMS-normed with the weight as stored, then rotated at `pos`.
void norm_rotate(const float* x, const std::uint16_t* w, const Params& p, std::int64_t pos, float* y) {
  float ss = 0.0f;
  for (u64 i = 0; i < kHead; ++i) ss += x[i] * x[i];
  // eps is added under the root, so with a positive eps a head of zeros stays zero instead of
  // becoming NaN.
  const float inv = 1.0f / std::sqrt(ss / static_cast<float>(kHead) + p.eps);
  for (u64 i = 0; i < kHead; ++i) y[i] = x[i] * inv * widen_bf16(w[i]);
  const u64 half = kHead / 2;
  for (u64 i = 0; i < half; ++i) {
    // With base 10000, pair 0 turns by pos radians and pair 32 by pos / 100. The angle stays in
    // double until its sine and cosine are taken, which keeps precision at large positions.
    const double freq = std::pow(static_cast<double>(p.theta), -2.0 * static_cast<double>(i) / kHead);
    const double angle = static_cast<double>(pos) * freq;
    const float cs = static_cast<float>(std::cos(angle)), sn = static_cast<float>(std::sin(angle));
    // Both halves are read before either is stored, since the second result needs the old y[i].
    const float x1 = y[i], x2 = y[i + half];
    y[i] = x1 * cs - x2 * sn;
    y[i + half] = x2 * cs + x1 * sn;
  }
}

}  // namespace

int run_feat_copy(const Call& c, int) {
  const u32* k = c.buffer<const u32>(2, 3);
  const u64 width = k[0], block = k[1], F = k[2];
  if (width == 0) return 0;
  const u64 rows = c.threads() / width;
  if (rows == 0) return 0;
  // Block k must end within the feature row, or the copy would run into the next row: width 4 and
  // F 12 admit blocks 0 to 2.
  if (c.times(block + 1, width) > F) fail(c, "block outside the feature row");
  const float* src = c.buffer<const float>(0, c.times(rows, width));
  float* dst = c.buffer<float>(1, c.times(rows, F));
  const Rows r = c.rows(rows);
  // Only this block's columns are written; the other blocks of the feature row keep their values.
  for (u64 j = r.begin; j < r.end; ++j) routines().copy(dst + j * F + block * width, src + j * width, width);
  return 0;
}

int run_dkv_write(const Call& c, int) {
  const Params p = read_params(c, 5);
  const u64 rows = c.groups(1), KV = p.kvh * kHead;
  if (rows == 0) return 0;
  const float* keys = c.buffer<const float>(0, c.times(rows, KV));
  const float* values = c.buffer<const float>(1, c.times(rows, KV));
  const auto* kn = c.buffer<const std::uint16_t>(2, kHead);
  const u64 slots = cache_slots(c, 3, p);
  auto* kc = c.buffer<std::uint16_t>(3, c.times(slots, c.times(p.ctx, KV)));
  auto* vc = c.buffer<std::uint16_t>(4, c.times(slots, c.times(p.ctx, KV)));
  // Each part checks every row, not just those it stores, before its first write, so a bad row
  // fails the call with the caches unchanged.
  const std::vector<RowRec> in = read_rows(c, p, 6, rows, slots);
  // Parts split the cache cells, not the rows, so when two rows name one
  // cell the later row wins at every part count.
  float y[kHead];
  const Rows part = c.rows(p.ctx * slots);
  for (u64 r = 0; r < rows; ++r) {
    // Cells number the positions slot by slot: with context 12, slot 1 and position 4 are cell 16.
    const u64 cell = static_cast<u64>(in[r].slot) * p.ctx + static_cast<u64>(in[r].pos);
    if (cell < part.begin || cell >= part.end) continue;
    for (u64 h = 0; h < p.kvh; ++h) {
      // The key goes through the scratch head y, while the value below is narrowed as it comes,
      // neither normed nor rotated.
      norm_rotate(keys + r * KV + h * kHead, kn, p, in[r].pos, y);
      routines().half_narrow(y, kc + cell * KV + h * kHead, kHead);
      routines().half_narrow(values + r * KV + h * kHead, vc + cell * KV + h * kHead, kHead);
    }
  }
  return 0;
}

int run_dq_prep(const Call& c, int) {
  const Params p = read_params(c, 3);
  const u64 rows = c.groups(1), W = p.heads * kHead;
  if (rows == 0) return 0;
  const float* q = c.buffer<const float>(0, c.times(rows, W));
  const auto* qn = c.buffer<const std::uint16_t>(1, kHead);
  float* out = c.buffer<float>(2, c.times(rows, W));
  // No cache is bound here to count slots from, so the bound is one that no 32-bit slot can reach,
  // and only the positions are really checked.
  const std::vector<RowRec> in = read_rows(c, p, 4, rows, ~u64{0});
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    for (u64 h = 0; h < p.heads; ++h) norm_rotate(q + r * W + h * kHead, qn, p, in[r].pos, out + r * W + h * kHead);
  }
  return 0;
}

int run_dattn(const Call& c, int) {
  const Params p = read_params(c, 4);
  const u64 rows = c.groups(1), W = p.heads * kHead, KV = p.kvh * kHead, group = p.heads / p.kvh;
  if (rows == 0) return 0;
  const float* q = c.buffer<const float>(0, c.times(rows, W));
  const u64 slots = cache_slots(c, 1, p);
  const auto* kc = c.buffer<const std::uint16_t>(1, c.times(slots, c.times(p.ctx, KV)));
  const auto* vc = c.buffer<const std::uint16_t>(2, c.times(slots, c.times(p.ctx, KV)));
  float* out = c.buffer<float>(3, c.times(rows, W));
  const std::vector<RowRec> in = read_rows(c, p, 5, rows, slots);
  for (const RowRec& r : in) {
    // A block must reach past its own row and stop within the context, since the positions listed
    // below index the cache directly.
    if (r.end <= r.pos || static_cast<u64>(r.end) > p.ctx) fail(c, "a block end outside the caches");
  }
  std::vector<u64> pos;
  std::vector<float> scores, m(p.kvh * group), l(p.kvh * group), acc(p.kvh * group * kHead);
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    const u64 end = static_cast<u64>(in[r].end);
    // The min keeps the unsigned subtraction from wrapping: end 9 with window 3 starts at 6, and
    // end 2 with window 3 starts at 0. Window 0 gives lo = end, an empty list.
    const u64 lo = p.sliding ? end - std::min<u64>(end, p.window) : 0;
    pos.clear();
    for (u64 i = lo; i < end; ++i) pos.push_back(i);
    scores.resize(p.kvh * group * pos.size());
    const u64 base = static_cast<u64>(in[r].slot) * p.ctx * KV;
    routines().attend(q + r * W, p.kvh, group, kHead, kc + base, vc + base, KV, pos.data(), pos.size(), p.scale,
                      scores.data(), m.data(), l.data(), acc.data());
    for (u64 h = 0; h < p.kvh * group; ++h) {
      float* o = out + r * W + h * kHead;
      // The weighted sums are divided by the head's total here; the test on l keeps a row that
      // sees no position from dividing zero by zero.
      for (u64 j = 0; j < kHead; ++j) o[j] = l[h] > 0.0f ? acc[h * kHead + j] / l[h] : 0.0f;
    }
  }
  return 0;
}

}  // namespace kelvo::kernels
