// attention.cpp: the entries of attn_prep and the attention kernels
// (attention.h).
#include "engine/models/kernels/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/head_units.h"
#include "engine/models/kernels/scalars.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/row_tables.h"

namespace kelvo::kernels {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Entries per head in the partials and sums buffers. The split and merge kernels both place (head
// h, row r, split s) at h * 512 + r * splits + s, so rows * splits above 512 would run into the
// next head's entries; both refuse it.
constexpr u64 kPartialRows = 512;

// The parameter block with its counts widened to u64, so products such as heads * hd are formed in
// 64 bits.
struct Block {
  u64 heads, kvh, hd, rot;
  float theta, eps, scale;
  u64 ctx;
  float offset;
  bool rt, tree, rope3;
  u64 s1, s2;
};

// An hd of 0 accepts whatever head width the block gives, as run_attn_prep needs; otherwise the
// block must agree with the width of the kernel variant.
Block read_block(const Call& c, unsigned index, u64 hd) {
  const u32* k = c.buffer<const u32>(index, 14);
  Block b{};
  b.heads = k[0], b.kvh = k[1], b.hd = k[2], b.rot = k[3];
  std::memcpy(&b.theta, k + 4, 4);
  std::memcpy(&b.eps, k + 5, 4);
  std::memcpy(&b.scale, k + 6, 4);
  b.ctx = k[7];
  std::memcpy(&b.offset, k + 8, 4);
  b.rt = k[9] != 0, b.tree = k[10] != 0, b.rope3 = k[11] != 0, b.s1 = k[12], b.s2 = k[13];
  // kvh is tested for zero before it divides. heads must be a multiple of kvh so that a key head
  // serves a whole group of query heads (4 over 2 gives groups of 2), and rot must be even and
  // within hd because rotate pairs the two halves of a head's first rot values in place.
  if (b.kvh == 0 || b.heads % b.kvh != 0 || (hd != 0 && b.hd != hd) || b.rot > b.hd || b.rot % 2 != 0) {
    fail(c, "bad head layout");
  }
  return b;
}

// One row's record in a tree pass: the row it continues (negative for a root), the count of
// leading cache positions it sees, and the cache position it occupies itself.
struct TreeRec {
  std::int32_t parent;
  u32 mask;
  std::int32_t start, cache;
};

// Views into the call's bindings. A null tree marks an ordinary pass, and the code below chooses
// between positions and tree records by that.
struct Inputs {
  const u32* slots;
  const std::int32_t* positions;
  const TreeRec* tree;
};

// Checks all rows of the dispatch, not just the calling part's, before any output is written.
// Later code indexes the caches by slot and position without checking again.
Inputs read_rows(const Call& c, unsigned slots, unsigned positions, unsigned tree, u64 rows, const Block& b,
                 u64 slot_count) {
  Inputs in{c.buffer<const u32>(slots, rows), c.buffer<const std::int32_t>(positions, rows),
            b.tree ? c.buffer<const TreeRec>(tree, rows) : nullptr};
  for (u64 r = 0; r < rows; ++r) {
    // In a tree pass a row lives at its record's cache position, so that is the value held against
    // ctx; positions then serves the rotary angles alone.
    const std::int64_t p = in.tree ? in.tree[r].cache : in.positions[r];
    if (in.slots[r] >= slot_count || p < 0 || static_cast<u64>(p) >= b.ctx) fail(c, "row outside the caches");
    // A parent must be an earlier row. The ancestor walk in visible therefore strictly decreases
    // and ends at a negative parent; a cycle would never end.
    if (in.tree && (in.tree[r].parent >= static_cast<std::int64_t>(r) || in.tree[r].start < 0)) fail(c, "bad tree");
  }
  return in;
}

// The cache positions row r sees, in increasing order.
std::vector<u64> visible(const Inputs& in, u64 r) {
  std::vector<u64> pos;
  if (!in.tree) {
    // The row's own position is included: position 3 gives 0, 1, 2, 3.
    for (u64 p = 0; p <= static_cast<u64>(in.positions[r]); ++p) pos.push_back(p);
    return pos;
  }
  for (u64 p = 0; p < static_cast<u64>(in.tree[r].start); ++p) pos.push_back(p);
  std::vector<u64> path;
  // The walk starts at the row itself, so it sees its own key too. With start 5, cache position 8
  // and a root parent at 6, the result is 0 to 4, then 6 and 8.
  for (std::int64_t a = static_cast<std::int64_t>(r); a >= 0; a = in.tree[a].parent) {
    path.push_back(static_cast<u64>(in.tree[a].cache));
  }
  // The walk collects from the row up to the root, so the ancestors' positions are sorted before
  // they join the prefix.
  std::sort(path.begin(), path.end());
  pos.insert(pos.end(), path.begin(), path.end());
  return pos;
}

// Scales x to unit root mean square, then by weight plus offset: with an offset of 1, a stored
// weight of 0 leaves the normalised value as it is. eps keeps the divisor above zero for an
// all-zero head.
void rms(const float* x, const std::uint16_t* w, float offset, float eps, u64 n, float* y) {
  float ss = 0.0f;
  for (u64 i = 0; i < n; ++i) ss += x[i] * x[i];
  const float inv = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  for (u64 i = 0; i < n; ++i) y[i] = x[i] * inv * (widen_bf16(w[i]) + offset);
}

// The cosines and sines of a row's rotary pairs (rotary_pair_angle), the
// same for every head of the row: pair i at cs[i] and sn[i].
void row_angles(const Block& b, const float pos[3], float* cs, float* sn) {
  const u64 half = b.rot / 2;
  for (u64 i = 0; i < half; ++i) {
    // Chooses the position component for pair i. With s1 = 2, pairs 1 and 4 take component 1,
    // while pair 7 is past 3 * s1 and falls back to component 0.
    int comp = 0;
    if (b.rope3) {
      if (i % 3 == 1 && i < 3 * b.s1) comp = 1;
      if (i % 3 == 2 && i < 3 * b.s2) comp = 2;
    }
    rotary_pair_angle(i, b.rot, b.theta, static_cast<double>(pos[comp]), &cs[i], &sn[i]);
  }
}

// Turns the first rot values of one head in place and leaves the rest alone; with rot 0 nothing
// changes.
void rotate(float* y, const Block& b, const float* cs, const float* sn) {
  const u64 half = b.rot / 2;
  for (u64 i = 0; i < half; ++i) rotate_pair_by(y, i, half, cs[i], sn[i]);
}

// For a very negative x, exp(-x) overflows to infinity and the result is 0 rather than NaN.
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The checked bindings that the attention, split and merge kernels share. The pointers refer to
// the call's buffers and own nothing; group is the number of query heads per key head.
struct Attn {
  const float* q;
  const float* gate;
  const std::uint16_t* kc;
  const std::uint16_t* vc;
  float* out;
  Inputs in;
  Block b;
  u64 group;
};

Attn read_attention(const Call& c, u64 hd) {
  Attn a{};
  a.b = read_block(c, 7, hd);
  const u64 rows = c.groups(1), W = a.b.heads * a.b.hd, KV = a.b.kvh * a.b.hd;
  a.q = c.buffer<const float>(0, c.times(rows, W));
  a.gate = c.buffer<const float>(1, c.times(rows, W));
  const u64 cache_bytes = c.bound_bytes(2);
  // The slot count follows from the size of the bound cache: with ctx 40 and KV 256 a slot is
  // 10240 halves, so 40960 bytes hold 2 slots. The max avoids dividing by zero when ctx is 0, and
  // read_rows then refuses any row.
  const u64 slot_count = cache_bytes / 2 / std::max<u64>(1, c.times(a.b.ctx, KV));
  a.kc = c.buffer<const std::uint16_t>(2, c.times(slot_count, c.times(a.b.ctx, KV)));
  a.vc = c.buffer<const std::uint16_t>(3, c.times(slot_count, c.times(a.b.ctx, KV)));
  a.in = read_rows(c, 4, 5, 10, rows, a.b, slot_count);
  a.out = c.buffer<float>(6, c.times(rows, W));
  a.group = a.b.heads / a.b.kvh;
  return a;
}

// Over positions pos[p0 .. p1): for query heads h0 .. h0 + shape.heads() - 1
// of row r (h0 a multiple of shape.heads()), the largest scores, the sums of
// exp(s - m) and the weighted values (head h0 + i at m_out[i], l_out[i],
// acc + i hd).
void attend(const Attn& a, const UnitShape& shape, u64 r, u64 h0, const std::vector<u64>& pos, u64 p0, u64 p1,
            float* m_out, float* l_out, float* acc) {
  const Block& b = a.b;
  const u64 KV = b.kvh * b.hd, hd = b.hd, kv0 = h0 / a.group;
  const float* q = a.q + r * b.heads * hd + h0 * hd;
  // Start of the unit's first key head at position 0 of the row's slot; successive positions lie
  // KV values apart. Slot 1, ctx 40, KV 256, key head 1 and hd 128 give 10240 + 128 = 10368.
  const u64 slot_base = static_cast<u64>(a.in.slots[r]) * b.ctx * KV + kv0 * hd;
  // Kept per thread so that successive units reuse the allocation.
  thread_local std::vector<float> scores;
  scores.resize(shape.heads() * (p1 - p0));
  routines().attend(q, shape.kv, shape.q, hd, a.kc + slot_base, a.vc + slot_base, KV, pos.data() + p0, p1 - p0,
                    b.scale, scores.data(), m_out, l_out, acc);
}

// Divides the weighted values by the sum of weights and applies the gate. A sum of 0, as when
// merge skipped all splits, writes zeros instead of dividing by zero.
void finish(const Attn& a, u64 r, u64 h, const float* acc, float l) {
  const u64 hd = a.b.hd, W = a.b.heads * hd;
  const float* g = a.gate + r * W + h * hd;
  float* o = a.out + r * W + h * hd;
  for (u64 j = 0; j < hd; ++j) o[j] = (l > 0.0f ? acc[j] / l : 0.0f) * sigmoid(g[j]);
}

// The row tables of the outputs (bindings 8 and 9): columns c0 .. c1 - 1 of
// row r, whole table chunks (a head's hd columns are 128 or 256), so each
// part writes its own byte ranges of a row's tables.
struct OutTables {
  std::uint8_t* tables;
  float* sums;
  u64 W;
  void write(const Attn& a, u64 r, u64 c0, u64 c1) const {
    const TableRow t = table_row(tables, sums, W, r);
    // The three tables advance by one entry per 1, 8 and 64 columns, so c0 must be a multiple of
    // 64: column 128 starts at q8 + 128, dv + 16 and e + 2. The outputs of these columns must be
    // finished first, since they are the input here.
    routines().qprep(a.out + r * W + c0, c1 - c0, 4, t.q8 + c0, t.dv + c0 / 8, t.e + c0 / 64);
  }
};

OutTables out_tables(const Call& c, const Attn& a, u64 rows) {
  const u64 W = a.b.heads * a.b.hd;
  // Tables come in groups of 8 rows, the last one possibly partly filled: 9 rows need 2 groups.
  // With W = 512 a group takes 8192 table bytes and 64 sums.
  return {c.buffer<std::uint8_t>(8, c.times((rows + 7) / 8, 16 * W)),
          c.buffer<float>(9, c.times((rows + 7) / 8, 8 * (W / 64))), W};
}

}  // namespace

int run_attn_prep(const Call& c, int) {
  const Block b = read_block(c, 11, 0);
  const u64 rows = c.groups(1), hd = b.hd, W = b.heads * hd, KV = b.kvh * hd;
  if (rows == 0) return 0;
  const float* qp = c.buffer<const float>(0, c.times(rows, 2 * W));
  const float* kp = c.buffer<const float>(1, c.times(rows, KV));
  const float* vp = c.buffer<const float>(2, c.times(rows, KV));
  const auto* qn = c.buffer<const std::uint16_t>(3, hd);
  const auto* kn = c.buffer<const std::uint16_t>(4, hd);
  float* q_out = c.buffer<float>(5, c.times(rows, W));
  float* g_out = c.buffer<float>(6, c.times(rows, W));
  const u64 slot_count = c.bound_bytes(7) / 2 / std::max<u64>(1, c.times(b.ctx, KV));
  auto* kc = c.buffer<std::uint16_t>(7, c.times(slot_count, c.times(b.ctx, KV)));
  auto* vc = c.buffer<std::uint16_t>(8, c.times(slot_count, c.times(b.ctx, KV)));
  const Inputs in = read_rows(c, 9, 10, 12, rows, b, slot_count);
  const std::int32_t* r3 = b.rope3 ? c.buffer<const std::int32_t>(13, c.times(rows, 3)) : nullptr;
  // A part takes (row, head) units, the query heads then the key heads of
  // each row, so that one row spreads over the parts too. The rotary angles
  // depend only on the row: a part works them out once per row it touches.
  const u64 units_per_row = b.heads + b.kvh;
  std::vector<float> y(hd), cs(b.rot / 2), sn(b.rot / 2);
  const Rows part = c.rows(rows * units_per_row);
  // No row has this number, so the first unit works out its angles even when the part begins in
  // the middle of a row.
  u64 angles_row = rows;
  for (u64 u = part.begin; u < part.end; ++u) {
    // With 4 query and 2 key heads a row has 6 units: unit 8 is row 1's query head 2, and unit 10
    // is row 1's key head 0.
    const u64 r = u / units_per_row, h = u % units_per_row;
    if (r != angles_row) {
      float pos[3];
      // Without rope3 all three components hold the row's position. A tree pass also takes its
      // angles from here, not from the cache position it stores to.
      for (int i = 0; i < 3; ++i) pos[i] = static_cast<float>(r3 ? r3[3 * r + i] : in.positions[r]);
      row_angles(b, pos, cs.data(), sn.data());
      angles_row = r;
    }
    if (h < b.heads) {
      const float* src = qp + r * 2 * W + h * 2 * hd;
      rms(src, qn, b.offset, b.eps, hd, q_out + r * W + h * hd);
      rotate(q_out + r * W + h * hd, b, cs.data(), sn.data());
      // The gates are passed on unnormalised and unrotated; finish applies the sigmoid later.
      std::memcpy(g_out + r * W + h * hd, src + hd, hd * 4);
      continue;
    }
    const u64 kv = h - b.heads;
    const u64 cache = static_cast<u64>(in.tree ? in.tree[r].cache : in.positions[r]);
    const u64 at = (static_cast<u64>(in.slots[r]) * b.ctx + cache) * KV + kv * hd;
    // Keys are normalised and rotated in float and narrowed to half precision last, so the cache
    // holds keys ready for the dot product. Values are narrowed as they come.
    rms(kp + r * KV + kv * hd, kn, b.offset, b.eps, hd, y.data());
    rotate(y.data(), b, cs.data(), sn.data());
    routines().half_narrow(y.data(), kc + at, hd);
    routines().half_narrow(vp + r * KV + kv * hd, vc + at, hd);
  }
  return 0;
}

int run_attention(const Call& c, int hd) {
  const Attn a = read_attention(c, static_cast<u64>(hd));
  const u64 rows = c.groups(1);
  if (rows == 0) return 0;
  // A part takes units of a row's heads, so that rows fewer than the parts
  // (8 rows of a verify pass or of 8 sequences) spread over them too; with
  // row tables it writes its heads' share of the row's tables.
  const UnitShape shape = unit_shape(a.b.kvh, a.group, rows, c.parts());
  const u64 heads = shape.heads(), per_row = a.b.heads / heads;
  const OutTables tables = a.b.rt ? out_tables(c, a, rows) : OutTables{};
  thread_local std::vector<float> acc, m, l;
  acc.resize(heads * a.b.hd), m.resize(heads), l.resize(heads);
  const Rows part = c.rows(rows * per_row);
  u64 pos_row = rows;
  std::vector<u64> pos;
  for (u64 u = part.begin; u < part.end; ++u) {
    // With 4 query heads in units of 2, unit 5 is row 2 starting at head 2.
    const u64 r = u / per_row, h0 = u % per_row * heads;
    // The list of visible positions depends on the row alone, so it is rebuilt just when the part
    // moves to another row.
    if (r != pos_row) pos = visible(a.in, r), pos_row = r;
    attend(a, shape, r, h0, pos, 0, pos.size(), m.data(), l.data(), acc.data());
    for (u64 h = 0; h < heads; ++h) finish(a, r, h0 + h, acc.data() + h * a.b.hd, l[h]);
    if (a.b.rt) tables.write(a, r, h0 * a.b.hd, (h0 + heads) * a.b.hd);
  }
  return 0;
}

// variant: hd; the group is in the block. A part takes units of a row's
// split (unit_shape): each writes the partials of its query heads.
int run_attention_split(const Call& c, int hd) {
  const Attn a = read_attention(c, static_cast<u64>(hd));
  const u64 rows = c.groups(1), splits = c.constant<u32>(11);
  if (rows == 0) return 0;
  if (splits == 0 || rows * splits > kPartialRows) fail(c, "rows x splits above 512");
  // One split needs no merge: the gated outputs are written directly, and the partials and sums
  // stay untouched.
  if (splits == 1) return run_attention(c, hd);
  float* partials = c.buffer<float>(12, c.times(a.b.heads * kPartialRows, 2));
  float* sums = c.buffer<float>(13, c.times(a.b.heads * kPartialRows, a.b.hd));
  const UnitShape shape = unit_shape(a.b.kvh, a.group, rows * splits, c.parts());
  const u64 heads = shape.heads(), per_split = a.b.heads / heads;
  thread_local std::vector<float> acc, m, l;
  acc.resize(heads * a.b.hd), m.resize(heads), l.resize(heads);
  const Rows part = c.rows(rows * splits * per_split);
  u64 pos_row = rows;
  std::vector<u64> pos;
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 r = u / (splits * per_split), sp = u / per_split % splits, h0 = u % per_split * heads;
    if (r != pos_row) pos = visible(a.in, r), pos_row = r;
    // The share is rounded up and both ends are clamped: 10 positions in 4 splits give 0-2, 3-5,
    // 6-8 and 9, while 5 positions give 0-1, 2-3, 4 and an empty last split.
    const u64 share = (pos.size() + splits - 1) / splits;
    const u64 p0 = std::min<u64>(pos.size(), sp * share), p1 = std::min<u64>(pos.size(), (sp + 1) * share);
    attend(a, shape, r, h0, pos, p0, p1, m.data(), l.data(), acc.data());
    for (u64 h = 0; h < heads; ++h) {
      const u64 at = (h0 + h) * kPartialRows + r * splits + sp;
      partials[2 * at] = m[h], partials[2 * at + 1] = l[h];
      std::memcpy(sums + at * a.b.hd, acc.data() + h * a.b.hd, a.b.hd * 4);
    }
  }
  return 0;
}

// Each split's sums are relative to that split's own largest score. Multiplying them by exp(split
// maximum - row maximum) puts them on one scale before they are added: maxima 2 and 1 get factors
// 1 and about 0.37.
int run_attention_merge(const Call& c, int hd) {
  const Attn a = read_attention(c, static_cast<u64>(hd));
  const u64 rows = c.groups(1), splits = c.constant<u32>(11);
  if (rows == 0) return 0;
  if (splits == 0 || rows * splits > kPartialRows) fail(c, "rows x splits above 512");
  const float* partials = c.buffer<const float>(12, c.times(a.b.heads * kPartialRows, 2));
  const float* sums = c.buffer<const float>(13, c.times(a.b.heads * kPartialRows, a.b.hd));
  std::vector<float> acc(a.b.hd);
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    for (u64 h = 0; h < a.b.heads; ++h) {
      const u64 base = h * kPartialRows + r * splits;
      float m = -INFINITY;
      for (u64 s = 0; s < splits; ++s) m = std::max(m, partials[2 * (base + s)]);
      float l = 0.0f;
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (u64 s = 0; s < splits; ++s) {
        // A maximum of minus infinity marks a split that contributes nothing. If all splits were
        // like that, the difference below would be infinity minus infinity, a NaN; skipping them
        // leaves l at 0, which finish turns into zeros.
        if (!(partials[2 * (base + s)] > -INFINITY)) continue;
        const float w = std::exp(partials[2 * (base + s)] - m);
        l += w * partials[2 * (base + s) + 1];
        for (u64 j = 0; j < a.b.hd; ++j) acc[j] += w * sums[(base + s) * a.b.hd + j];
      }
      finish(a, r, h, acc.data(), l);
    }
  }
  // The tables are built from finished outputs, so this follows the loop over the part's rows.
  if (a.b.rt) {
    const OutTables tables = out_tables(c, a, rows);
    for (u64 r = part.begin; r < part.end; ++r) tables.write(a, r, 0, tables.W);
  }
  return 0;
}

int run_kv_move(const Call& c, int) {
  const u32* k = c.buffer<const u32>(3, 4);
  const u64 slot = k[0], T = k[1], W = k[2], n = k[3];
  if (n == 0 || W == 0) return 0;
  const std::int32_t* moves = c.buffer<const std::int32_t>(2, c.times(n, 2));
  // Each part checks the whole list before it writes, so a bad move fails ahead of that part's
  // first copy.
  for (u64 i = 0; i < 2 * n; ++i) {
    if (moves[i] < 0 || static_cast<u64>(moves[i]) >= T) fail(c, "a move outside the slot's positions");
  }
  const u64 slot_values = c.times(T, W);
  std::uint16_t* caches[2] = {c.buffer<std::uint16_t>(0, c.times(slot + 1, slot_values)),
                              c.buffer<std::uint16_t>(1, c.times(slot + 1, slot_values))};
  // Each part owns a run of columns; within it every source is read before
  // any destination is written.
  const Rows part = c.rows(W, 32);
  if (part.size() == 0) return 0;
  // Holds the part's columns of all n sources. With moves 5 to 6 and 6 to 7, position 7 thus gets
  // what 6 held before, not what came from 5. If two moves name one destination, the later in the
  // list wins.
  std::vector<std::uint16_t> held(n * part.size());
  for (std::uint16_t* cache : caches) {
    std::uint16_t* base = cache + slot * slot_values + part.begin;
    for (u64 m = 0; m < n; ++m) {
      std::memcpy(held.data() + m * part.size(), base + static_cast<u64>(moves[2 * m]) * W, part.size() * 2);
    }
    for (u64 m = 0; m < n; ++m) {
      std::memcpy(base + static_cast<u64>(moves[2 * m + 1]) * W, held.data() + m * part.size(), part.size() * 2);
    }
  }
  return 0;
}

}  // namespace kelvo::kernels
