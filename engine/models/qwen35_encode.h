// qwen35_encode.h: small helpers of the Qwen35 encoders (internal to
// engine/models).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "engine/base/model_config.h"
#include "engine/metal/metal_ctx.h"

namespace kelvo::encode {

inline void bind(gpu::ComputeEncoder* enc, const metal::GBuf& b, std::uint32_t index) {
  enc->set_buffer(b.buf, b.off, index);
}

// Binds the views at indices first, first + 1, ...
inline void bind_at(gpu::ComputeEncoder* enc, std::initializer_list<metal::GBuf> views, std::uint32_t first = 0) {
  for (const metal::GBuf& b : views) bind(enc, b, first++);
}

template <std::size_t N>
void constants(gpu::ComputeEncoder* enc, const std::uint32_t (&words)[N], std::uint32_t index) {
  enc->set_bytes(words, sizeof words, index);
}

inline std::uint32_t f32_bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline std::uint32_t up(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// The x extent of a small per-row stream step (hc_norm, hc_inject, hc_tile,
// ple_gate: their kernels take the rows from y and the sizes from their
// constants, never from x): n, or 1 at one row. One row's streams are a
// microsecond or two of one thread's work, and a grid of one threadgroup is
// one part that the queue's worker runs alone (command_queue.cpp,
// parts_of), where n of them woke the pool for parts that mostly had
// nothing to do and waited at its barrier.
inline std::uint32_t stream_step_x(std::uint32_t rows, std::uint32_t n) { return rows == 1 ? 1 : n; }

inline bool same(const metal::GBuf& a, const metal::GBuf& b) { return a.buf == b.buf && a.off == b.off; }
// The view `bytes` past the start of b.
inline metal::GBuf at(const metal::GBuf& b, std::uint64_t bytes) { return {b.buf, b.off + bytes}; }

// Bytes of one slot's part of a DeltaNet layer's "conv state" (three inputs
// of C channels) and "delta state" (hv x dv x dk), and of the n-gram layer's
// "ple conv state" (hc x ng x (pk - 1) x H); widths below 0 count as 0.
struct SlotParts {
  std::uint64_t conv = 0, delta = 0, ple = 0;
};

inline SlotParts slot_parts(const Qwen35Config& c) {
  auto w = [](int v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
  const std::uint64_t C = 2 * w(c.linear_num_key_heads) * w(c.linear_key_head_dim) +
                          w(c.linear_num_value_heads) * w(c.linear_value_head_dim);
  SlotParts p;
  p.conv = C * 12;
  p.delta = w(c.linear_num_value_heads) * w(c.linear_value_head_dim) * w(c.linear_key_head_dim) * 4;
  const std::uint64_t pk = w(c.ple_conv_kernel_size);
  p.ple = w(c.hc_count) * w(c.ngram_size) * (pk > 0 ? pk - 1 : 0) * w(c.hidden_size) * 4;
  return p;
}

// The dispatches of a rows8 product: the configuration s (16 for one row
// group and N <= 4096, else 8; t is 1) and the parts {first row group g0,
// row groups per threadgroup b, threadgroups along y}: one part up to 32
// rows, else parts of four groups and a tail part.
struct Rows8Part {
  std::uint32_t g0, b, count;
};
struct Rows8Plan {
  std::uint32_t s = 8;
  int parts = 0;
  Rows8Part part[2] = {};
};

inline Rows8Plan rows8_plan(std::uint32_t rows, std::uint32_t widest_n) {
  Rows8Plan p;
  const std::uint32_t groups = up(rows, 8);
  p.s = groups == 1 && widest_n <= 4096 ? 16 : 8;
  if (rows <= 32) {
    p.part[p.parts++] = {0, groups, 1};
  } else {
    p.part[p.parts++] = {0, 4, (rows + 7) / 32};
    if (groups % 4 != 0) p.part[p.parts++] = {4 * ((rows + 7) / 32), groups % 4, 1};
  }
  return p;
}

// base + "_s<s>t1", then "b<b>" unless the part is the first, the model is
// Qwen3.5 and b is 1.
inline std::string rows8_name(const std::string& base, const Rows8Plan& plan, const Rows8Part& part, bool qwen35) {
  std::string name = base + "_s" + std::to_string(plan.s) + "t1";
  if (part.g0 != 0 || !qwen35 || part.b >= 2) {
    name += 'b';
    name += std::to_string(part.b);
  }
  return name;
}

// The statistics and candidate lists of n output rows of a logits table V
// wide, rows named by `dests`: "row_stats" for more than 32 rows, else
// "row_stats_p1" over 16 chunks, a barrier, "row_stats_p2".
inline void row_stats(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const metal::GBuf& logits,
                      const metal::GBuf& dests, const metal::GBuf& chunk_stats, const metal::GBuf& chunk_cands,
                      const metal::GBuf& stats, const metal::GBuf& cands, std::uint32_t V, std::uint32_t top,
                      std::uint32_t n) {
  const std::uint32_t block[3] = {V, top, V};
  if (n > 32) {
    enc->set_compute_pipeline_state(ctx.pipe("row_stats"));
    bind(enc, logits, 0);
    bind(enc, dests, 1);
    bind(enc, stats, 2);
    bind(enc, cands, 3);
    constants(enc, block, 4);
    enc->dispatch_threadgroups({n, 1, 1}, {1024, 1, 1});
    return;
  }
  enc->set_compute_pipeline_state(ctx.pipe("row_stats_p1"));
  bind(enc, logits, 0);
  bind(enc, dests, 1);
  bind(enc, chunk_stats, 2);
  bind(enc, chunk_cands, 3);
  constants(enc, block, 4);
  enc->dispatch_threadgroups({16, n, 1}, {1024, 1, 1});
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  enc->set_compute_pipeline_state(ctx.pipe("row_stats_p2"));
  bind(enc, dests, 0);
  bind(enc, chunk_stats, 1);
  bind(enc, chunk_cands, 2);
  bind(enc, stats, 3);
  bind(enc, cands, 4);
  constants(enc, block, 5);
  enc->dispatch_threadgroups({n, 1, 1}, {256, 1, 1});
}

// "embed4": row r of `out` = the dequantised embedding (hidden_size floats)
// of token tokens[r], for `rows` rows; no barrier.
inline void embed4(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const metal::GBuf& weight,
                   const metal::GBuf& scales, const metal::GBuf& biases, const metal::GBuf& tokens,
                   const metal::GBuf& out, std::uint32_t hidden, std::uint32_t rows) {
  enc->set_compute_pipeline_state(ctx.pipe("embed4"));
  bind(enc, weight, 0);
  bind(enc, scales, 1);
  bind(enc, biases, 2);
  bind(enc, tokens, 3);
  bind(enc, out, 4);
  const std::uint32_t block[1] = {hidden};
  constants(enc, block, 5);
  enc->dispatch_threads({hidden / 16, rows, 1}, {hidden / 16 < 256 ? hidden / 16 : 256u, 1, 1});
}

// "gather_rows": row k of `dst` = row maps[k] of `src`, `width` floats each,
// for `rows` rows; no barrier.
inline void gather_rows(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const metal::GBuf& src,
                        const metal::GBuf& dst, const metal::GBuf& maps, std::uint32_t width, std::uint32_t rows) {
  enc->set_compute_pipeline_state(ctx.pipe("gather_rows"));
  bind(enc, src, 0);
  bind(enc, dst, 1);
  bind(enc, maps, 2);
  const std::uint32_t block[1] = {width};
  constants(enc, block, 3);
  enc->dispatch_threads({width, rows, 1}, {256, 1, 1});
}

// A drafter's outputs: "row_argmax" puts the index of the largest of each of
// `rows` logits rows (V wide) into `tokens`; "row_stats" the rows' RowStats
// and candidate lists (top entries), row r's into row row_ids[r].
inline void row_argmax(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const metal::GBuf& logits,
                       const metal::GBuf& tokens, std::uint32_t V, std::uint32_t rows) {
  enc->set_compute_pipeline_state(ctx.pipe("row_argmax"));
  bind(enc, logits, 0);
  bind(enc, tokens, 1);
  const std::uint32_t block[1] = {V};
  constants(enc, block, 2);
  enc->dispatch_threadgroups({rows, 1, 1}, {1024, 1, 1});
}

inline void drafter_row_stats(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const metal::GBuf& logits,
                              const metal::GBuf& row_ids, const metal::GBuf& stats, const metal::GBuf& cands,
                              std::uint32_t V, std::uint32_t top, std::uint32_t rows) {
  enc->set_compute_pipeline_state(ctx.pipe("row_stats"));
  bind_at(enc, {logits, row_ids, stats, cands});
  const std::uint32_t block[3] = {V, top, V};
  constants(enc, block, 4);
  enc->dispatch_threadgroups({rows, 1, 1}, {1024, 1, 1});
}

// A buffer-scope memory barrier: what follows sees what came before.
inline void barrier(gpu::ComputeEncoder* enc) { enc->memory_barrier(gpu::BarrierScope::kBuffers); }

}  // namespace kelvo::encode
