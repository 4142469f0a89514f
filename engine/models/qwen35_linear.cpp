// qwen35_linear.cpp: recording the matrix products, the RMS norm and the
// row-table builds of a pass (kernel contracts in
// engine/models/kernels/quant_product.h).
//
// Path of a product, in this order:
//   generic matrix                         q4_matmul / vgemm_bf16 / bf16_splitk / bf16_rows
//   4-bit, not stacked, rows8 rows         qmv8t_s{16|8}t1[b<groups>] over the row tables
//   4-bit, not stacked, >= 64 rows with the neural-accelerator switch on: its kernel
//   otherwise the plain kernels:
//     2..8 rows, 4-bit, K % 256 == 0       qmv_mmah4_s8 (N < 32768), qmv_mmah4
//     1 row, 4-bit, N < 32768              qmv4s4
//     > 8 rows                             qmm4 / qmm8
//     else                                 qmv<bits>_r<rows>
//
// Row tables. A product on the rows8 path reads the tables of its input: the
// second set when the input is its owner's buffer at offset 0, the first when
// the input (buffer and offset) is the first owner, else it builds the first
// set (x8_table) between two barriers: the barrier before it keeps the
// rebuild from racing with a product of the same region still reading the
// old tables, the one after orders it before the product. A product that
// built or used a set clears its owner afterwards.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;

using encode::bind;
using encode::constants;
using encode::f32_bits;
using encode::same;
using encode::up;

}  // namespace

bool Qwen35::takes_rows8(u32 rows) const {
  const u32 limit = static_cast<u32>(std::min(row_cap, sw.rows8_cap));
  return rows >= 2 && rows <= limit && !sw.row_tables && !(sw.nax && rows >= static_cast<u32>(sw.nax_min_rows));
}

void Qwen35::encode_table(gpu::ComputeEncoder* enc, const metal::GBuf& input, u32 in_stride, u32 K, u32 rows) {
  enc->set_compute_pipeline_state(ctx.pipe("x8_table"));
  bind(enc, input, 0);
  bind(enc, row_tables, 1);
  bind(enc, row_sums, 2);
  constants(enc, {K, rows, in_stride}, 3);
  enc->dispatch_threads({K / 64, 40, up(rows, 8)}, {4, 40, 1});
  table_owner = input;
}

void Qwen35::encode_linear(gpu::ComputeEncoder* enc, const QLinear& W, const metal::GBuf& input, u32 in_stride,
                           const metal::GBuf& output, u32 out_stride, u32 rows, bool accumulate,
                           const metal::GBuf& map) {
  if (W.generic) {
    if (map.buf) throw std::logic_error("a mapped output on the plain matmul");
    encode_generic(enc, W, input, in_stride, output, out_stride, rows, accumulate);
    return;
  }
  if (rows == 0) return;  // nothing to multiply (no kernel has a zero-row name)
  const u32 K = static_cast<u32>(W.in_dim), N = static_cast<u32>(W.out_dim);
  const bool mapped = map.buf != nullptr;
  const metal::GBuf& map_or_out = mapped ? map : output;
  if (takes_rows8(rows) && W.bits == 4 && W.experts == 0) {
    // 1. Tables.
    const metal::GBuf* tables = &row_tables;
    const metal::GBuf* sums = &row_sums;
    bool built = false, second = false;
    if (table_owner2 && input.buf == table_owner2 && input.off == 0) {
      tables = &row_tables2;
      sums = &row_sums2;
      second = true;
    } else if (!(table_owner.buf && same(input, table_owner))) {
      enc->memory_barrier(gpu::BarrierScope::kBuffers);
      encode_table(enc, input, in_stride, K, rows);
      enc->memory_barrier(gpu::BarrierScope::kBuffers);
      built = true;
    }
    // 2-3. Configuration and parts.
    const encode::Rows8Plan plan = encode::rows8_plan(rows, N);
    // 4-5.
    const u32 second_flag = second && !sw.qwen35 ? 1 : 0;
    for (int i = 0; i < plan.parts; ++i) {
      const encode::Rows8Part& p = plan.part[i];
      const std::string name = encode::rows8_name("qmv8t", plan, p, sw.qwen35);
      enc->set_compute_pipeline_state(ctx.pipe(name));
      bind(enc, W.weight, 0);
      bind(enc, W.scales, 1);
      bind(enc, W.biases, 2);
      bind(enc, *tables, 3);
      bind(enc, *sums, 4);
      bind(enc, output, 5);
      constants(enc, {K, N, rows, out_stride, accumulate ? 1u : 0u, mapped ? 1u : 0u, second_flag, p.g0, W.stride}, 6);
      bind(enc, map_or_out, 7);
      enc->dispatch_threadgroups({up(N, 8), p.count, 1}, {32 * plan.s, 1, 1});
    }
    // 6.
    if (built) table_owner = {};
    if (second) table_owner2.reset();
    return;
  }
  if (sw.nax && rows >= static_cast<u32>(sw.nax_min_rows) && W.bits == 4 && W.experts == 0) {
    const metal::GBuf in = nax_input(enc, input, in_stride, K, rows);
    encode_nax(enc, W, in, in_stride, output, out_stride, rows, accumulate, map);
    return;
  }
  if (W.stride != 0) throw std::logic_error("a strided matrix view outside the rows8 kernels");
  std::string name;
  gpu::Size groups{up(N, 8), 1, 1}, threads{64, 1, 1};
  if (rows >= 2 && rows <= 8 && W.bits == 4 && K % 256 == 0) {
    name = N < 32768 ? "qmv_mmah4_s8" : "qmv_mmah4";
    groups = {up(N, 32), 1, 1};
    threads = {N < 32768 ? 256u : 128u, 1, 1};
  } else if (rows == 1 && W.bits == 4 && N < 32768) {
    name = "qmv4s4";
    threads = {256, 1, 1};
  } else if (rows > 8) {
    name = "qmm" + std::to_string(W.bits);
    groups = {up(N, 32), up(rows, 32), 1};
    threads = {128, 1, 1};
  } else {
    name = "qmv" + std::to_string(W.bits) + "_r" + std::to_string(rows);
  }
  enc->set_compute_pipeline_state(ctx.pipe(name));
  bind(enc, W.weight, 0);
  bind(enc, W.scales, 1);
  bind(enc, W.biases, 2);
  bind(enc, input, 3);
  bind(enc, output, 4);
  constants(enc, {K, N, rows, in_stride, out_stride, accumulate ? 1u : 0u, mapped ? 1u : 0u}, 5);
  bind(enc, map_or_out, 6);
  enc->dispatch_threadgroups(groups, threads);
}

metal::GBuf Qwen35::nax_input(gpu::ComputeEncoder* enc, const metal::GBuf& input, u32 in_stride, u32 K, u32 rows) {
  if (sw.nax_input_mode == 0 || !half_input.buf) return input;
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  enc->set_compute_pipeline_state(ctx.pipe("x_half"));
  bind(enc, input, 0);
  bind(enc, half_input, 1);
  constants(enc, {K, 0u, rows, in_stride, 0u, 0u, 0u, 0u}, 2);
  enc->dispatch_threads({K / 4, rows, 1}, {256, 1, 1});
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  return half_input;
}

void Qwen35::encode_nax(gpu::ComputeEncoder* enc, const QLinear& W, const metal::GBuf& input, u32 in_stride,
                        const metal::GBuf& output, u32 out_stride, u32 rows, bool accumulate, const metal::GBuf& map) {
  const u32 K = static_cast<u32>(W.in_dim), N = static_cast<u32>(W.out_dim);
  enc->set_compute_pipeline_state(ctx.pipe(sw.nax_kernel));
  bind(enc, W.weight, 0);
  bind(enc, W.scales, 1);
  bind(enc, W.biases, 2);
  bind(enc, input, 3);
  bind(enc, output, 4);
  constants(enc, {K, N, rows, in_stride, out_stride, accumulate ? 1u : 0u, map.buf ? 1u : 0u, W.stride}, 5);
  bind(enc, map.buf ? map : output, 6);
  enc->dispatch_threadgroups({up(N, sw.nax_tile_cols), up(rows, sw.nax_tile_rows), 1}, {128, 1, 1});
}

void Qwen35::encode_generic(gpu::ComputeEncoder* enc, const QLinear& W, const metal::GBuf& input, u32 in_stride,
                            const metal::GBuf& output, u32 out_stride, u32 rows, bool accumulate) {
  const u32 K = static_cast<u32>(W.in_dim), N = static_cast<u32>(W.out_dim), acc = accumulate ? 1u : 0u;
  if (W.bits != 16) {
    enc->set_compute_pipeline_state(ctx.pipe("q4_matmul"));
    bind(enc, W.weight, 0);
    bind(enc, W.scales.buf ? W.scales : W.weight, 1);
    bind(enc, W.biases.buf ? W.biases : W.weight, 2);
    bind(enc, input, 3);
    bind(enc, output, 4);
    constants(enc, {K, N, rows, in_stride, out_stride, acc, W.bits}, 5);
    enc->dispatch_threadgroups({up(N, 8), rows, 1}, {32, 1, 1});
  } else if (rows >= 33 && K % 4 == 0 && in_stride % 4 == 0) {
    enc->set_compute_pipeline_state(ctx.pipe("vgemm_bf16"));
    bind(enc, input, 0);
    bind(enc, W.weight, 1);
    bind(enc, W.weight, 2);
    bind(enc, output, 3);
    constants(enc, {rows, N, K, in_stride, K, out_stride, 0u, 0u, 0u, 0u, acc, f32_bits(0.0f), f32_bits(1.0f)}, 4);
    enc->dispatch_threadgroups({up(N, 64), up(rows, 64), 1}, {128, 1, 1});
  } else {
    const bool splitk = rows <= 8 && K % 2048 == 0;
    enc->set_compute_pipeline_state(ctx.pipe(splitk ? "bf16_splitk" : "bf16_rows"));
    bind(enc, W.weight, 0);
    bind(enc, input, 3);
    bind(enc, output, 4);
    constants(enc, {K, N, rows, in_stride, out_stride, acc, W.bits}, 5);
    enc->dispatch_threadgroups({up(N, splitk ? 4 : 8), up(rows, 8), 1}, {256, 1, 1});
  }
  if (table_owner.buf && output.buf == table_owner.buf) table_owner = {};
  if (table_owner2 && output.buf == table_owner2) table_owner2.reset();
}

void Qwen35::norm(gpu::ComputeEncoder* enc, const metal::GBuf& input, const metal::GBuf& weight,
                  const metal::GBuf& output, u32 width, u32 rows, const metal::GBuf& map, bool plain) {
  const bool tables = takes_rows8(rows);
  u32 part = 0;
  if (tables && sw.qwen35) {
    const std::uint64_t per_group = row_sums2.buf->length() / 4 / static_cast<std::uint64_t>(row_cap / 8);
    part = static_cast<u32>(per_group * up(rows, 8) / 8);
  }
  enc->set_compute_pipeline_state(ctx.pipe("rmsnorm"));
  bind(enc, input, 0);
  bind(enc, weight, 1);
  bind(enc, output, 2);
  constants(enc,
            {width, f32_bits(config.rms_norm_eps), map.buf ? 1u : 0u, f32_bits(plain ? 0.0f : norm_offset),
             tables ? 1u : 0u, part},
            3);
  bind(enc, map.buf ? map : input, 4);
  bind(enc, row_tables, 5);
  bind(enc, row_sums, 6);
  bind(enc, row_sums2, 7);
  enc->dispatch_threadgroups({rows, 1, 1}, {1024, 1, 1});
  if (tables) {
    table_owner = output;
  } else if (table_owner.buf && output.buf == table_owner.buf) {
    table_owner = {};
  }
}

}  // namespace kelvo
