// moe.cpp: the entries of the mixture-of-experts kernels (moe.h).
#include "engine/models/kernels/moe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/row_form.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Also the row stride of the scratch buffers in run_moe_gu, so a narrower last block still leaves
// rows 16 floats apart.
constexpr u64 kColumnBlock = 16;  // output columns of one unit of work

struct Route {
  u64 rows, experts, topk, hidden, inter;
  bool norm_topk;
  u64 pairs() const { return rows * topk; }
};

// The words are not in field order: k[3] is the flag, while k[4] and k[5] are the widths. topk
// above experts must fail here, because the selection in run_moe_route would run out of untaken
// experts and index taken[E].
Route read_route(const Call& c, unsigned index) {
  const u32* k = c.buffer<const u32>(index, 7);
  Route r{k[0], k[1], k[2], k[4], k[5], k[3] != 0};
  if (r.experts == 0 || r.topk == 0 || r.topk > r.experts) {
    fail(c, std::to_string(r.topk) + " choices of " + std::to_string(r.experts) + " experts");
  }
  return r;
}

// NaN sorts below every number, so that it is never chosen before one.
inline float key(float p) { return std::isnan(p) ? -std::numeric_limits<float>::infinity() : p; }

}  // namespace

// Part 0 does the whole job and the others return at once. Each row gets a softmax and topk picks,
// which are counted per expert in offsets as they are made; group_pairs then turns those counts
// into ranges and fills the pair and active tables.
int run_moe_route(const Call& c, int) {
  if (c.part() != 0) return 0;  // one threadgroup: the grouping is one pass
  const Route r = read_route(c, 5);
  const u64 n = r.pairs(), E = r.experts;
  const float* logits = c.buffer<const float>(0, c.times(r.rows, E));
  u32* idx = c.buffer<u32>(1, n);
  float* w = c.buffer<float>(2, n);
  u32* pairs = c.buffer<u32>(3, c.times(n, 2));
  u32* offsets = c.buffer<u32>(4, E + 1);
  // A count followed by expert ids. An active expert has at least one pair, so there are at most
  // min(E, n) of them.
  u32* active = c.buffer<u32>(6, 1 + std::min(E, n));
  thread_local std::vector<float> p;
  thread_local std::vector<std::uint8_t> taken;
  p.resize(E);
  taken.resize(E);
  std::fill(offsets, offsets + E + 1, 0u);
  for (u64 row = 0; row < r.rows; ++row) {
    const float* l = logits + row * E;
    // Subtracting the row's maximum keeps the exponents at or below zero, so exp cannot overflow:
    // logits 1000 and 1000 give 1 and 1, then 0.5 each.
    float m = -std::numeric_limits<float>::infinity();
    for (u64 e = 0; e < E; ++e) m = std::max(m, key(l[e]));
    float s = 0.0f;
    for (u64 e = 0; e < E; ++e) s += (p[e] = std::exp(l[e] - m));
    for (u64 e = 0; e < E; ++e) p[e] /= s;
    std::fill(taken.begin(), taken.end(), std::uint8_t{0});
    float chosen = 0.0f;
    for (u64 j = 0; j < r.topk; ++j) {
      // E stands for nothing found yet, so the first untaken expert is accepted whatever its key.
      // The strict comparison then leaves a tie with the lower index.
      u64 best = E;
      for (u64 e = 0; e < E; ++e) {
        if (!taken[e] && (best == E || key(p[e]) > key(p[best]))) best = e;
      }
      taken[best] = 1;
      idx[row * r.topk + j] = static_cast<u32>(best);
      w[row * r.topk + j] = p[best];
      chosen += p[best];
      // Counted one place ahead, so that the running sum in group_pairs leaves offsets[e] as the
      // start of expert e.
      ++offsets[best + 1];
    }
    // Rescales the kept weights to sum to about 1: 0.5 and 0.25 become 2/3 and 1/3.
    if (r.norm_topk) {
      for (u64 j = 0; j < r.topk; ++j) w[row * r.topk + j] /= chosen;
    }
  }
  group_pairs(idx, n, r.topk, E, offsets, pairs, active);
  return 0;
}

// Expects offsets[0] = 0 and the count of expert e in offsets[e + 1]. With topk 2, 4 experts and
// idx 2 0 2 3, offsets go from 0 1 0 2 1 to 0 1 1 3 4, active becomes 3 0 2 3, and the pairs are
// (0,1) (0,0) (1,0) (1,1).
void group_pairs(const u32* idx, u64 pairs, u64 topk, u64 experts, u32* offsets, u32* pair_table, u32* active) {
  u32 count = 0;
  for (u64 e = 0; e < experts; ++e) {
    // The test must come before the addition below, after which an expert without pairs can also
    // hold a nonzero entry.
    if (offsets[e + 1] != 0) active[1 + count++] = static_cast<u32>(e);
    offsets[e + 1] += offsets[e];
  }
  active[0] = count;
  // Pairs in row order into their experts' ranges (a counting sort).
  thread_local std::vector<u32> next;
  // Write positions advance in a copy, so offsets still holds the range starts afterwards.
  next.assign(offsets, offsets + experts);
  for (u64 i = 0; i < pairs; ++i) {
    const u32 at = next[idx[i]]++;
    pair_table[2 * at] = static_cast<u32>(i / topk);
    pair_table[2 * at + 1] = static_cast<u32>(i % topk);
  }
}

namespace {

// The routing a pass of moe_gu or moe_down reads: the active experts, their
// pair ranges and slots, checked against the bound extents.
struct Experts {
  const u32* pairs;
  const u32* offsets;
  // Word 0 is the count; the expert ids follow from word 1.
  const u32* active;
  // Indexed by expert id, not by position in the active list; gives the expert's place in the
  // weight buffers.
  const u32* slots;
  u64 count;  // active experts this dispatch computes
};

Experts read_experts(const Call& c, const Route& r, unsigned pairs, unsigned offsets, unsigned active,
                     unsigned slots) {
  Experts x;
  x.pairs = c.buffer<const u32>(pairs, c.times(r.pairs(), 2));
  x.offsets = c.buffer<const u32>(offsets, r.experts + 1);
  const u64 most = std::min(r.experts, r.pairs());
  // Bound twice: one word to read the count, then the length that count requires, once it is known
  // to be within the limit.
  x.active = c.buffer<const u32>(active, 1);
  if (x.active[0] > most) fail(c, std::to_string(x.active[0]) + " active experts of at most " + std::to_string(most));
  x.active = c.buffer<const u32>(active, 1 + u64{x.active[0]});
  x.slots = c.buffer<const u32>(slots, r.experts);
  // The grid's y extent may cap the experts computed below the number listed.
  x.count = std::min<u64>(x.active[0], c.groups(1));
  return x;
}

// The pairs of active expert a: their "moe act"/"moe out" rows (row x topk
// + choice) and hn rows, checked.
struct ExpertPairs {
  u64 expert = 0, slot = 0;
  // dest numbers a row per pair and row a row per input: with topk 2, choice 1 of row 3 has dest 7
  // and row 3.
  std::vector<u32> dest, row;
};

// The tables are buffer contents, so ids, ranges and pairs are checked before they index anything.
// An empty range leaves both vectors empty, and the callers skip it. Clearing first matters
// because the callers reuse one object across experts.
void pairs_of(const Call& c, const Route& r, const Experts& x, u64 a, ExpertPairs* out) {
  const u64 e = x.active[1 + a];
  if (e >= r.experts) fail(c, "expert id " + std::to_string(e));
  const u64 begin = x.offsets[e], end = x.offsets[e + 1];
  if (begin > end || end > r.pairs()) fail(c, "pair range of expert " + std::to_string(e));
  out->expert = e;
  out->slot = x.slots[e];
  out->dest.clear();
  out->row.clear();
  for (u64 i = begin; i < end; ++i) {
    const u64 row = x.pairs[2 * i], choice = x.pairs[2 * i + 1];
    if (row >= r.rows || choice >= r.topk) fail(c, "pair " + std::to_string(i));
    out->dest.push_back(static_cast<u32>(row * r.topk + choice));
    out->row.push_back(static_cast<u32>(row));
  }
}

// Matrix `first` .. first + 2 of slot s (N outputs, K inputs, bits b), its
// columns n0 onwards as columns 0 onwards.
QMatrix expert_matrix(const Call& c, unsigned first, u64 slot, u64 N, u64 K, u64 bits, u64 n0) {
  if (bits != 4 && bits != 8) fail(c, std::to_string(bits) + "-bit experts");
  QMatrix w;
  w.K = K;
  w.bits = static_cast<int>(bits);
  // Exact because check_width admits only multiples of 64: K = 128 at 4 bits gives 64 bytes and 2
  // groups a column.
  w.row_bytes = K * bits / 8;
  w.row_groups = K / 64;
  const u64 code_bytes = c.times(N, w.row_bytes), group_count = c.times(N, w.row_groups);
  // Matrices lie back to back by slot, so the buffer must reach the end of this slot, hence slot +
  // 1. The n0 term then moves the start to the first wanted column, and scales and biases move
  // alike.
  w.words = c.buffer<const std::uint8_t>(first, c.times(slot + 1, code_bytes)) + slot * code_bytes + n0 * w.row_bytes;
  w.scales = c.buffer<const std::uint16_t>(first + 1, c.times(slot + 1, group_count)) + slot * group_count +
             n0 * w.row_groups;
  w.biases = c.buffer<const std::uint16_t>(first + 2, c.times(slot + 1, group_count)) + slot * group_count +
             n0 * w.row_groups;
  return w;
}

void check_width(const Call& c, u64 K) {
  if (K == 0 || K % 64 != 0 || K > kMaxProductK) fail(c, "K = " + std::to_string(K) + " is off 64");
}

// Runs `unit` (expert index a, first column n0, end column n1) over this
// part's share of the units: the active experts one after another, each in
// blocks of kColumnBlock of its N columns.
template <typename Unit>
void each_unit(const Call& c, const Experts& x, u64 N, Unit unit) {
  // N = 40 gives 3 blocks, of 16, 16 and 8 columns; unit 4 is then expert 1, columns 16 to 32.
  // With no experts or no columns the share is empty and the division by blocks is never reached.
  const u64 blocks = (N + kColumnBlock - 1) / kColumnBlock;
  const Rows share = c.rows(c.times(x.count, blocks));
  for (u64 u = share.begin; u < share.end; ++u) {
    const u64 n0 = u % blocks * kColumnBlock;
    unit(u / blocks, n0, std::min(N, n0 + kColumnBlock));
  }
}

}  // namespace

// Multiplies the input rows routed to an expert by its two matrices, combines both products
// through silu_times and stores one act row per pair, which run_moe_down reads. Parts may split an
// expert by columns, so each part prepares the expert's rows for itself.
int run_moe_gu(const Call& c, int) {
  const Route r = read_route(c, 10);
  if (r.rows == 0 || r.inter == 0) return 0;
  const u64 K = r.hidden, N = r.inter;
  check_width(c, K);
  const u32* bits = c.buffer<const u32>(13, 2);
  const Experts x = read_experts(c, r, 8, 9, 11, 12);
  const float* hn = c.buffer<const float>(6, c.times(r.rows, K));
  float* act = c.buffer<float>(7, c.times(r.pairs(), N));
  thread_local ExpertPairs pairs;
  thread_local RowForm gate_rows, up_rows;
  thread_local std::vector<float> g, up;
  // The thread_local forms outlive the call, so this starts at an impossible index to force a
  // rebuild. Units of one expert are consecutive in a share, so its rows are prepared once per
  // part.
  u64 prepared = ~u64{0};
  each_unit(c, x, N, [&](u64 a, u64 n0, u64 n1) {
    if (a != prepared) {
      pairs_of(c, r, x, a, &pairs);
      const auto row_at = [&](u64 i) { return hn + u64{pairs.row[i]} * K; };
      gate_rows.make(row_at, pairs.row.size(), K, static_cast<int>(bits[0]));
      // With equal bit widths both products read gate_rows and this second form is left stale; the
      // choice at the second qdot must match this test.
      if (bits[1] != bits[0]) up_rows.make(row_at, pairs.row.size(), K, static_cast<int>(bits[1]));
      prepared = a;
    }
    const u64 np = pairs.dest.size(), width = n1 - n0;
    if (np == 0) return;
    // The matrices are shifted to n0, so qdot works on columns 0 to width and the scratch needs
    // just one block per row.
    const QMatrix wg = expert_matrix(c, 0, pairs.slot, N, K, bits[0], n0);
    const QMatrix wu = expert_matrix(c, 3, pairs.slot, N, K, bits[1], n0);
    g.resize(np * kColumnBlock);
    up.resize(np * kColumnBlock);
    routines().qdot(gate_rows.rows(), wg, QOut{g.data(), kColumnBlock, nullptr, false}, 0, np, 0, width);
    routines().qdot(bits[1] != bits[0] ? up_rows.rows() : gate_rows.rows(), wu,
                    QOut{up.data(), kColumnBlock, nullptr, false}, 0, np, 0, width);
    for (u64 i = 0; i < np; ++i) {
      // Scattered by dest, not by i: the scratch is in the expert's pair order, while act is laid
      // out by row and choice.
      float* o = act + u64{pairs.dest[i]} * N + n0;
      silu_times(g.data() + i * kColumnBlock, up.data() + i * kColumnBlock, o, width);
    }
  });
  return 0;
}

// The way back from inter to hidden width, so K and N swap roles against run_moe_gu. Input and
// output are both indexed by dest, since act already has a row per pair.
int run_moe_down(const Call& c, int) {
  const Route r = read_route(c, 7);
  if (r.rows == 0 || r.hidden == 0) return 0;
  const u64 K = r.inter, N = r.hidden;
  check_width(c, K);
  const u32 bits = c.constant<u32>(10);
  const Experts x = read_experts(c, r, 5, 6, 8, 9);
  const float* act = c.buffer<const float>(3, c.times(r.pairs(), K));
  float* out = c.buffer<float>(4, c.times(r.pairs(), N));
  thread_local ExpertPairs pairs;
  thread_local RowForm rows;
  u64 prepared = ~u64{0};
  each_unit(c, x, N, [&](u64 a, u64 n0, u64 n1) {
    if (a != prepared) {
      pairs_of(c, r, x, a, &pairs);
      rows.make([&](u64 i) { return act + u64{pairs.dest[i]} * K; }, pairs.dest.size(), K, static_cast<int>(bits));
      prepared = a;
    }
    if (pairs.dest.empty()) return;
    // Passed 0 rather than n0, because qdot gets the real column range and writes straight into
    // out through the dest table, with no scratch between.
    const QMatrix w = expert_matrix(c, 0, pairs.slot, N, K, bits, 0);
    routines().qdot(rows.rows(), w, QOut{out, N, pairs.dest.data(), false}, 0, pairs.dest.size(), n0, n1);
  });
  return 0;
}

// Adds to x in place each row's weighted expert outputs plus F scaled by the sigmoid of D. Running
// it twice on the same x would add the sum twice.
int run_moe_combine(const Call& c, int) {
  const Route r = read_route(c, 5);
  const u64 H = r.hidden, k = r.topk;
  if (r.rows == 0 || H == 0) return 0;
  float* x = c.buffer<float>(0, c.times(r.rows, H));
  const float* F = c.buffer<const float>(1, c.times(r.rows, H));
  const float* D = c.buffer<const float>(2, r.rows);
  const float* out = c.buffer<const float>(3, c.times(r.pairs(), H));
  const float* w = c.buffer<const float>(4, r.pairs());
  // The split is over single values, so a row may be shared between parts. Each value's sum stays
  // within one part and runs in choice order, which keeps the bits independent of the part count.
  const Rows share = c.rows(r.rows * H, 64);
  // The shared expert's gate once a row, not once a value.
  u64 gate_row = ~u64{0};
  float gate = 0.0f;
  for (u64 i = share.begin; i < share.end; ++i) {
    // With H = 128, value 300 is column 44 of row 2.
    const u64 row = i / H, n = i % H;
    float acc = 0.0f;
    for (u64 j = 0; j < k; ++j) acc += w[row * k + j] * out[(row * k + j) * H + n];
    // A share may begin mid-row, so the gate is computed at the first value met of a row, not at
    // column 0.
    if (row != gate_row) {
      gate_row = row;
      gate = 1.0f / (1.0f + std::exp(-D[row]));
    }
    acc += gate * F[i];
    x[i] += acc;
  }
  return 0;
}

}  // namespace kelvo::kernels
