// deltanet.cpp: the entries of conv_silu, gated_delta_dk128, gated_norm,
// gdn_prepare and gdn_chunk_s4 (deltanet.h).
#include "engine/models/kernels/deltanet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/scalars.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/row_tables.h"

namespace kelvo::kernels {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

struct Block {
  u64 kh, vh, kd, vd, C;
  float eps;
  bool rt, snapshot, tree, sigmoid, replay, from_snapshot;
};

Block read_block(const Call& c, unsigned index) {
  const u32* k = c.buffer<const u32>(index, 13);
  Block b{k[0], k[1], k[2], k[3], k[4], 0.0f, k[7] != 0, k[8] != 0, k[9] != 0, k[12] != 0, k[10] != 0, k[11] != 0};
  std::memcpy(&b.eps, k + 6, 4);
  if (b.replay && (b.snapshot || b.tree)) fail(c, "a replay takes no snapshot and no tree");
  if (b.kh == 0 || b.vh == 0 || b.vh % b.kh != 0 || b.C != 2 * b.kh * b.kd + b.vh * b.vd) fail(c, "bad head layout");
  return b;
}

struct Seg {
  std::int32_t slot, first, rows, start;
};
struct TreeRec {
  std::int32_t parent;
  u32 mask;
  std::int32_t start, cache;
};

// The segments (count along `axis` / per) and the rows they cover.
const Seg* read_segments(const Call& c, unsigned index, u64 count, u64* rows_end, u64* last_slot) {
  const Seg* s = c.buffer<const Seg>(index, count);
  *rows_end = 0;
  *last_slot = 0;
  for (u64 i = 0; i < count; ++i) {
    if (s[i].first < 0 || s[i].rows < 0 || s[i].slot < 0) fail(c, "negative segment field");
    *rows_end = std::max<u64>(*rows_end, static_cast<u64>(s[i].first) + static_cast<u64>(s[i].rows));
    *last_slot = std::max<u64>(*last_slot, static_cast<u64>(s[i].slot));
  }
  return s;
}

// A replay reads its inputs from the tape: row i of the segments is tape row
// rollback_rows[i]. Otherwise row i is row i.
struct RowMap {
  const std::int32_t* tape = nullptr;
  u64 operator()(u64 i) const { return tape ? static_cast<u64>(tape[i]) : i; }
};

RowMap row_map(const Call& c, const Block& b, unsigned index, u64 rows, u64* input_rows) {
  RowMap m;
  *input_rows = rows;
  if (!b.replay) return m;
  m.tape = c.buffer<const std::int32_t>(index, rows);
  *input_rows = 0;
  for (u64 i = 0; i < rows; ++i) {
    if (m.tape[i] < 0) fail(c, "negative tape row");
    *input_rows = std::max<u64>(*input_rows, static_cast<u64>(m.tape[i]) + 1);
  }
  return m;
}

// The tree records of `rows` rows; a parent is an earlier row or -1.
const TreeRec* read_tree(const Call& c, unsigned index, u64 rows) {
  const TreeRec* t = c.buffer<const TreeRec>(index, rows);
  for (u64 r = 0; r < rows; ++r) {
    if (t[r].parent < -1 || t[r].parent >= static_cast<std::int64_t>(r)) fail(c, "bad tree");
  }
  return t;
}

// Rows of a tree row's chain at most (deeper rows replay its last ones).
constexpr std::size_t kChainRows = 33;

// Row q's ancestors in the pass, root first, q last.
std::vector<u64> chain(const TreeRec* tree, u64 q) {
  std::vector<u64> path;
  for (std::int64_t r = static_cast<std::int64_t>(q); r >= 0 && path.size() < kChainRows; r = tree[r].parent) {
    path.push_back(static_cast<u64>(r));
  }
  std::reverse(path.begin(), path.end());
  return path;
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// q and k of one key head, L2-normalised; q also scaled by 1 / sqrt(kd).
void prep_qk(const float* q, const float* k, u64 kd, float* qn, float* kn) {
  float sq = 0.0f, sk = 0.0f;
  for (u64 i = 0; i < kd; ++i) {
    sq += q[i] * q[i];
    sk += k[i] * k[i];
  }
  const float iq = 1.0f / std::sqrt(sq + 1e-6f) / std::sqrt(static_cast<float>(kd));
  const float ik = 1.0f / std::sqrt(sk + 1e-6f);
  for (u64 i = 0; i < kd; ++i) {
    qn[i] = q[i] * iq;
    kn[i] = k[i] * ik;
  }
}

inline float softplus(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

// {beta, decay} of one row and value head.
inline void gates(float a, float b, float a_log, float dt_bias, float* beta, float* decay) {
  *beta = sigmoid(b);
  *decay = std::exp(-std::exp(a_log) * softplus(a + dt_bias));
}

// A row of one value head for routines().delta_rows: qn and kn normalised,
// v the head's values, out its outputs (null: none).
DeltaRow delta_row(const float* qn, const float* kn, const float* v, float* out, float beta, float decay) {
  return DeltaRow{kn, qn, v, out, beta, decay, routines().fdot(kn, qn, kDeltaKd)};
}

}  // namespace

int run_conv_silu(const Call& c, int) {
  const Block b = read_block(c, 5);
  const u64 C = b.C, segs = c.groups(1);
  if (segs == 0) return 0;
  u64 rows = 0, last_slot = 0;
  const Seg* seg = read_segments(c, 4, segs, &rows, &last_slot);
  if (rows == 0) return 0;
  u64 input_rows = 0;
  const RowMap in_row = row_map(c, b, 8, rows, &input_rows);
  const float* x = c.buffer<const float>(0, c.times(input_rows, C));
  // A replay writes states only: every layer's replay shares one region, so
  // they must not all write their outputs into the one buffer bound here.
  float* out = b.replay ? nullptr : c.buffer<float>(1, c.times(rows, C));
  float* state = c.buffer<float>(2, c.times(last_slot + 1, 3 * C));
  const auto* w = c.buffer<const std::uint16_t>(3, c.times(C, 4));
  float* snap = b.snapshot || b.from_snapshot ? c.buffer<float>(6, 3 * C) : nullptr;
  const TreeRec* tree = b.tree ? read_tree(c, 7, rows) : nullptr;
  const Rows part = c.rows(C, 16);  // channels
  if (part.size() == 0) return 0;
  const u64 c0 = part.begin, n_ch = part.size();
  thread_local std::vector<float> wf;
  thread_local std::vector<const float*> ins;
  thread_local std::vector<float*> outs;
  wf.resize(4 * n_ch);
  for (u64 ch = 0; ch < n_ch; ++ch) {
    for (u64 t = 0; t < 4; ++t) wf[t * n_ch + ch] = widen_bf16(w[(c0 + ch) * 4 + t]);
  }
  for (u64 s = 0; s < segs; ++s) {
    float* st = state + static_cast<u64>(seg[s].slot) * 3 * C;
    const u64 first = static_cast<u64>(seg[s].first), n = static_cast<u64>(seg[s].rows);
    if (b.snapshot) {
      for (u64 t = 0; t < 3; ++t) std::memcpy(snap + t * C + c0, st + t * C + c0, n_ch * 4);
    } else if (b.from_snapshot) {  // a chain replay restarts from the state before the pass
      for (u64 t = 0; t < 3; ++t) std::memcpy(st + t * C + c0, snap + t * C + c0, n_ch * 4);
    }
    if (tree) {
      // Row q's inputs before it: the state's three, then its ancestors'
      // (root first); the state stays as it was.
      std::vector<float> h(3 * n_ch);
      for (u64 q = first; q < first + n; ++q) {
        const std::vector<u64> path = chain(tree, q);
        for (u64 t = 0; t < 3; ++t) std::memcpy(h.data() + t * n_ch, st + t * C + c0, n_ch * 4);
        ins.resize(path.size());
        outs.assign(path.size(), nullptr);
        thread_local std::vector<float> discard;
        discard.resize(n_ch);
        for (std::size_t i = 0; i < path.size(); ++i) {
          ins[i] = x + path[i] * C + c0;
          outs[i] = path[i] == q ? out + q * C + c0 : discard.data();
        }
        routines().conv_silu(ins.data(), outs.data(), path.size(), wf.data(), h.data(), h.data() + n_ch,
                             h.data() + 2 * n_ch, n_ch);
      }
      continue;
    }
    ins.resize(n);
    outs.resize(n);
    for (u64 i = 0; i < n; ++i) {
      ins[i] = x + in_row(first + i) * C + c0;
      outs[i] = out ? out + (first + i) * C + c0 : nullptr;  // a replay: states only
    }
    routines().conv_silu(ins.data(), outs.data(), n, wf.data(), st + c0, st + C + c0, st + 2 * C + c0, n_ch);
  }
  return 0;
}

// Floats of a unit's state fetched before its rows are prepared: two of
// delta_rows' blocks of 16 columns.
constexpr u64 kStateLead = 2 * 16 * kDeltaKd;

int run_gated_delta(const Call& c, int) {
  const Block b = read_block(c, 8);
  if (b.kd != 128) fail(c, "key width " + std::to_string(b.kd));
  const u64 C = b.C, kd = b.kd, vd = b.vd, vh = b.vh, key_dim = b.kh * kd;
  const u64 units = c.groups(2), segs = units / vh;
  if (segs == 0) return 0;
  u64 rows = 0, last_slot = 0;
  const Seg* seg = read_segments(c, 7, segs, &rows, &last_slot);
  if (rows == 0) return 0;
  u64 input_rows = 0;
  const RowMap in_row = row_map(c, b, 11, rows, &input_rows);
  const float* x = c.buffer<const float>(0, c.times(input_rows, C));
  const float* a = c.buffer<const float>(1, c.times(input_rows, vh));
  const float* bb = c.buffer<const float>(2, c.times(input_rows, vh));
  const float* a_log = c.buffer<const float>(3, vh);
  const auto* dt = c.buffer<const std::uint16_t>(4, vh);
  const u64 head = vd * kd;
  float* state = c.buffer<float>(5, c.times(c.times(last_slot + 1, vh), head));
  float* out = b.replay ? nullptr : c.buffer<float>(6, c.times(rows, vh * vd));
  float* snap = b.snapshot || b.from_snapshot ? c.buffer<float>(9, vh * head) : nullptr;
  const TreeRec* tree = b.tree ? read_tree(c, 10, rows) : nullptr;
  // Per unit (segment, value head, piece of the vd columns): the rows'
  // normalised q and k, then the recurrence over the piece's columns (a tree
  // row: over its chain, on a copy). Each column takes the rows alone and in
  // order, so the pieces never change a bit; they come in where the heads
  // alone are too few for the parts (one sequence's 16 heads over 15 parts
  // left one part two heads).
  u64 pieces = 1;
  while (segs * vh * pieces < 4 * u64{c.parts()} && vd % (64 * pieces) == 0) pieces *= 2;
  const u64 piece = vd / pieces;
  thread_local std::vector<float> qk, work;
  thread_local std::vector<DeltaRow> dr;
  work.resize(head);
  const Rows part = c.rows(segs * vh * pieces);
  for (u64 unit = part.begin; unit < part.end; ++unit) {
    const u64 s = unit / pieces / vh, h = unit / pieces % vh, kh_i = h * b.kh / vh;
    const u64 c0 = unit % pieces * piece, c1 = c0 + piece, at = c0 * kd, bytes = piece * kd * 4;
    float* S = state + (static_cast<u64>(seg[s].slot) * vh + h) * head;
    // The piece's first columns from memory while the rows are prepared
    // (delta_rows fetches each later block of columns a block ahead).
    for (u64 i = 0; i < std::min(kStateLead, piece * kd); i += 16) __builtin_prefetch(S + at + i, 1);
    if (b.snapshot) routines().copy_stream(snap + h * head + at, S + at, piece * kd);
    if (b.from_snapshot) std::memcpy(S + at, snap + h * head + at, bytes);
    const u64 first = static_cast<u64>(seg[s].first), n = static_cast<u64>(seg[s].rows);
    // Row q's inputs, its q and k normalised into qn (2 kd floats).
    auto row_of = [&](u64 q, float* qn) {
      const u64 t = in_row(q);
      const float* row = x + t * C;
      prep_qk(row + kh_i * kd, row + key_dim + kh_i * kd, kd, qn, qn + kd);
      float beta, decay;
      gates(a[t * vh + h], bb[t * vh + h], a_log[h], widen_bf16(dt[h]), &beta, &decay);
      // A replay keeps the state only (no outputs bound).
      return delta_row(qn, qn + kd, row + 2 * key_dim + h * vd, out ? out + q * vh * vd + h * vd : nullptr, beta,
                       decay);
    };
    if (tree) {
      // A row whose parent is the row just run (a chain, as drafts come)
      // takes one step on that row's state in `work`: the steps of its
      // chain's replay in the same order, so the same bits. Any other row
      // copies the slot's state and replays its chain from the root.
      std::int64_t last = -1;
      std::size_t last_depth = 0;
      for (u64 q = first; q < first + n; ++q) {
        if (last >= 0 && tree[q].parent == last && last_depth < kChainRows) {
          qk.resize(2 * kd);
          const DeltaRow step = row_of(q, qk.data());
          routines().delta_rows(work.data(), c0, c1, &step, 1);
          ++last_depth;
        } else {
          std::memcpy(work.data() + at, S + at, bytes);
          const std::vector<u64> path = chain(tree, q);
          qk.resize(path.size() * 2 * kd);
          dr.resize(path.size());
          for (std::size_t i = 0; i < path.size(); ++i) {
            dr[i] = row_of(path[i], qk.data() + i * 2 * kd);
            if (path[i] != q) dr[i].out = nullptr;
          }
          routines().delta_rows(work.data(), c0, c1, dr.data(), path.size());
          last_depth = path.size();
        }
        last = static_cast<std::int64_t>(q);
      }
      continue;
    }
    qk.resize(n * 2 * kd);
    dr.resize(n);
    for (u64 i = 0; i < n; ++i) dr[i] = row_of(first + i, qk.data() + i * 2 * kd);
    routines().delta_rows(S, c0, c1, dr.data(), n);
  }
  return 0;
}

int run_gated_norm(const Call& c, int) {
  const Block b = read_block(c, 4);
  const u64 vh = b.vh, vd = b.vd, W = vh * vd, rows = c.groups(1);
  if (rows == 0) return 0;
  const float* o = c.buffer<const float>(0, c.times(rows, W));
  const float* z = c.buffer<const float>(1, c.times(rows, W));
  const auto* w = c.buffer<const std::uint16_t>(2, vd);
  float* y = c.buffer<float>(3, c.times(rows, W));
  std::uint8_t* tables = nullptr;
  float* sums = nullptr;
  if (b.rt) {
    if (W % 64 != 0) fail(c, "row tables of " + std::to_string(W) + " columns");
    tables = c.buffer<std::uint8_t>(5, c.times((rows + 7) / 8, 16 * W));
    sums = c.buffer<float>(6, c.times((rows + 7) / 8, 8 * (W / 64)));
  }
  thread_local std::vector<float> wf;
  wf.resize(vd);
  for (u64 i = 0; i < vd; ++i) wf[i] = widen_bf16(w[i]);
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    routines().gated_norm(o + r * W, z + r * W, wf.data(), vh, vd, b.eps, b.sigmoid ? 1 : 0, y + r * W);
    if (b.rt) {
      const TableRow t = table_row(tables, sums, W, r);
      routines().qprep(y + r * W, W, 4, t.q8, t.dv, t.e);
    }
  }
  return 0;
}

namespace {

constexpr u64 kChunkRows = kDeltaChunk, kKeyBlock = 2 * kDeltaChunk * 128, kValueBlock = 1296;
static_assert(kDeltaGates <= kValueBlock, "a chunk's gates in its value block");

struct ChunkBlock {
  u64 kh, vh, C, chunks, f;
};

ChunkBlock read_chunk_block(const Call& c, unsigned index) {
  const u32* k = c.buffer<const u32>(index, 5);
  ChunkBlock b{k[0], k[1], k[2], k[3], k[4]};
  if (b.kh == 0 || b.vh == 0 || b.vh % b.kh != 0 || b.C != 2 * b.kh * 128 + b.vh * 128 || b.chunks == 0) {
    fail(c, "bad chunk layout");
  }
  return b;
}

// A segment of more rows than its chunks hold is refused.
void check_segments(const Call& c, const Seg* seg, u64 segs, u64 chunks) {
  for (u64 s = 0; s < segs; ++s) {
    if ((static_cast<u64>(seg[s].rows) + kChunkRows - 1) / kChunkRows > chunks) fail(c, "a segment longer than its chunks");
  }
}

}  // namespace

int run_gdn_prepare(const Call& c, int) {
  const ChunkBlock k = read_chunk_block(c, 6);
  const u64 segs = c.groups(2);
  if (segs == 0) return 0;
  u64 rows = 0, last_slot = 0;
  const Seg* seg = read_segments(c, 5, segs, &rows, &last_slot);
  if (rows == 0) return 0;
  const float* x = c.buffer<const float>(0, c.times(rows, k.C));
  const float* a = c.buffer<const float>(1, c.times(rows, k.vh));
  const float* bb = c.buffer<const float>(2, c.times(rows, k.vh));
  const float* a_log = c.buffer<const float>(3, k.vh);
  const auto* dt = c.buffer<const std::uint16_t>(4, k.vh);
  const u64 units = segs * k.chunks;
  check_segments(c, seg, segs, k.chunks);
  if (k.f < units * k.kh * kKeyBlock) fail(c, "value blocks inside the key blocks");
  float* scratch = c.buffer<float>(7, k.f + units * k.vh * kValueBlock);
  const u64 kd = 128, key_dim = k.kh * kd, group = k.vh / k.kh;
  // Parts take (segment, chunk, value head) blocks: a segment's chunks alone
  // were too few to balance the parts. The first value head of a key head
  // writes the chunk's rows; the others make the same rows for their gates.
  thread_local std::vector<float> own_rows;
  own_rows.resize(kKeyBlock);
  const Rows part = c.rows(units * k.vh);
  for (u64 uh = part.begin; uh < part.end; ++uh) {
    const u64 u = uh / k.vh, h = uh % k.vh, s = u / k.chunks, ch = u % k.chunks, g = h / group;
    const u64 first = static_cast<u64>(seg[s].first) + ch * kChunkRows;
    const u64 end = static_cast<u64>(seg[s].first) + std::min<u64>(static_cast<u64>(seg[s].rows), (ch + 1) * kChunkRows);
    const u64 n = end > first ? end - first : 0;
    float* gate_block = scratch + k.f + uh * kValueBlock;
    if (n == 0) {
      std::fill(gate_block, gate_block + kDeltaGates, 0.0f);
      continue;
    }
    float beta[kChunkRows], decay[kChunkRows];
    for (u64 t = 0; t < n; ++t) {
      const u64 q = first + t;
      gates(a[q * k.vh + h], bb[q * k.vh + h], a_log[h], widen_bf16(dt[h]), beta + t, decay + t);
    }
    float* rows_out = h % group == 0 ? scratch + (u * k.kh + g) * kKeyBlock : own_rows.data();
    const float* row = x + first * k.C;
    routines().delta_chunk_prep(row + g * kd, row + key_dim + g * kd, k.C, beta, decay, n, rows_out, gate_block);
  }
  return 0;
}

// Both kernels ask for finer parts (entries.h), one a block of work at
// most: with a chunk's rows and gates made once (gdn_prepare), a part's
// blocks carry no setup of their own that more parts would repeat.
std::uint32_t gdn_prepare_parts(const Call& c) { return finer_parts(c, c.groups(0) * c.groups(1) * c.groups(2)); }

std::uint32_t gdn_chunk_parts(const Call& c) {
  const ChunkBlock k = read_chunk_block(c, 4);
  return finer_parts(c, c.groups(1) * k.vh * (kDeltaKd / kChunkRows));
}

int run_gdn_chunk(const Call& c, int) {
  const ChunkBlock k = read_chunk_block(c, 4);
  const u64 segs = c.groups(1), kd = 128, vd = 128, head = kd * vd;
  if (segs == 0) return 0;
  u64 rows = 0, last_slot = 0;
  const Seg* seg = read_segments(c, 3, segs, &rows, &last_slot);
  if (rows == 0) return 0;
  const float* x = c.buffer<const float>(0, c.times(rows, k.C));
  float* state = c.buffer<float>(1, c.times(c.times(last_slot + 1, k.vh), head));
  float* out = c.buffer<float>(2, c.times(rows, k.vh * vd));
  const u64 units = segs * k.chunks;
  const float* scratch = c.buffer<const float>(5, k.f + units * k.vh * kValueBlock);
  check_segments(c, seg, segs, k.chunks);
  if (k.f < units * k.kh * kKeyBlock) fail(c, "value blocks inside the key blocks");
  const u64 key_dim = k.kh * kd, blocks = vd / kChunkRows, group = k.vh / k.kh;
  // A part takes a run of the (segment, value head, block of 16 columns)
  // blocks. Each column goes through the chunks alone, so no split changes
  // a bit; a run's columns go through each chunk together and share its
  // rows and gates, made once per chunk by gdn_prepare (made by each run
  // that needed them, a head split over two parts made them twice, and a
  // part of a few blocks spent as long on them as on its blocks).
  thread_local std::vector<DeltaChunk> dc;
  const Rows part = c.rows(segs * k.vh * blocks);
  for (u64 b0 = part.begin; b0 < part.end;) {
    const u64 unit = b0 / blocks, b1 = std::min(part.end, (unit + 1) * blocks);
    const u64 s = unit / k.vh, h = unit % k.vh, g = h / group;
    const u64 c0 = (b0 - unit * blocks) * kChunkRows, c1 = (b1 - unit * blocks) * kChunkRows;
    b0 = b1;
    float* S = state + (static_cast<u64>(seg[s].slot) * k.vh + h) * head;
    const u64 first = static_cast<u64>(seg[s].first), n = static_cast<u64>(seg[s].rows);
    dc.clear();
    for (u64 ch = 0; ch * kChunkRows < n; ++ch) {
      const u64 u = s * k.chunks + ch, t0 = first + ch * kChunkRows, m = std::min(kChunkRows, n - ch * kChunkRows);
      dc.push_back(DeltaChunk{scratch + (u * k.kh + g) * kKeyBlock, scratch + k.f + (u * k.vh + h) * kValueBlock,
                              x + t0 * k.C + 2 * key_dim + h * vd, k.C, m, out + t0 * k.vh * vd + h * vd, k.vh * vd});
    }
    if (!dc.empty()) routines().delta_chunks(S, c0, c1, dc.data(), dc.size());
  }
  return 0;
}

}  // namespace kelvo::kernels
