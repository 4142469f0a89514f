// quant_product.cpp: the entries of the product kernels, x8_table and
// rmsnorm (argument tables in quant_product.h).
#include "engine/models/kernels/quant_product.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/kernels/dequant.h"
#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/row_form.h"
#include "engine/models/kernels/row_tables.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u64 = std::uint64_t;

// A dispatch splits its columns among the parts, in runs of 4 (the columns
// a tile takes side by side): coarser runs leave parts idle when the outputs
// are few (260 columns in runs of 16 are 17 runs, 3 on one part of 8 and 2
// on the others). Each part then reads its columns' weights once and keeps
// the rows' 8-bit form (rows x K bytes) in its own cache across them. From
// kRowSplit rows whose form outgrows kColumnSplitBytes it splits the rows
// instead: each part reads all the weights, which that many rows amortise.
constexpr u64 kRowSplit = 32;
constexpr u64 kColumnSplitBytes = u64{1} << 18;
constexpr u64 kColumnAlign = 4;

bool split_rows(u64 rows, u64 K) { return rows >= kRowSplit && rows * K > kColumnSplitBytes; }

// From kFinerPartRows rows a product over the columns is compute-bound and
// takes finer parts (entries.h). Fewer rows read memory, where more parts
// only add setup (one-row passes ran 1-5% slower at 2 and 3 parts a
// thread).
constexpr u64 kFinerPartRows = 4;

void check_k(const Call& c, u64 K) {
  if (K == 0 || K % 64 != 0 || K > kMaxProductK) {
    fail(c, "K = " + std::to_string(K) + " is not a multiple of 64 up to " + std::to_string(kMaxProductK));
  }
}

thread_local RowForm tl_form;

// The output rows a product writes: with a map, up to its largest entry.
float* output_rows(const Call& c, unsigned index, const std::uint32_t* map, u64 first, u64 rows, u64 stride,
                   u64 N) {
  u64 last = first + rows - 1;
  if (map != nullptr) {
    last = 0;
    for (u64 r = first; r < first + rows; ++r) last = std::max<u64>(last, map[r]);
  }
  return c.buffer<float>(index, c.times(last, stride) + N);
}

QMatrix matrix(const Call& c, u64 K, u64 full_k, u64 N, int bits) {
  QMatrix w;
  w.K = K;
  w.bits = bits;
  w.row_bytes = full_k * static_cast<u64>(bits) / 8;
  w.row_groups = full_k / 64;
  w.words = c.buffer<const std::uint8_t>(0, c.times(N, w.row_bytes));
  w.scales = c.buffer<const std::uint16_t>(1, c.times(N, w.row_groups));
  w.biases = c.buffer<const std::uint16_t>(2, c.times(N, w.row_groups));
  return w;
}

}  // namespace

int run_quant_product(const Call& c, int bits) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(5, 7);
  const u64 K = k[0], N = k[1], rows = k[2], in_stride = k[3], out_stride = k[4];
  const bool accumulate = k[5] != 0, mapped = k[6] != 0;
  if (rows == 0 || N == 0) return 0;
  check_k(c, K);
  const QMatrix w = matrix(c, K, K, N, bits);
  const float* x = c.buffer<const float>(3, c.times(rows - 1, in_stride) + K);
  const std::uint32_t* map = mapped ? c.buffer<const std::uint32_t>(6, rows) : nullptr;
  float* out = output_rows(c, 4, map, 0, rows, out_stride, N);
  if (split_rows(rows, K)) {
    const Rows rr = c.rows(rows, 4);
    if (rr.size() == 0) return 0;
    const QRows& p = tl_form.make([&](u64 r) { return x + (rr.begin + r) * in_stride; }, rr.size(), K, bits);
    const QOut o{map ? out : out + rr.begin * out_stride, out_stride, map ? map + rr.begin : nullptr,
                 accumulate};
    routines().qdot(p, w, o, 0, rr.size(), 0, N);
  } else {
    const Rows cr = c.rows(N, kColumnAlign);
    if (cr.size() == 0) return 0;
    const QRows& p = tl_form.make([&](u64 r) { return x + r * in_stride; }, rows, K, bits);
    routines().qdot(p, w, QOut{out, out_stride, map, accumulate}, 0, rows, cr.begin, cr.end);
  }
  return 0;
}

int run_rows8(const Call& c, int per_group) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(6, 9);
  const u64 K = k[0], N = k[1], rows = k[2], out_stride = k[3];
  const bool accumulate = k[4] != 0, mapped = k[5] != 0, second = k[6] != 0;
  const u64 g0 = k[7], w_stride = k[8];
  const u64 first = c.times(g0, 8);
  const u64 end = std::min<u64>(rows, c.times(g0 + c.times(static_cast<u64>(per_group), c.groups(1)), 8));
  if (first >= end || N == 0) return 0;
  check_k(c, K);
  const u64 full_k = w_stride != 0 ? w_stride : K;
  if (full_k < K || full_k % 64 != 0) fail(c, "W stride " + std::to_string(w_stride) + " below K or off 64");
  const QMatrix w = matrix(c, K, full_k, N, 4);
  const u64 groups = (end - 1) / 8 + 1, parts = second ? 8 : 1;
  const auto* tables = c.buffer<const std::uint8_t>(3, c.times(groups, 16 * K));
  const float* sums = c.buffer<const float>(4, c.times(groups, 8 * (K / 64) * parts));
  const std::uint32_t* map = mapped ? c.buffer<const std::uint32_t>(7, end) : nullptr;
  float* out = output_rows(c, 5, map, first, end - first, out_stride, N);
  const QRows x = table_rows(tables, sums, K, static_cast<std::uint32_t>(parts));
  const QOut o{out, out_stride, map, accumulate};
  if (split_rows(end - first, K)) {
    const Rows rr = c.rows(end - first, 4);
    if (rr.size() > 0) routines().qdot(x, w, o, first + rr.begin, first + rr.end, 0, N);
  } else {
    const Rows cr = c.rows(N, kColumnAlign);
    if (cr.size() > 0) routines().qdot(x, w, o, first, end, cr.begin, cr.end);
  }
  return 0;
}

std::uint32_t column_parts(const Call& c, std::uint64_t rows) {
  return rows >= kFinerPartRows ? kFinerParts * c.parts() : 0;
}

std::uint32_t rows8_parts(const Call& c) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(6, 3);
  return split_rows(k[2], k[0]) ? 0 : column_parts(c, k[2]);
}

int run_x8_table(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(3, 3);
  const u64 K = k[0], rows = k[1], in_stride = k[2];
  if (rows == 0) return 0;
  check_k(c, K);
  const float* x = c.buffer<const float>(0, c.times(rows - 1, in_stride) + K);
  const u64 groups = (rows + 7) / 8;
  auto* tables = c.buffer<std::uint8_t>(1, c.times(groups, 16 * K));
  float* sums = c.buffer<float>(2, c.times(groups, 8 * (K / 64)));
  const Rows rr = c.rows(rows);
  for (u64 r = rr.begin; r < rr.end; ++r) {
    const TableRow t = table_row(tables, sums, K, r);
    routines().qprep(x + r * in_stride, K, 4, t.q8, t.dv, t.e);
  }
  return 0;
}

int run_rmsnorm(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(3, 6);
  float eps, offset;
  std::memcpy(&eps, k + 1, 4);
  std::memcpy(&offset, k + 3, 4);
  const u64 width = k[0], rows = c.groups(0);
  const bool mapped = k[2] != 0, tables_too = k[4] != 0;
  if (rows == 0 || width == 0) return 0;
  const std::uint32_t* map = mapped ? c.buffer<const std::uint32_t>(4, rows) : nullptr;
  u64 in_rows = rows;
  if (map != nullptr) {
    in_rows = 0;
    for (u64 r = 0; r < rows; ++r) in_rows = std::max<u64>(in_rows, u64{map[r]} + 1);
  }
  const float* x = c.buffer<const float>(0, c.times(in_rows, width));
  const auto* w = c.buffer<const std::uint16_t>(1, width);
  float* y = c.buffer<float>(2, c.times(rows, width));
  std::uint8_t* tables = nullptr;
  float* sums = nullptr;
  if (tables_too) {
    check_k(c, width);
    tables = c.buffer<std::uint8_t>(5, c.times((rows + 7) / 8, 16 * width));
    sums = c.buffer<float>(6, c.times((rows + 7) / 8, 8 * (width / 64)));
  }
  const Rows rr = c.rows(rows);
  for (u64 r = rr.begin; r < rr.end; ++r) {
    float* yr = y + r * width;
    routines().rmsnorm(x + (map ? map[r] : r) * width, w, offset, eps, width, yr);
    if (tables_too) {
      const TableRow t = table_row(tables, sums, width, r);
      routines().qprep(yr, width, 4, t.q8, t.dv, t.e);
    }
  }
  return 0;
}

namespace {

// Products of float rows with float weight columns made by `column` (n, dst).
// A block of columns is made at a time (about 32 KiB of them), then every row
// goes against the block four rows and two columns to a routines().fdots
// call, so that the rows are read once per block, not once per column. Each
// value is one fdot whatever the blocks.
template <typename Column>
void float_product(const Call& c, const float* x, u64 in_stride, u64 K, u64 N, u64 rows, float* out,
                   u64 out_stride, bool accumulate, Column column) {
  const u64 block = std::clamp<u64>(8192 / K, 2, 16);
  thread_local std::vector<float> wcols;
  wcols.resize(block * K);
  const Rows cr = c.rows(N, 16);
  for (u64 n0 = cr.begin; n0 < cr.end; n0 += block) {
    const u64 nc = std::min(block, cr.end - n0);
    for (u64 j = 0; j < nc; ++j) column(n0 + j, wcols.data() + j * K);
    for (u64 r0 = 0; r0 < rows; r0 += 4) {
      const int na = static_cast<int>(std::min<u64>(4, rows - r0));
      const float* a[4];
      for (int i = 0; i < na; ++i) a[i] = x + (r0 + static_cast<u64>(i)) * in_stride;
      for (u64 j = 0; j < nc; j += 2) {
        const int nb = static_cast<int>(std::min<u64>(2, nc - j));
        const float* b[2] = {wcols.data() + j * K, wcols.data() + (j + static_cast<u64>(nb) - 1) * K};
        float v[8];
        routines().fdots(a, na, b, nb, K, v);
        for (int i = 0; i < na; ++i) {
          for (int m = 0; m < nb; ++m) {
            float* o = out + (r0 + static_cast<u64>(i)) * out_stride + n0 + j + static_cast<u64>(m);
            *o = accumulate ? *o + v[i * nb + m] : v[i * nb + m];
          }
        }
      }
    }
  }
}

}  // namespace

int run_q4_matmul(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(5, 7);
  const u64 K = k[0], N = k[1], rows = k[2], in_stride = k[3], out_stride = k[4];
  const bool accumulate = k[5] != 0;
  const int bits = static_cast<int>(k[6]);
  if (rows == 0 || N == 0) return 0;
  if (bits != 4 && bits != 8) fail(c, std::to_string(bits) + "-bit codes");
  check_k(c, K);
  const QMatrix w = matrix(c, K, K, N, bits);
  const float* x = c.buffer<const float>(3, c.times(rows - 1, in_stride) + K);
  float* out = c.buffer<float>(4, c.times(rows - 1, out_stride) + N);
  if (rows == 1 && bits == 4) {
    // One row: each column's values go straight into its dot (the same bits
    // as dequant_row and fdot).
    const Rows cr = c.rows(N, 16);
    for (u64 n0 = cr.begin; n0 < cr.end; n0 += 16) {
      const u64 nc = std::min<u64>(16, cr.end - n0);
      float v[16];
      routines().dot4(x, w.words + n0 * w.row_bytes, w.scales + n0 * w.row_groups, w.biases + n0 * w.row_groups,
                      K / 64, w.row_bytes, w.row_groups, nc, v);
      for (u64 j = 0; j < nc; ++j) out[n0 + j] = accumulate ? out[n0 + j] + v[j] : v[j];
    }
    return 0;
  }
  float_product(c, x, in_stride, K, N, rows, out, out_stride, accumulate,
                [&](u64 n, float* dst) { dequant_row(w, n, 0, K, dst); });
  return 0;
}

// variant 0: bf16_splitk and bf16_rows (the seven-word block); 1: vgemm_bf16.
int run_bf16_product(const Call& c, int variant) {
  u64 K, N, rows, in_stride, out_stride, w_stride;
  bool accumulate;
  unsigned w_index, x_index, out_index;
  if (variant == 1) {
    const std::uint32_t* k = c.buffer<const std::uint32_t>(4, 13);
    rows = k[0], N = k[1], K = k[2], in_stride = k[3], w_stride = k[4], out_stride = k[5];
    accumulate = k[10] != 0;
    w_index = 1, x_index = 0, out_index = 3;
  } else {
    const std::uint32_t* k = c.buffer<const std::uint32_t>(5, 7);
    K = k[0], N = k[1], rows = k[2], in_stride = k[3], out_stride = k[4];
    w_stride = K;
    accumulate = k[5] != 0;
    w_index = 0, x_index = 3, out_index = 4;
  }
  if (rows == 0 || N == 0) return 0;
  if (w_stride < K) fail(c, "weight stride below K");
  const auto* w = c.buffer<const std::uint16_t>(w_index, c.times(N - 1, w_stride) + K);
  const float* x = c.buffer<const float>(x_index, c.times(rows - 1, in_stride) + K);
  float* out = c.buffer<float>(out_index, c.times(rows - 1, out_stride) + N);
  float_product(c, x, in_stride, K, N, rows, out, out_stride, accumulate,
                [&](u64 n, float* dst) { routines().bf16_widen(w + n * w_stride, dst, K); });
  return 0;
}

}  // namespace kelvo::kernels
