// brenlow_experts.cpp: the entries of the Brenlow 2 routing and NVFP4 expert
// kernels (formulas in brenlow.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/models/kernels/brenlow.h"
#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/moe.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u64 kTilePairs = 32;    // pairs of one work tile
constexpr u64 kVectorColumns = 16;  // output columns of one vector unit
constexpr u64 kTileColumns = 32;    // output columns of one tiled unit

// The MoE constant block shared by the expert kernels.
struct Moe {
  u64 rows, E, K, H, I;
  float route_scale, gate_cap, up_cap;
  u64 pairs() const { return rows * K; }
};

Moe moe_of(const Call& c, unsigned index) {
  const u32* k = c.buffer<const u32>(index, 8);
  Moe m{k[0], k[1], k[2], k[4], k[5], f32_at(c, index, 3), f32_at(c, index, 6), f32_at(c, index, 7)};
  if (m.E == 0 || m.K == 0 || m.K > m.E) {
    fail(c, std::to_string(m.K) + " choices of " + std::to_string(m.E) + " experts");
  }
  return m;
}

// NaN ranks below every number, so it is never chosen before one.
inline float rank_of(float v) { return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v; }

u64 tile_records(u64 pairs, u64 experts) { return 1 + (pairs + kTilePairs - 1) / kTilePairs + std::min(experts, pairs); }

}  // namespace

int run_br_route(const Call& c, int) {
  if (c.part() != 0) return 0;  // one threadgroup: grouping and tiling are one pass
  const Moe m = moe_of(c, 6);
  const u64 P = m.pairs(), E = m.E;
  const float* logits = c.buffer<const float>(0, c.times(m.rows, E));
  const float* bias = c.buffer<const float>(1, E);
  u32* idx = c.buffer<u32>(2, P);
  float* w = c.buffer<float>(3, P);
  u32* pairs = c.buffer<u32>(4, c.times(P, 2));
  u32* offsets = c.buffer<u32>(5, E + 1);
  u32* active = c.buffer<u32>(7, 1 + std::min(E, P));
  u32* tiles = c.buffer<u32>(8, c.times(tile_records(P, E), 4));
  std::vector<float> score(E), key(E);
  std::vector<std::uint8_t> taken(E);
  std::fill(offsets, offsets + E + 1, 0u);
  for (u64 r = 0; r < m.rows; ++r) {
    for (u64 e = 0; e < E; ++e) {
      score[e] = 1.0f / (1.0f + std::exp(-logits[r * E + e]));
      key[e] = rank_of(score[e] + bias[e]);
    }
    std::fill(taken.begin(), taken.end(), std::uint8_t{0});
    float total = 0;
    for (u64 j = 0; j < m.K; ++j) {
      u64 best = E;
      for (u64 e = 0; e < E; ++e) {
        if (!taken[e] && (best == E || key[e] > key[best])) best = e;
      }
      taken[best] = 1;
      idx[r * m.K + j] = static_cast<u32>(best);
      total += score[best];
      ++offsets[best + 1];
    }
    for (u64 j = 0; j < m.K; ++j) {
      w[r * m.K + j] = total > 0 ? m.route_scale * (score[idx[r * m.K + j]] / total) : 0.0f;
    }
  }
  group_pairs(idx, P, m.K, E, offsets, pairs, active);
  u32 tile_count = 0;
  for (u64 a = 0; a < active[0]; ++a) {
    const u32 e = active[1 + a];
    for (u32 first = offsets[e]; first < offsets[e + 1]; first += kTilePairs) {
      u32* t = tiles + 4 * (1 + u64{tile_count++});
      t[0] = e, t[1] = first, t[2] = std::min<u32>(kTilePairs, offsets[e + 1] - first), t[3] = 0;
    }
  }
  tiles[0] = tile_count, tiles[1] = tiles[2] = tiles[3] = 0;
  return 0;
}

namespace {

// One expert product's bindings (br_moe_gu: N = 2I, K = H, input row = the
// pair's row; br_moe_down: N = H, K = I, input row = the pair's output row).
struct Product {
  Moe m;
  u64 N, K;
  bool by_pair;
  const std::uint8_t *codes, *scales, *input;
  const float *amax, *outer, *input_scale;
  float* out;
  const u32 *pairs, *offsets;
};

Product product_of(const Call& c, bool down) {
  Product p{};
  p.m = moe_of(c, 9);
  p.N = down ? p.m.H : 2 * p.m.I;
  p.K = down ? p.m.I : p.m.H;
  p.by_pair = down;
  if (p.K == 0 || p.K % 16 != 0) fail(c, "an input width that is not a multiple of 16");
  const u64 E = p.m.E, P = p.m.pairs(), inputs = down ? P : p.m.rows;
  p.codes = c.buffer<const std::uint8_t>(0, c.times(c.times(E, p.N), p.K / 2));
  p.scales = c.buffer<const std::uint8_t>(1, c.times(c.times(E, p.N), p.K / 16));
  p.amax = c.buffer<const float>(2, E);
  p.outer = c.buffer<const float>(3, E);
  p.input = c.buffer<const std::uint8_t>(4, c.times(inputs, p.K));
  p.input_scale = c.buffer<const float>(5, inputs);
  p.out = c.buffer<float>(6, c.times(P, p.N));
  p.pairs = c.buffer<const u32>(7, c.times(P, 2));
  p.offsets = c.buffer<const u32>(8, E + 1);
  return p;
}

// The decoded NVFP4 scalars: twice each e2m1 value (an integer) and every
// e4m3 value.
struct Tables {
  std::int8_t twice[16];
  float e4m3[256];
  Tables() {
    for (unsigned i = 0; i < 16; ++i) twice[i] = static_cast<std::int8_t>(2 * e2m1_value(static_cast<std::uint8_t>(i)));
    for (unsigned i = 0; i < 256; ++i) e4m3[i] = e4m3_value(static_cast<std::uint8_t>(i));
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

// One float per 8 columns of a row of k values: its block scale times `f`
// (2^118: a quarter of it times 2^120, fp4dot's xs).
void lane_scales(const std::uint8_t* block_scales, u64 k, float f, float* out) {
  const Tables& t = tables();
  for (u64 l = 0; l < k / 8; ++l) out[l] = t.e4m3[block_scales[l / 2]] * f;
}

// Columns n0 .. n1 - 1 of pairs first .. first + count - 1 of expert e
// (fp4dot, routines.h). Both the vector and the tiled kernels compute every
// value through here, so they give the same bits.
void expert_columns(const Call& c, const Product& p, u64 e, u64 first, u64 count, u64 n0, u64 n1) {
  const u64 K = p.K;
  if (e >= p.m.E) fail(c, "expert id " + std::to_string(e));
  if (p.offsets[e] > p.offsets[e + 1] || p.offsets[e + 1] > p.m.pairs() || first < p.offsets[e] ||
      first + count > p.offsets[e + 1]) {
    fail(c, "pair range of expert " + std::to_string(e));
  }
  const Tables& t = tables();
  // Per worker thread, kept between units (a unit is small at decode).
  thread_local std::vector<std::int8_t> xe, xo;
  thread_local std::vector<std::int32_t> xc;
  thread_local std::vector<float> xs, scale, dots;
  thread_local std::vector<u64> dest;
  xe.resize(count * K / 2), xo.resize(count * K / 2), xc.resize(count * K / 8), xs.resize(count * K / 8);
  scale.resize(count), dots.resize(count), dest.resize(count);
  for (u64 i = 0; i < count; ++i) {
    const u64 row = p.pairs[2 * (first + i)], choice = p.pairs[2 * (first + i) + 1];
    if (row >= p.m.rows || choice >= p.m.K) fail(c, "pair " + std::to_string(first + i));
    dest[i] = row * p.m.K + choice;
    const u64 in = p.by_pair ? dest[i] : row;
    const std::uint8_t* codes = p.input + in * K;
    for (u64 j = 0; j < K / 2; ++j) {
      xe[i * K / 2 + j] = t.twice[codes[j] & 15];
      xo[i * K / 2 + j] = t.twice[codes[j] >> 4];
    }
    for (u64 l = 0; l < K / 8; ++l) {
      std::int32_t s = 0;
      for (u64 j = 4 * l; j < 4 * l + 4; ++j) s += xe[i * K / 2 + j] + xo[i * K / 2 + j];
      xc[i * K / 8 + l] = -12 * s;
    }
    lane_scales(codes + K / 2, K, 0x1p118f, xs.data() + i * K / 8);
    scale[i] = p.input_scale[in];
  }
  const float factor = p.amax[e] / p.outer[e];
  const auto fp4dot = routines().fp4dot;
  for (u64 n = n0; n < n1; ++n) {
    const u64 w_row = e * p.N + n;
    fp4dot(p.codes + w_row * (K / 2), p.scales + w_row * (K / 16), xe.data(), xo.data(), xc.data(), xs.data(), K,
           count, dots.data());
    for (u64 i = 0; i < count; ++i) p.out[dest[i] * p.N + n] = dots[i] * factor * scale[i];
  }
}

// This call's share of `units` units of `columns` columns of N, where a
// block of unit u weighs weight(u) >= 1: the block starting at weight w into
// the sequence of every unit's blocks goes to share w x shares / total, so
// the shares get about equal weight. A call is share slice x parts + part
// of slices x parts (the optional block at binding 12: slice, slices; one
// slice without it): a product encoded as several dispatches of one region
// gives the pool that many more, smaller tasks to claim, so a part that
// runs slow (its processor taken, its memory reads slower) holds up the
// region by a smaller share. unit(u, n0, n1), once for each run of the
// share's column blocks in one unit (its inputs are prepared once for the
// run; every column is computed alone, so neither the runs nor the shares
// change a bit).
template <typename Weight, typename Unit>
void each_unit(const Call& c, u64 units, u64 N, u64 columns, Weight weight, Unit unit) {
  u64 slice = 0, slices = 1;
  if (c.bound_bytes(12) != 0) {
    const u32* k = c.buffer<const u32>(12, 2);
    slice = k[0], slices = k[1];
    if (slices == 0 || slice >= slices) fail(c, "slice " + std::to_string(slice) + " of " + std::to_string(slices));
  }
  const u64 blocks = (N + columns - 1) / columns, parts = c.times(slices, c.parts());
  const u64 share = slice * c.parts() + c.part();
  u64 total = 0;
  for (u64 u = 0; u < units; ++u) total += c.times(blocks, weight(u));
  // The weights at which this share's blocks start: lo .. hi - 1.
  const u64 lo = (c.times(share, total) + parts - 1) / parts;
  const u64 hi = (c.times(share + 1, total) + parts - 1) / parts;
  u64 at = 0;  // where unit u's first block starts
  for (u64 u = 0; u < units && at < hi; ++u) {
    const u64 w = weight(u);
    const u64 first = lo > at ? std::min(blocks, (lo - at + w - 1) / w) : 0;
    const u64 end = std::min(blocks, (hi - at + w - 1) / w);
    if (first < end) unit(u, first * columns, std::min(N, end * columns));
    at += blocks * w;
  }
}

// A block's weight: reading its weight rows takes about as long as four
// pairs' products over them (the avx2 path on a busy memory bus), and each
// of its pairs adds one. Bounded, so that a faulty table cannot overflow it.
u64 block_weight(u64 pairs) { return 4 + std::min(pairs, kTilePairs); }

int run_expert_product(const Call& c, bool down, bool tiled) {
  const Product p = product_of(c, down);
  if (p.m.rows == 0 || p.N == 0) return 0;
  const u64 most = std::min(p.m.E, p.m.pairs());
  const u32* active = c.buffer<const u32>(10, 1);
  if (active[0] > most) fail(c, std::to_string(active[0]) + " active experts of at most " + std::to_string(most));
  if (!tiled) {
    active = c.buffer<const u32>(10, 1 + u64{active[0]});
    const auto weight = [&](u64 a) {
      const u64 e = active[1 + a];
      return block_weight(e < p.m.E && p.offsets[e] < p.offsets[e + 1] ? p.offsets[e + 1] - p.offsets[e] : 0);
    };
    each_unit(c, std::min<u64>(active[0], c.groups(1)), p.N, kVectorColumns, weight, [&](u64 a, u64 n0, u64 n1) {
      const u64 e = active[1 + a];
      if (e >= p.m.E) fail(c, "expert id " + std::to_string(e));
      expert_columns(c, p, e, p.offsets[e], p.offsets[e + 1] - p.offsets[e], n0, n1);
    });
    return 0;
  }
  const u32* tiles = c.buffer<const u32>(11, 4);
  if (tiles[0] + 1 > tile_records(p.m.pairs(), p.m.E)) fail(c, std::to_string(tiles[0]) + " tiles");
  tiles = c.buffer<const u32>(11, c.times(1 + u64{tiles[0]}, 4));
  const auto weight = [&](u64 t) { return block_weight(tiles[4 * (1 + t) + 2]); };
  each_unit(c, std::min<u64>(tiles[0], c.groups(1)), p.N, kTileColumns, weight, [&](u64 t, u64 n0, u64 n1) {
    const u32* tile = tiles + 4 * (1 + t);
    if (tile[2] > kTilePairs) fail(c, "a tile of more than 32 pairs");
    expert_columns(c, p, tile[0], tile[1], tile[2], n0, n1);
  });
  return 0;
}

}  // namespace

int run_br_moe(const Call& c, int variant) { return run_expert_product(c, (variant & 1) != 0, (variant & 2) != 0); }

int run_br_moe_comb(const Call& c, int) {
  const Moe m = moe_of(c, 3);
  const u64 H = m.H, K = m.K, rows = std::min<u64>(m.rows, c.groups(1));
  if (rows == 0 || H == 0) return 0;
  float* routed = c.buffer<float>(0, c.times(rows, H));
  const float* out = c.buffer<const float>(1, c.times(rows * K, H));
  const float* w = c.buffer<const float>(2, rows * K);
  // Shared by (row, run of 256 columns): a decode step's row spreads over the parts.
  constexpr u64 kRun = 256;
  const u64 runs = (H + kRun - 1) / kRun;
  const Rows part = c.rows(c.times(rows, runs));
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 r = u / runs, n0 = u % runs * kRun, n1 = std::min(H, n0 + kRun);
    for (u64 n = n0; n < n1; ++n) {
      float acc = 0;
      for (u64 j = 0; j < K; ++j) acc += w[r * K + j] * out[(r * K + j) * H + n];
      routed[r * H + n] = acc;
    }
  }
  return 0;
}

}  // namespace kelvo::kernels
