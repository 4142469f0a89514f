// hc.cpp: the entries of hc_norm, hc_up_mix, hc_act, hc_mix, hc_inject,
// fill_zero, rms_wide and hc_add_all (hc.h).
#include "engine/models/kernels/hc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/kernels/row_form.h"
#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/isa.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/row_tables.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u64 = std::uint64_t;

constexpr u64 kFastStreams = 4, kFastRank = 256;
constexpr u64 kRowBlock = 64;  // hc_up_mix's rows per up product
constexpr u64 kRowSplit = 32;  // from this many rows hc_up_mix splits its rows
constexpr u64 kTableStreamCols = 128;

float f32_at(const std::uint32_t* k, int i) {
  float f;
  std::memcpy(&f, k + i, 4);
  return f;
}

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The activation and the stream weights of one row of the mixer's down
// product d (hc.h: act, weights).
void act_row(const float* d, u64 r, float* act) { routines().silu(d, act, r); }
void weights_row(const float* d, u64 r, u64 e, u64 hc, float inv_hc, float* weights) {
  const bool gated = e > r;
  for (u64 s = 0; s < hc; ++s) weights[s] = gated ? 2.0f * sigmoid(d[r + s]) : inv_hc;
}

// out = sum over s of (inv_hc + u[s]) x n[s] for one channel (hc.h: mix).
inline float mix_channel(const float* u, u64 u_stride, const float* n, u64 n_stride, u64 hc, float inv_hc) {
  float acc = 0.0f;
  for (u64 s = 0; s < hc; ++s) acc = acc + (inv_hc + u[s * u_stride]) * n[s * n_stride];
  return acc;
}

// stream[i][s] += w[i][s] x x[i] over the part's rows; weight 1 without
// `weights` (the same bits as adding x).
void add_to_streams(float* streams, const float* x, const float* weights, u64 H, u64 hc, Rows part) {
  for (u64 i = part.begin; i < part.end; ++i) {
    for (u64 s = 0; s < hc; ++s) {
      float* stream = streams + (i * hc + s) * H;
      const float w = weights != nullptr ? weights[i * hc + s] : 1.0f;
      for (u64 h = 0; h < H; ++h) stream[h] = stream[h] + w * x[i * H + h];
    }
  }
}

void check_inv(const Call& c, float inv_hc) {
  if (!(inv_hc > 0.0f) || !(inv_hc <= 1.0f)) fail(c, "1/hc is not in (0, 1]");
}

}  // namespace

int run_hc_norm(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(3, 6);
  const u64 H = k[0], hc = k[1], rows = c.groups(1);
  const float eps = f32_at(k, 2);
  const bool listed = k[3] != 0, inject = k[4] != 0, tables_too = k[5] != 0;
  if (rows == 0 || H == 0 || hc == 0) return 0;
  if (listed && inject) fail(c, "an inject with a row list");
  // A stream's part of a row's tables is the row's own only where the
  // stream starts a whole q8 chunk (routines.h), which 128 columns are on
  // every path.
  if (tables_too && H % kTableStreamCols != 0) {
    fail(c, "row tables of streams of " + std::to_string(H) + " values (off " + std::to_string(kTableStreamCols) + ")");
  }
  const std::uint32_t* list = listed ? c.buffer<const std::uint32_t>(4, rows) : nullptr;
  u64 in_rows = rows;
  if (list != nullptr) {
    in_rows = 0;
    for (u64 i = 0; i < rows; ++i) in_rows = std::max<u64>(in_rows, u64{list[i]} + 1);
  }
  const u64 W = c.times(hc, H);
  float* streams = c.buffer<float>(0, c.times(in_rows, W));
  const auto* weight = c.buffer<const std::uint16_t>(1, W);
  float* out = c.buffer<float>(2, c.times(rows, W));
  const float* source = inject ? c.buffer<const float>(5, c.times(rows, H)) : nullptr;
  const float* iw = inject ? c.buffer<const float>(6, c.times(rows, hc)) : nullptr;
  std::uint8_t* tables = tables_too ? c.buffer<std::uint8_t>(7, c.times((rows + 7) / 8, c.times(16, W))) : nullptr;
  float* sums = tables_too ? c.buffer<float>(8, c.times((rows + 7) / 8, 8 * (W / 64))) : nullptr;
  // Parts take (row, stream) pairs: each stream's inject, norm and tables
  // touch it alone.
  const Rows part = c.rows(c.times(rows, hc));
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 i = u / hc, s = u % hc;
    float* stream = streams + (list ? list[i] : i) * W + s * H;
    if (inject) {
      const float w = iw[i * hc + s];
      const float* x = source + i * H;
      for (u64 h = 0; h < H; ++h) stream[h] = stream[h] + w * x[h];
    }
    float* y = out + i * W + s * H;
    routines().rmsnorm(stream, weight + s * H, 0.0f, eps, H, y);
    if (tables_too) {
      const TableRow t = table_row(tables, sums, W, i);
      routines().qprep(y, H, 4, t.q8 + s * H, t.dv + s * H / 8, t.e + s * H / 64);
    }
  }
  return 0;
}

int run_hc_up_mix(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(7, 6);
  const u64 H = k[0], rows = k[1], e = k[2];
  const float inv_hc = f32_at(k, 3);
  const bool clear_x = k[4] != 0, tables_too = k[5] != 0;
  if (rows == 0 || H == 0) return 0;
  check_inv(c, inv_hc);
  if (H % 16 != 0) fail(c, "hidden size " + std::to_string(H) + " is off 16");
  if (tables_too && H % kTableStreamCols != 0) {
    fail(c, "row tables of " + std::to_string(H) + " values (off " + std::to_string(kTableStreamCols) + ")");
  }
  if (e != kFastRank && e != kFastRank + kFastStreams) fail(c, "e = " + std::to_string(e) + " is not 256 or 260");
  const u64 hc = kFastStreams, r = kFastRank, W = c.times(hc, H);
  QMatrix up;
  up.K = r;
  up.bits = 4;
  up.row_bytes = r / 2;
  up.row_groups = r / 64;
  up.words = c.buffer<const std::uint8_t>(0, c.times(W, up.row_bytes));
  up.scales = c.buffer<const std::uint16_t>(1, c.times(W, up.row_groups));
  up.biases = c.buffer<const std::uint16_t>(2, c.times(W, up.row_groups));
  const float* down = c.buffer<const float>(3, c.times(rows, e));
  const float* norm = c.buffer<const float>(4, c.times(rows, W));
  float* out = c.buffer<float>(5, c.times(rows, H));
  float* weights = c.buffer<float>(6, c.times(rows, hc));
  float* x = clear_x ? c.buffer<float>(8, c.times(rows, H)) : nullptr;
  std::uint8_t* tables = tables_too ? c.buffer<std::uint8_t>(9, c.times((rows + 7) / 8, c.times(16, H))) : nullptr;
  float* sums = tables_too ? c.buffer<float>(10, c.times((rows + 7) / 8, 8 * (H / 64))) : nullptr;

  thread_local RowForm form;
  thread_local std::vector<float> act;
  // The activations of rows a0 .. a0 + na - 1 in the 8-bit form (form row i
  // is row a0 + i).
  const auto prepare = [&](u64 a0, u64 na) -> const QRows& {
    act.resize(na * r);
    for (u64 i = 0; i < na; ++i) act_row(down + (a0 + i) * e, r, act.data() + i * r);
    return form.make([&](u64 i) { return act.data() + i * r; }, na, r, 4);
  };
  // Rows b0 .. b0 + nb - 1 of the prepared a (from row a0), channels ch, and
  // their tables.
  const auto mix = [&](const QRows& a, u64 a0, u64 b0, u64 nb, Rows ch) {
    routines().up_mix(a, up, norm + a0 * W, H, hc, inv_hc, b0 - a0, b0 - a0 + nb, ch.begin, ch.end, out + a0 * H);
    for (u64 i = b0; tables_too && i < b0 + nb; ++i) {
      const TableRow t = table_row(tables, sums, H, i);
      routines().qprep(out + i * H + ch.begin, ch.size(), 4, t.q8 + ch.begin, t.dv + ch.begin / 8, t.e + ch.begin / 64);
    }
  };
  if (rows >= kRowSplit) {
    // A part takes its rows (in blocks of kRowBlock) with every channel, so
    // that no two parts prepare the same row.
    const Rows rr = c.rows(rows, 4);
    for (u64 b0 = rr.begin; b0 < rr.end; b0 += kRowBlock) {
      const u64 nb = std::min(kRowBlock, rr.end - b0);
      mix(prepare(b0, nb), b0, b0, nb, Rows{0, H});
    }
  } else {
    // Below that, cells of (channel unit, row), channel-major: whole vectors
    // of the path's mix (16 channels on avx512, 8 on the narrower paths), or
    // whole table chunks with the tables (a chunk's table values are its
    // own). A part's run of cells is at most a chunk's last rows, whole
    // chunks of every row, and a chunk's first rows, so the parts' shares
    // differ by one row of one chunk: 8 rows of 1024 channels with tables are
    // 16 chunks, and as whole chunks over 15 parts one part took twice the
    // others' work (as 4-row tiles of chunks, 3 tiles where most took 2).
    // With at least as many chunks as parts, a part's cells take nearly
    // every row: it prepares all the rows once for its two or three runs of
    // cells, which each made their rows' activations and form anew.
    const u64 step = tables_too ? table_chunk_cols() : active_isa() == Isa::kAvx512 ? 16 : 8, chunks = H / step;
    const Rows cells = c.rows(chunks * rows);
    const QRows* a = cells.size() > 0 ? &prepare(0, rows) : nullptr;
    for (u64 u = cells.begin; u < cells.end;) {
      const u64 first = u / rows, r0 = u % rows, left = cells.end - u;
      if (r0 == 0 && left >= rows) {
        const u64 last = first + left / rows;
        mix(*a, 0, 0, rows, Rows{first * step, last * step});
        u = last * rows;
      } else {
        const u64 nb = std::min(rows - r0, left);
        mix(*a, 0, r0, nb, Rows{first * step, (first + 1) * step});
        u += nb;
      }
    }
  }
  const Rows wr = c.rows(rows);
  for (u64 i = wr.begin; i < wr.end; ++i) {
    weights_row(down + i * e, r, e, hc, inv_hc, weights + i * hc);
    if (x != nullptr) std::memset(x + i * H, 0, H * 4);
  }
  return 0;
}

int run_hc_act(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(3, 3);
  const u64 r = k[0], e = k[1], rows = c.groups(1);
  const float inv_hc = f32_at(k, 2);
  if (rows == 0) return 0;
  check_inv(c, inv_hc);
  if (r == 0 || e < r) fail(c, "e = " + std::to_string(e) + " below r = " + std::to_string(r));
  const u64 hc = e > r ? e - r : static_cast<u64>(std::lround(1.0 / inv_hc));
  if (e > r && static_cast<u64>(std::lround(1.0 / inv_hc)) != hc) fail(c, "e - r streams disagree with 1/hc");
  const float* down = c.buffer<const float>(0, c.times(rows, e));
  float* act = c.buffer<float>(1, c.times(rows, r));
  float* weights = c.buffer<float>(2, c.times(rows, hc));
  const Rows part = c.rows(rows);
  for (u64 i = part.begin; i < part.end; ++i) {
    act_row(down + i * e, r, act + i * r);
    weights_row(down + i * e, r, e, hc, inv_hc, weights + i * hc);
  }
  return 0;
}

int run_hc_mix(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(3, 2);
  const u64 H = k[0], hc = k[1], rows = c.groups(1);
  if (rows == 0 || H == 0 || hc == 0) return 0;
  const u64 W = c.times(hc, H);
  const float* up = c.buffer<const float>(0, c.times(rows, W));
  const float* norm = c.buffer<const float>(1, c.times(rows, W));
  float* out = c.buffer<float>(2, c.times(rows, H));
  const float inv_hc = 1.0f / static_cast<float>(hc);
  const Rows part = c.rows(rows);
  for (u64 i = part.begin; i < part.end; ++i) {
    for (u64 h = 0; h < H; ++h) out[i * H + h] = mix_channel(up + i * W + h, H, norm + i * W + h, H, hc, inv_hc);
  }
  return 0;
}

int run_hc_inject(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(3, 2);
  const u64 H = k[0], hc = k[1], rows = c.groups(1);
  if (rows == 0 || H == 0 || hc == 0) return 0;
  float* streams = c.buffer<float>(0, c.times(rows, c.times(hc, H)));
  const float* x = c.buffer<const float>(1, c.times(rows, H));
  const float* weights = c.buffer<const float>(2, c.times(rows, hc));
  add_to_streams(streams, x, weights, H, hc, c.rows(rows));
  return 0;
}

int run_fill_zero(const Call& c, int) {
  const u64 n = std::min<u64>(c.constant<std::uint32_t>(1), c.threads());
  if (n == 0) return 0;
  auto* values = c.buffer<std::uint32_t>(0, n);
  const Rows part = c.rows(n, 16);
  if (part.size() > 0) std::memset(values + part.begin, 0, part.size() * 4);
  return 0;
}

int run_rms_wide(const Call& c, int) {
  const u64 W = c.constant<std::uint32_t>(3), rows = c.groups(0);
  const float eps = c.constant<float>(4);
  if (rows == 0 || W == 0) return 0;
  const float* in = c.buffer<const float>(0, c.times(rows, W));
  const auto* weight = c.buffer<const std::uint16_t>(1, W);
  float* out = c.buffer<float>(2, c.times(rows, W));
  const Rows part = c.rows(rows);
  for (u64 i = part.begin; i < part.end; ++i) routines().rmsnorm(in + i * W, weight, 0.0f, eps, W, out + i * W);
  return 0;
}

int run_hc_add_all(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(2, 2);
  const u64 H = k[0], hc = k[1], rows = c.groups(1);
  if (rows == 0 || H == 0 || hc == 0) return 0;
  float* streams = c.buffer<float>(0, c.times(rows, c.times(hc, H)));
  const float* x = c.buffer<const float>(1, c.times(rows, H));
  add_to_streams(streams, x, nullptr, H, hc, c.rows(rows));
  return 0;
}

}  // namespace kelvo::kernels
