// qsa.cpp: the entries of the sparse-attention indexer and of the attention
// over the selected key blocks (qsa.h).
#include "engine/models/kernels/qsa.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/head_units.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// Picks for each row the blocks of keys worth attending, then attends those alone. run_qsa_prep
// stores a row's queries and key, run_qsa_blocks averages each completed block into one key,
// run_qsa_select scores queries against block keys and writes an entry per row, and
// run_qsa_attention expands the entry into positions of the k and v caches. Within a pass they
// must run in that order, since each later step reads what an earlier one wrote. Buffers alone
// carry data between them, and slots and positions are checked before they index a buffer.
struct Block {
  u64 ih, id, rot;
  float theta, eps;
  u64 T, ir;
  i64 nsel;
  u64 nblk, first;
};

Block read_block(const Call& c, unsigned index) {
  const u32* k = c.buffer<const u32>(index, 10);
  Block b{};
  b.ih = k[0], b.id = k[1], b.rot = k[2];
  std::memcpy(&b.theta, k + 3, 4);
  std::memcpy(&b.eps, k + 4, 4);
  b.T = k[5], b.ir = k[6];
  // Read as signed, so a negative budget stays negative and run_qsa_select can refuse it instead
  // of seeing a huge count.
  b.nsel = static_cast<std::int32_t>(k[7]);
  b.nblk = k[8], b.first = k[9];
  if (b.ih == 0 || b.id == 0) fail(c, "bad indexer heads");
  if (b.rot > b.id || b.rot % 2 != 0) fail(c, "bad rotary width");
  // The zero test comes first and guards the division. T need not be a multiple of ir: T = 16, ir
  // = 3 gives 5 blocks, and position 15 belongs to none.
  if (b.ir == 0 || b.nblk != b.T / b.ir) fail(c, "bad block layout");
  return b;
}

// Slots and positions of `rows` rows from row `first`, each checked against
// the slot count and the positions per slot.
struct RowPlaces {
  const u32* slots;
  const std::int32_t* positions;
};

RowPlaces read_rows(const Call& c, unsigned slots, unsigned positions, u64 first, u64 rows, u64 slot_count, u64 T) {
  RowPlaces in{c.buffer<const u32>(slots, first + rows), c.buffer<const std::int32_t>(positions, first + rows)};
  for (u64 r = first; r < first + rows; ++r) {
    // The sign is tested before the cast to unsigned. Callers index by slot x T + position without
    // further checks, so this test keeps them inside the buffer.
    if (in.slots[r] >= slot_count || in.positions[r] < 0 || static_cast<u64>(in.positions[r]) >= T) {
      fail(c, "a row outside its slot's positions");
    }
  }
  return in;
}

// The slots a per-slot buffer bound at `index` holds, `per_slot` halves each.
u64 slots_in(const Call& c, unsigned index, u64 per_slot) {
  // A trailing partial slot is not counted. The max avoids dividing by zero when T is 0; read_rows
  // then refuses every row.
  return c.bound_bytes(index) / 2 / std::max<u64>(1, per_slot);
}

void rope(float* y, const Block& b, u64 pos) {
  for (u64 i = 0; i < b.rot / 2; ++i) rotate_pair(y, i, b.rot, b.theta, static_cast<double>(pos));
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Ranking of block scores: higher first, NaN lowest, then the lower block.
inline float rank_of(float s) { return std::isnan(s) ? -INFINITY : s; }

}  // namespace

int run_qsa_prep(const Call& c, int) {
  const Block b = read_block(c, 6);
  const u64 rows = c.groups(1), id = b.id;
  if (rows == 0) return 0;
  const float* in = c.buffer<const float>(0, c.times(rows, (b.ih + 1) * id));
  const auto* qn = c.buffer<const std::uint16_t>(1, id);
  float* queries = c.buffer<float>(2, c.times(rows, b.ih * id));
  const u64 S = slots_in(c, 3, c.times(b.T, id));
  auto* keys = c.buffer<std::uint16_t>(3, c.times(S, c.times(b.T, id)));
  const RowPlaces rs = read_rows(c, 4, 5, 0, rows, S, b.T);
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    const float* row = in + r * (b.ih + 1) * id;
    const u64 p = static_cast<u64>(rs.positions[r]);
    for (u64 h = 0; h < b.ih; ++h) {
      float* q = queries + (r * b.ih + h) * id;
      routines().rmsnorm(row + h * id, qn, 0.0f, b.eps, id, q);
      rope(q, b, p);
    }
    std::uint16_t* key = keys + (u64{rs.slots[r]} * b.T + p) * id;
    // The key is stored without norm or rotation, because run_qsa_blocks averages raw keys and
    // applies both to the mean.
    for (u64 j = 0; j < id; ++j) key[j] = to_half(row[b.ih * id + j]);
  }
  return 0;
}

int run_qsa_blocks(const Call& c, int) {
  const Block b = read_block(c, 5);
  const u64 rows = c.groups(0), id = b.id;
  if (rows == 0) return 0;
  const u64 S = slots_in(c, 0, c.times(b.T, id));
  const auto* keys = c.buffer<const std::uint16_t>(0, c.times(S, c.times(b.T, id)));
  auto* block_keys = c.buffer<std::uint16_t>(1, c.times(S, c.times(b.nblk, id)));
  const auto* kn = c.buffer<const std::uint16_t>(2, id);
  const RowPlaces rs = read_rows(c, 3, 4, 0, rows, S, b.T);
  std::vector<float> mean(id), y(id);
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    const u64 p = static_cast<u64>(rs.positions[r]);
    if ((p + 1) % b.ir != 0) continue;
    // With ir = 4, position 7 completes block 1: keys 4 .. 7 are averaged and the mean is rotated
    // as if at position 4. Keys from earlier passes must still be in the buffer.
    const u64 blk = (p + 1) / b.ir - 1, slot = rs.slots[r];
    std::fill(mean.begin(), mean.end(), 0.0f);
    const std::uint16_t* k = keys + (slot * b.T + blk * b.ir) * id;
    for (u64 i = 0; i < b.ir; ++i) {
      // y is scratch for the widened key here and takes the normed mean after the loop.
      routines().half_widen(k + i * id, y.data(), id);
      for (u64 j = 0; j < id; ++j) mean[j] += y[j];
    }
    for (u64 j = 0; j < id; ++j) mean[j] /= static_cast<float>(b.ir);
    routines().rmsnorm(mean.data(), kn, 0.0f, b.eps, id, y.data());
    rope(y.data(), b, blk * b.ir);
    std::uint16_t* out = block_keys + (slot * b.nblk + blk) * id;
    for (u64 j = 0; j < id; ++j) out[j] = to_half(y[j]);
  }
  return 0;
}

int run_qsa_select(const Call& c, int) {
  const Block b = read_block(c, 6);
  const u64 rows = c.groups(0), id = b.id, first = b.first;
  if (rows == 0) return 0;
  if (b.nsel < 1) fail(c, "a budget of no block");
  const u64 nsel = static_cast<u64>(b.nsel), width = nsel + 2;
  const float* queries = c.buffer<const float>(0, c.times(first + rows, b.ih * id));
  const u64 S = slots_in(c, 1, c.times(b.nblk, id));
  const auto* block_keys = c.buffer<const std::uint16_t>(1, c.times(S, c.times(b.nblk, id)));
  float* scores = c.buffer<float>(2, c.times(rows, b.nblk));
  u32* selection = c.buffer<u32>(3, c.times(first + rows, width));
  const RowPlaces rs = read_rows(c, 4, 5, first, rows, S, b.T);
  // The slot's block keys widened once for the part's rows of that slot
  // (rows of a pass mostly share a slot): `wide` holds its first `widened`
  // blocks.
  std::vector<float> wide;
  u64 wide_slot = ~u64{0}, widened = 0;
  std::vector<u32> order;
  const Rows part = c.rows(rows);
  for (u64 i = part.begin; i < part.end; ++i) {
    const u64 r = first + i, p = static_cast<u64>(rs.positions[r]);
    // Later rows of the pass may already have written further block keys; this bound by the row's
    // own position is what hides them. At p = 2 with ir = 4 it is 0 and the entry is all zeros.
    const u64 nb = std::min((p + 1) / b.ir, b.nblk);
    float* s = scores + i * b.nblk;
    const float* q = queries + r * b.ih * id;
    if (u64{rs.slots[r]} != wide_slot) {
      wide_slot = rs.slots[r];
      widened = 0;
    }
    const std::uint16_t* keys = block_keys + wide_slot * b.nblk * id;
    // Only blocks not yet widened are converted; resize keeps the earlier ones. A row with a
    // smaller nb reuses the longer table.
    if (widened < nb) {
      wide.resize(nb * id);
      routines().half_widen(keys + widened * id, wide.data() + widened * id, (nb - widened) * id);
      widened = nb;
    }
    for (u64 blk = 0; blk < nb; ++blk) {
      float sum = 0.0f;
      // Each head is clamped on its own, so a negative dot cannot cancel another head's match.
      for (u64 h = 0; h < b.ih; ++h) sum += std::max(0.0f, routines().fdot(q + h * id, wide.data() + blk * id, id));
      s[blk] = sum;
    }
    order.resize(nb);
    for (u64 blk = 0; blk < nb; ++blk) order[blk] = static_cast<u32>(blk);
    const u64 n = std::min(nb, nsel);
    // With nsel = 2 and scores {1, 4, 4, 0, 4}, blocks 1 and 2 stay: the tie goes to the lower
    // blocks. nth_element leaves them in no set order, so they are sorted back to the increasing
    // order run_qsa_attention insists on.
    if (nb > nsel) {
      std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), [&](u32 a, u32 z) {
        const float sa = rank_of(s[a]), sz = rank_of(s[z]);
        return sa != sz ? sa > sz : a < z;
      });
      std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n));
    }
    u32* e = selection + r * width;
    std::fill(e, e + width, 0u);
    e[0] = static_cast<u32>(n);
    e[1] = static_cast<u32>(nb * b.ir);
    std::copy(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), e + 2);
  }
  return 0;
}

int run_qsa_attention(const Call& c, int hd_variant) {
  const u32* k = c.buffer<const u32>(7, 4);
  const u64 heads = k[0], kvh = k[1], ctx = k[2], hd = static_cast<u64>(hd_variant);
  float scale;
  std::memcpy(&scale, k + 3, 4);
  const u32* sel_block = c.buffer<const u32>(9, 2);
  const u64 ratio = sel_block[0];
  const i64 nsel = static_cast<std::int32_t>(sel_block[1]);
  if (kvh == 0 || heads % kvh != 0) fail(c, "bad head layout");
  if (ratio == 0 || nsel < 1) fail(c, "bad block layout");
  const u64 rows = c.groups(1), W = heads * hd, KV = kvh * hd, group = heads / kvh, width = static_cast<u64>(nsel) + 2;
  if (rows == 0) return 0;
  const float* q = c.buffer<const float>(0, c.times(rows, W));
  const float* gate = c.buffer<const float>(1, c.times(rows, W));
  const u64 S = slots_in(c, 2, c.times(ctx, KV));
  const auto* kc = c.buffer<const std::uint16_t>(2, c.times(S, c.times(ctx, KV)));
  const auto* vc = c.buffer<const std::uint16_t>(3, c.times(S, c.times(ctx, KV)));
  const RowPlaces rs = read_rows(c, 4, 5, 0, rows, S, ctx);
  float* out = c.buffer<float>(6, c.times(rows, W));
  const u32* selection = c.buffer<const u32>(8, c.times(rows, width));
  // A part takes units of a row's heads (head_units.h), so that a decode
  // row spreads over the parts too; each unit's row has its positions
  // listed (and its selection checked) once per part.
  const UnitShape shape = unit_shape(kvh, group, rows, c.parts());
  const u64 uh = shape.heads(), per_row = heads / uh;
  thread_local std::vector<u64> pos;
  thread_local std::vector<float> scores, m, l, acc;
  m.resize(uh), l.resize(uh), acc.resize(uh * hd);
  const Rows part = c.rows(rows * per_row);
  // No row has index `rows`, so the first unit always builds its list. pos is thread_local and may
  // still hold positions from an earlier call.
  u64 pos_row = rows;
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 r = u / per_row, h0 = u % per_row * uh;
    if (r != pos_row) {
      const u64 p = static_cast<u64>(rs.positions[r]);
      const u32* e = selection + r * width;
      const u64 n = e[0], t = e[1];
      // n is tested before any block is read, so the loop stays inside the entry's nsel + 2 words.
      if (n > static_cast<u64>(nsel) || t > p + 1 || t % ratio != 0) fail(c, "a key selection past its row");
      pos.clear();
      for (u64 i = 0; i < n; ++i) {
        const u64 blk = e[2 + i];
        // e[1 + i] is the previous block, so repeats fail too. Ending at or before t keeps the
        // list strictly increasing and within 0 .. p.
        if ((i > 0 && blk <= e[1 + i]) || (blk + 1) * ratio > t) fail(c, "a key selection past its row");
        for (u64 j = 0; j < ratio; ++j) pos.push_back(blk * ratio + j);
      }
      for (u64 j = t; j <= p; ++j) pos.push_back(j);
      pos_row = r;
    }
    scores.resize(uh * pos.size());
    // The first cache value of the unit's first key head. With group = 2, h0 = 2 starts at key
    // head 1, hd values in; positions then lie KV apart.
    const u64 base = u64{rs.slots[r]} * ctx * KV + h0 / group * hd;
    routines().attend(q + r * W + h0 * hd, shape.kv, shape.q, hd, kc + base, vc + base, KV, pos.data(), pos.size(),
                      scale, scores.data(), m.data(), l.data(), acc.data());
    for (u64 h = 0; h < uh; ++h) {
      const u64 at = r * W + (h0 + h) * hd;
      // Where l[h] is not positive, as when no weight was summed, the output is 0 instead of a
      // division by zero.
      for (u64 j = 0; j < hd; ++j) out[at + j] = (l[h] > 0.0f ? acc[h * hd + j] / l[h] : 0.0f) * sigmoid(gate[at + j]);
    }
  }
  return 0;
}

}  // namespace kelvo::kernels
