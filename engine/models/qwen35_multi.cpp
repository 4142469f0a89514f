// qwen35_multi.cpp: recording fused products of one input with several
// matrices (kernel contracts in engine/models/kernels/multi_product.h), and
// the attention split count and rows8 rule the layer encoders share.
//
// Branches of encode_multi, in this order:
//   a generic matrix                                      false
//   accelerator rows (switch on, rows >= its minimum)     its kernel per matrix, or the
//                                                         paired accelerator kernel
//   2 .. rows exceeding the rows8 limit                   false
//   > 4 matrices, counts differ, row-table switch with >= 9 rows,
//   a matrix not 4-bit, stacked, strided or of another K  false
//   rows <= 1 or the row-table switch                     qmv4s4_multi / qmv_mmah4_multi
//   otherwise                                             qmv8t_{multi|pair}_s<s>t1[b<b>]
//                                                         over the input's row tables
#include <algorithm>
#include <string>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using encode::bind;
using encode::constants;
using encode::up;

constexpr u32 kWords = 19;  // u32 in each multi kernel's constant block

// Fills the group table of a constant block: first group of each matrix
// from word `at`, then the total at at + n. With pair every matrix after the
// first shares the first one's columns.
void group_table(u32* block, u32 at, const std::vector<const QLinear*>& Ws, u32 width, bool pair) {
  const u32 n = static_cast<u32>(Ws.size());
  u32 total = 0;
  for (u32 i = 0; i < n; ++i) {
    block[at + i] = total;
    if (!pair || i == 0) total += up(static_cast<u32>(Ws[i]->out_dim), width);
  }
  block[at + n] = total;
}

}  // namespace

bool Qwen35::encode_multi(gpu::ComputeEncoder* enc, const std::vector<const QLinear*>& Ws, const metal::GBuf& input,
                          u32 in_stride, const std::vector<metal::GBuf>& outputs, u32 rows, bool pair) {
  // 1.
  if (Ws.empty()) return false;
  for (const QLinear* w : Ws) {
    if (w->generic) return false;
  }
  const QLinear& W0 = *Ws[0];
  const u32 K = static_cast<u32>(W0.in_dim), n = static_cast<u32>(Ws.size());
  auto plain_4bit = [&](const QLinear& w) { return w.bits == 4 && w.experts == 0 && w.in_dim == W0.in_dim; };
  // 2. Neural accelerators.
  if (sw.nax && rows >= static_cast<u32>(sw.nax_min_rows)) {
    if (Ws.size() != outputs.size()) return false;
    for (const QLinear* w : Ws) {
      if (!plain_4bit(*w)) return false;
    }
    const std::string paired = sw.nax_kernel + "_pair";
    if (pair && (!sw.paired || n != 2 || W0.stride != 0 || Ws[1]->stride != 0 || Ws[1]->out_dim != W0.out_dim ||
                 !ctx.has_kernel(paired))) {
      return false;
    }
    const metal::GBuf in = nax_input(enc, input, in_stride, K, rows);
    if (pair) {
      const u32 N = static_cast<u32>(W0.out_dim);
      enc->set_compute_pipeline_state(ctx.pipe(paired));
      for (u32 i = 0; i < 2; ++i) {
        bind(enc, Ws[i]->weight, 3 * i);
        bind(enc, Ws[i]->scales, 3 * i + 1);
        bind(enc, Ws[i]->biases, 3 * i + 2);
      }
      bind(enc, in, 6);
      bind(enc, outputs[0], 7);
      constants(enc, {K, N, rows, in_stride, N, 0u, 0u, 0u}, 8);
      enc->dispatch_threadgroups({up(N, 64), up(rows, 64), 1}, {128, 1, 1});
      return true;
    }
    for (u32 i = 0; i < n; ++i) {
      encode_nax(enc, *Ws[i], in, in_stride, outputs[i], static_cast<u32>(Ws[i]->out_dim), rows, false, {});
    }
    return true;
  }
  // 3.
  const u32 limit = static_cast<u32>(std::min(row_cap, sw.rows8_cap));
  if (rows >= 2 && rows > limit) return false;
  // 4.
  if (n > 4 || Ws.size() != outputs.size()) return false;
  if (sw.row_tables && rows >= 9) return false;
  // 5. The multi kernels' blocks carry no matrix stride, so a view of a
  // wider matrix would be read at the wrong columns.
  for (const QLinear* w : Ws) {
    if (!plain_4bit(*w) || w->stride != 0) return false;
  }
  if (pair && (n < 2 || Ws[1]->out_dim != W0.out_dim)) return false;
  u32 N[4] = {0, 0, 0, 0};
  u32 widest = 0;
  for (u32 i = 0; i < n; ++i) {
    N[i] = static_cast<u32>(Ws[i]->out_dim);
    widest = std::max(widest, N[i]);
  }
  auto bind_matrices = [&](u32 first_output) {
    for (u32 i = 0; i < 4; ++i) {
      const QLinear& w = i < n ? *Ws[i] : W0;
      bind(enc, w.weight, 3 * i);
      bind(enc, w.scales, 3 * i + 1);
      bind(enc, w.biases, 3 * i + 2);
      bind(enc, i < n ? outputs[i] : outputs[0], first_output + i);
    }
  };
  // 6. Plain multi kernels.
  if (rows <= 1 || sw.row_tables) {
    const bool mmah = rows > 1;
    const u32 width = mmah ? 32 : pair ? 4 : 8;
    u32 block[kWords] = {K, rows, in_stride, n, pair ? 1u : 0u, 0, N[0], N[1], N[2], N[3]};
    group_table(block, 10, Ws, width, pair);
    for (u32 i = 0; i < 4; ++i) block[15 + i] = N[i];
    enc->set_compute_pipeline_state(ctx.pipe(mmah ? "qmv_mmah4_multi" : "qmv4s4_multi"));
    bind_matrices(13);
    bind(enc, input, 12);
    constants(enc, block, 17);
    enc->dispatch_threadgroups({block[10 + n], 1, 1}, {256, 1, 1});
    return true;
  }
  // 7. Rows8 multi kernels over the input's row tables.
  const u32 mode = pair ? (sw.multi_product ? (sw.qwen35 ? 2u : 1u) : 0u) : 0u;
  if (mode != 0 && N[0] % 64 != 0) return false;  // its row tables need whole groups of 64
  bool built = false;
  if (!(table_owner.buf && encode::same(input, table_owner))) {
    // Before the rebuild too: a product of the same region may still read
    // the old tables.
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
    encode_table(enc, input, in_stride, K, rows);
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
    built = true;
  }
  const encode::Rows8Plan plan = encode::rows8_plan(rows, widest);
  u32 block[kWords] = {K, rows, n, 0, mode, N[0], N[1], N[2], N[3]};
  group_table(block, 9, Ws, 8, pair);
  for (u32 i = 0; i < 4; ++i) block[14 + i] = N[i];
  if (mode != 0) table_owner2 = outputs[0].buf;
  for (int i = 0; i < plan.parts; ++i) {
    const encode::Rows8Part& p = plan.part[i];
    enc->set_compute_pipeline_state(ctx.pipe(encode::rows8_name(pair ? "qmv8t_pair" : "qmv8t_multi", plan, p, sw.qwen35)));
    bind_matrices(14);
    bind(enc, row_tables, 12);
    bind(enc, row_sums, 13);
    bind(enc, row_tables2, 19);
    bind(enc, row_sums2, 20);
    block[18] = p.g0;
    constants(enc, block, 18);
    enc->dispatch_threadgroups({block[9 + n], p.count, 1}, {32 * plan.s, 1, 1});
  }
  if (built) table_owner = {};
  return true;
}

int Qwen35::attn_splits(u32 rows) const {
  const long long r = std::max<u32>(rows, 1);  // no rows asks for one split
  long long b = sw.attention_split;
  if (b == 0) {
    const long long w = std::max(config.num_key_value_heads, 1) * r;
    b = std::max((256 + w - 1) / w, 1LL);
    b = std::min(b, (static_cast<long long>(pass_context) + 255) / 256);
  }
  b = r <= 256 ? std::min(b, 512 / r) : std::min(b, 1LL);
  return static_cast<int>(std::clamp(b, 1LL, 64LL));
}

bool Qwen35::r8_rows(u32 rows) const {
  const u32 limit = static_cast<u32>(std::min(row_cap, sw.rows8_cap));
  return rows >= 2 && rows <= limit && !(sw.nax && rows >= static_cast<u32>(sw.nax_min_rows));
}

}  // namespace kelvo
