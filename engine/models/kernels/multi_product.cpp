// multi_product.cpp: the entries of the fused products and of swiglu
// (multi_product.h).
#include "engine/models/kernels/multi_product.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/scalars.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/row_form.h"
#include "engine/models/kernels/row_tables.h"

namespace kelvo::kernels {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u64 kMaxMatrices = 4;
constexpr u64 kRowBlock = 16;  // rows of one pass over the paired columns (a column tile's)
// Column groups (of 8) per part of a pair that writes row tables: whole
// table chunks (row_tables.h). The narrowest such step spreads the columns
// most evenly: 3584 of them are 28 steps of 128 but 56 of 64, one part in
// two taking 4 steps of 128 against a mean of 3.5.
u64 table_align() { return table_chunk_cols() / 8; }

struct Request {
  u64 K = 0, rows = 0, n = 0;
  u64 N[kMaxMatrices] = {}, first_group[kMaxMatrices] = {};
  u64 total = 0;
  QMatrix w[kMaxMatrices] = {};
};

// The matrices at bindings 3i .. 3i + 2 and the group table of the block.
void read_matrices(const Call& c, const u32* k, u64 n_word, u64 n_first, u64 groups_first, u64 group_width,
                   bool pair, Request* q) {
  q->n = k[n_word];
  if (q->n < 1 || q->n > kMaxMatrices || (pair && q->n < 2)) fail(c, "matrix count " + std::to_string(q->n));
  if (q->K == 0 || q->K % 64 != 0 || q->K > kMaxProductK) fail(c, "K = " + std::to_string(q->K) + " is off 64");
  q->total = k[groups_first + q->n];
  for (u64 i = 0; i < q->n; ++i) {
    q->N[i] = k[n_first + i];
    q->first_group[i] = k[groups_first + i];
    if (!pair && q->first_group[i] + (q->N[i] + group_width - 1) / group_width > q->total) {
      fail(c, "column groups past the total");
    }
    QMatrix& w = q->w[i];
    w.K = q->K;
    w.bits = 4;
    w.row_bytes = q->K / 2;
    w.row_groups = q->K / 64;
    w.words = c.buffer<const std::uint8_t>(static_cast<unsigned>(3 * i), c.times(q->N[i], w.row_bytes));
    w.scales = c.buffer<const std::uint16_t>(static_cast<unsigned>(3 * i + 1), c.times(q->N[i], w.row_groups));
    w.biases = c.buffer<const std::uint16_t>(static_cast<unsigned>(3 * i + 2), c.times(q->N[i], w.row_groups));
  }
  if (pair) {
    if (q->N[1] != q->N[0]) fail(c, "paired matrices of different N");
    if ((q->N[0] + group_width - 1) / group_width > q->total) fail(c, "column groups past the total");
  }
}

// This part's column groups [g0, g1) as each matrix's columns.
template <typename Each>
void each_matrix_columns(const Request& q, const Rows& groups, u64 width, Each each) {
  for (u64 i = 0; i < q.n; ++i) {
    const u64 lo = std::max(groups.begin, q.first_group[i]);
    const u64 hi = std::min(groups.end, q.first_group[i] + (q.N[i] + width - 1) / width);
    if (lo >= hi) continue;
    each(i, (lo - q.first_group[i]) * width, std::min(q.N[i], (hi - q.first_group[i]) * width));
  }
}

// SiLU(input x W0) x (input x W1) of rows r0 .. r1 - 1 (r0 a multiple of 8),
// columns n0 .. n1 - 1, into out (row stride N), in blocks of 8 rows;
// `block_done` (first row, end row) after each block.
template <typename Done>
void paired(const QRows& x, const Request& q, float* out, u64 r0, u64 r1, u64 n0, u64 n1, Done block_done) {
  thread_local std::vector<float> up;
  const u64 N = q.N[0];
  up.resize(kRowBlock * N);
  for (u64 b = r0; b < r1; b += kRowBlock) {
    const u64 e = std::min(r1, b + kRowBlock);
    QRows block = x;  // rows b .. e - 1 as rows 0 .. e - b - 1 (b is a group's first row)
    block.q8 += (b / 8) * x.q8_group;
    block.dv += (b / 8) * x.dv_group;
    block.e += (b / 8) * x.e_group;
    routines().qdot(block, q.w[0], QOut{out + b * N, N, nullptr, false}, 0, e - b, n0, n1);
    routines().qdot(block, q.w[1], QOut{up.data(), N, nullptr, false}, 0, e - b, n0, n1);
    for (u64 r = b; r < e; ++r) silu_times(out + r * N + n0, up.data() + (r - b) * N + n0, out + r * N + n0, n1 - n0);
    block_done(b, e);
  }
}

}  // namespace

int run_multi(const Call& c, int group_width) {
  const u32* k = c.buffer<const u32>(17, 19);
  Request q;
  q.K = k[0];
  q.rows = k[1];
  const u64 in_stride = k[2];
  const bool pair = k[4] != 0;
  if (q.rows == 0) return 0;
  const u64 width = pair && group_width == 8 ? 4 : static_cast<u64>(group_width);
  read_matrices(c, k, 3, 6, 10, width, pair, &q);
  const float* in = c.buffer<const float>(12, c.times(q.rows - 1, in_stride) + q.K);
  float* out[kMaxMatrices] = {};
  for (u64 i = 0; i < (pair ? 1 : q.n); ++i) out[i] = c.buffer<float>(static_cast<unsigned>(13 + i), c.times(q.rows, q.N[i]));
  // The rows in the row form, one after another (as the separate products).
  thread_local RowForm form;
  const QRows& x = form.make([&](u64 r) { return in + r * in_stride; }, q.rows, q.K, 4);
  const Rows groups = c.rows(q.total);
  if (groups.size() == 0) return 0;
  if (pair) {
    paired(x, q, out[0], 0, q.rows, std::min(q.N[0], groups.begin * width), std::min(q.N[0], groups.end * width),
           [](u64, u64) {});
    return 0;
  }
  each_matrix_columns(q, groups, width, [&](u64 i, u64 n0, u64 n1) {
    routines().qdot(x, q.w[i], QOut{out[i], q.N[i], nullptr, false}, 0, q.rows, n0, n1);
  });
  return 0;
}

int run_rows8_multi(const Call& c, int variant) {
  const u64 per_group = static_cast<u64>(variant & 15);
  const bool pair = (variant & 16) != 0;
  const u32* k = c.buffer<const u32>(18, 19);
  Request q;
  q.K = k[0];
  q.rows = k[1];
  const u64 mode = pair ? k[4] : 0, g0 = k[18];
  if (mode > 2) fail(c, "pair mode " + std::to_string(mode));
  const u64 first = c.times(g0, 8);
  const u64 end = std::min<u64>(q.rows, c.times(g0 + c.times(per_group, c.groups(1)), 8));
  if (first >= end) return 0;
  read_matrices(c, k, 2, 5, 9, 8, pair, &q);
  const u64 K = q.K, row_groups = (end - 1) / 8 + 1;
  const auto* tables = c.buffer<const std::uint8_t>(12, c.times(row_groups, 16 * K));
  const float* sums = c.buffer<const float>(13, c.times(row_groups, 8 * (K / 64)));
  const QRows x = table_rows(tables, sums, K, 1);
  float* out[kMaxMatrices] = {};
  for (u64 i = 0; i < (pair ? 1 : q.n); ++i) out[i] = c.buffer<float>(static_cast<unsigned>(14 + i), c.times(end, q.N[i]));
  if (!pair) {
    const Rows groups = c.rows(q.total);
    each_matrix_columns(q, groups, 8, [&](u64 i, u64 n0, u64 n1) {
      routines().qdot(x, q.w[i], QOut{out[i], q.N[i], nullptr, false}, first, end, n0, n1);
    });
    return 0;
  }
  const u64 N = q.N[0];
  const Rows groups = c.rows(q.total, mode != 0 ? table_align() : 1);
  const u64 n0 = std::min(N, groups.begin * 8), n1 = std::min(N, groups.end * 8);
  if (n0 >= n1) return 0;
  if (mode == 0) {
    paired(x, q, out[0], first, end, n0, n1, [](u64, u64) {});
    return 0;
  }
  // The activation's row tables, this part's columns of each row.
  if (N % 64 != 0) fail(c, "a paired output of " + std::to_string(N) + " columns has no row tables");
  const u64 parts = mode == 1 ? 8 : 1;
  auto* tables2 = c.buffer<std::uint8_t>(19, c.times(row_groups, 16 * N));
  float* sums2 = c.buffer<float>(20, c.times(c.times(row_groups, 8 * (N / 64)), parts));
  thread_local std::vector<float> e;
  e.resize(N / 64);
  paired(x, q, out[0], first, end, n0, n1, [&](u64 b, u64 r_end) {
    for (u64 r = b; r < r_end; ++r) {
      const TableRow t = table_row(tables2, sums2, N, r, parts);
      float* row_sums = t.e;
      routines().qprep(out[0] + r * N + n0, n1 - n0, 4, t.q8 + n0, t.dv + n0 / 8, e.data());
      for (u64 g = 0; g < (n1 - n0) / 64; ++g) {
        float* at = row_sums + (n0 / 64 + g) * parts;
        at[0] = e[g];
        for (u64 p = 1; p < parts; ++p) at[p] = 0.0f;
      }
    }
  });
  return 0;
}

std::uint32_t multi_parts(const Call& c) {
  // Two parts a thread: a part streams its columns of every matrix, the
  // separate products' parts one matrix each, so with one part a thread a
  // thread that fell behind held the region twice as long. Measured at one
  // row (bench_quant_product, three alternated pairs): the DeltaNet input's
  // four products took 0.82-0.91 of the separate ones where they took
  // 0.95-1.10, the gate and up pair 0.97-0.99 where it took 1.03-1.18.
  // A bad matrix count takes the default; the kernel says what is wrong.
  constexpr std::uint32_t kPartsPerThread = 2;
  const u32* k = c.buffer<const u32>(17, 19);
  if (k[3] < 1 || k[3] > kMaxMatrices) return 0;
  return finer_parts(c, k[10 + k[3]], kPartsPerThread);
}

std::uint32_t rows8_multi_parts(const Call& c) { return column_parts(c, c.buffer<const std::uint32_t>(18, 2)[1]); }

int run_swiglu(const Call& c, int) {
  const u64 count = c.constant<u32>(2);
  if (count == 0) return 0;
  float* a = c.buffer<float>(0, count);
  const float* e = c.buffer<const float>(1, count);
  const Rows part = c.rows(count, 16);
  silu_times(a + part.begin, e + part.begin, a + part.begin, part.size());
  return 0;
}

}  // namespace kelvo::kernels
