// qwen35_hyper.cpp: the Qwen4 hyper-connection steps of a pass (kernel contracts
// and the mixer's formulas in engine/models/kernels/hc.h), the forecast guess
// of a later mixer's input, and the two small operations every encoder uses:
// forgetting row tables and zero fills.
//
//   mix      [inject x into the streams] hc_norm streams -> "stream norm";
//            down product -> "mix down"; then either
//            fast   hc_up_mix -> output, "stream weights" (and "x" cleared)
//            else   hc_act -> "mix act", "stream weights"; up product -> "mix up";
//                   hc_mix -> output (and fill_zero of "x")
//   inject   hc_inject: stream s += "stream weights"[s] x "x"
#include <algorithm>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using encode::at;
using encode::barrier;
using encode::bind;
using encode::constants;
using encode::f32_bits;
using encode::up;

// The forecast guesses cover at most this many rows (the forecast row limit).
constexpr u32 kGuessRows = 16;

}  // namespace

void encode_hc_norm(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const Qwen35Config& config,
                    const metal::GBuf& stream_rows, const metal::GBuf& weight, const metal::GBuf& output, u32 rows,
                    const metal::GBuf& row_list, const metal::GBuf& inject_source, const metal::GBuf& inject_weights,
                    const metal::GBuf& row_tables, const metal::GBuf& row_sums) {
  const u32 hc = static_cast<u32>(config.hc_count);
  enc->set_compute_pipeline_state(ctx.pipe("hc_norm"));
  bind(enc, stream_rows, 0);
  bind(enc, weight, 1);
  bind(enc, output, 2);
  constants(enc,
            {static_cast<u32>(config.hidden_size), hc, f32_bits(config.rms_norm_eps), row_list.buf ? 1u : 0u,
             inject_source.buf ? 1u : 0u, row_tables.buf ? 1u : 0u},
            3);
  bind(enc, row_list.buf ? row_list : stream_rows, 4);
  bind(enc, inject_source.buf ? inject_source : stream_rows, 5);
  bind(enc, inject_weights.buf ? inject_weights : stream_rows, 6);
  bind(enc, row_tables.buf ? row_tables : stream_rows, 7);
  bind(enc, row_sums.buf ? row_sums : stream_rows, 8);
  enc->dispatch_threadgroups({encode::stream_step_x(rows, hc), rows, 1}, {256, 1, 1});
}

// hc_norm and hc_up_mix write row tables for whole streams of this many
// values (hc.h).
constexpr u32 kTableStream = 128;

void Qwen35::encode_mix_norm(gpu::ComputeEncoder* enc, const HcMix& mix, const metal::GBuf& stream_rows,
                             const metal::GBuf& output, u32 rows, const metal::GBuf& row_list,
                             const metal::GBuf& inject_source, const metal::GBuf& inject_weights) {
  // The down product's path (encode_linear) reads row tables: 4-bit, not
  // generic, no experts, the rows8 rows; hc_norm writes them for whole
  // 128-value streams (hc.h).
  const QLinear& d = mix.down;
  const bool tables =
      !d.generic && d.bits == 4 && d.experts == 0 && takes_rows8(rows) && config.hidden_size % kTableStream == 0;
  if (tables) barrier(enc);
  encode_hc_norm(ctx, enc, config, stream_rows, mix.norm, output, rows, row_list, inject_source, inject_weights,
                 tables ? row_tables : metal::GBuf{}, tables ? row_sums : metal::GBuf{});
  forget_tables(output);
  if (tables) table_owner = output;
}

void Qwen35::forget_tables(const metal::GBuf& b) {
  if (table_owner.buf && table_owner.buf == b.buf) table_owner = {};
  if (table_owner2 && table_owner2 == b.buf) table_owner2.reset();
}

void Qwen35::encode_zero(gpu::ComputeEncoder* enc, const metal::GBuf& b, u32 count) {
  enc->set_compute_pipeline_state(ctx.pipe("fill_zero"));
  bind(enc, b, 0);
  constants(enc, {count}, 1);
  enc->dispatch_threads({count, 1, 1}, {256, 1, 1});
  forget_tables(b);
}

void Qwen35::encode_inject(gpu::ComputeEncoder* enc, u32 rows) {
  const u32 H = static_cast<u32>(config.hidden_size), hc = static_cast<u32>(config.hc_count);
  enc->set_compute_pipeline_state(ctx.pipe("hc_inject"));
  bind(enc, streams, 0);
  bind(enc, x, 1);
  bind(enc, stream_weights, 2);
  constants(enc, {H, hc}, 3);
  enc->dispatch_threads({encode::stream_step_x(rows, H), rows, 1}, {256, 1, 1});
  barrier(enc);
}

bool Qwen35::take_inject(gpu::ComputeEncoder* enc, u32 rows) {
  const bool fold = inject_pending && inject_rows == rows;
  if (inject_pending && !fold) encode_inject(enc, inject_rows);
  inject_pending = false;
  return fold;
}

namespace {

// The mixer takes the one-dispatch kernel: 4 streams, rank 256, a hidden
// size of whole 16-channel blocks and a 4-bit up matrix on the generic path.
bool fast_mixer(const Qwen35Config& c, const HcMix& mix) {
  return c.hc_count == 4 && c.hc_lowrank == 256 && c.hidden_size % 16 == 0 && mix.up.bits == 4 && mix.up.generic;
}

// "hc_up_mix" over the given buffers (hc.h); with `tables` (buffer set) it
// writes the output's row tables too.
struct TableBufs {
  metal::GBuf tables, sums;
};
void encode_up_mix(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const HcMix& mix, u32 H, u32 rows, u32 e,
                   float inv_hc, bool clear_x, const metal::GBuf& down, const metal::GBuf& norm,
                   const metal::GBuf& output, const metal::GBuf& weights, const metal::GBuf& x,
                   const TableBufs& tables) {
  enc->set_compute_pipeline_state(ctx.pipe("hc_up_mix"));
  bind(enc, mix.up.weight, 0);
  bind(enc, mix.up.scales, 1);
  bind(enc, mix.up.biases, 2);
  bind(enc, down, 3);
  bind(enc, norm, 4);
  bind(enc, output, 5);
  bind(enc, weights, 6);
  constants(enc, {H, rows, e, f32_bits(inv_hc), clear_x ? 1u : 0u, tables.tables.buf ? 1u : 0u}, 7);
  bind(enc, x, 8);
  bind(enc, tables.tables.buf ? tables.tables : x, 9);
  bind(enc, tables.sums.buf ? tables.sums : x, 10);
  enc->dispatch_threadgroups({H / 16, up(rows, 8), 1}, {256, 1, 1});
}

}  // namespace

void Qwen35::encode_hc(gpu::ComputeEncoder* enc, const HcMix& mix, const metal::GBuf& stream_rows, u32 rows,
                       const metal::GBuf& output, const metal::GBuf& row_list, bool inject_first, bool post) {
  const Qwen35Config& c = config;
  const u32 H = static_cast<u32>(c.hidden_size), hc = static_cast<u32>(c.hc_count);
  const u32 r = static_cast<u32>(c.hc_lowrank), e = static_cast<u32>(mix.down.out_dim);
  const float inv_hc = 1.0f / static_cast<float>(hc);
  const bool fast = sw.hc_fast && fast_mixer(c, mix);
  // 1.
  const bool fused = inject_first && fast && !row_list.buf;
  if (inject_first && !fused) encode_inject(enc, rows);
  // 2.
  encode_mix_norm(enc, mix, stream_rows, stream_norm, rows, row_list, fused ? x : metal::GBuf{},
                  fused ? stream_weights : metal::GBuf{});
  barrier(enc);
  // 3.
  encode_linear(enc, mix.down, stream_norm, hc * H, mix_down, e, rows, false, {});
  barrier(enc);
  if (fast) {
    // 4. The sublayer's products on the rows8 path read the output's row
    // tables: the mixer writes them (it has the values at hand), so that no
    // product builds them (x8_table) and the products share one region.
    const bool tables = takes_rows8(rows) && H % kTableStream == 0;
    encode_up_mix(ctx, enc, mix, H, rows, e, inv_hc, post, mix_down, stream_norm, output, stream_weights, x,
                  tables ? TableBufs{row_tables, row_sums} : TableBufs{});
    forget_tables(output);
    forget_tables(stream_weights);
    if (post) forget_tables(x);
    if (tables) table_owner = output;  // the first set now holds the output's tables
  } else {
    // 5.
    enc->set_compute_pipeline_state(ctx.pipe("hc_act"));
    bind(enc, mix_down, 0);
    bind(enc, mix_act, 1);
    bind(enc, stream_weights, 2);
    constants(enc, {r, e, f32_bits(inv_hc)}, 3);
    enc->dispatch_threads({e, rows, 1}, {64, 1, 1});
    forget_tables(mix_act);
    barrier(enc);
    encode_linear(enc, mix.up, mix_act, r, mix_up, hc * H, rows, false, {});
    barrier(enc);
    enc->set_compute_pipeline_state(ctx.pipe("hc_mix"));
    bind(enc, mix_up, 0);
    bind(enc, stream_norm, 1);
    bind(enc, output, 2);
    constants(enc, {H, hc}, 3);
    enc->dispatch_threads({H, rows, 1}, {256, 1, 1});
    forget_tables(output);
    if (post) encode_zero(enc, x, H * rows);
  }
  // 6.
  barrier(enc);
}

metal::GBuf Qwen35::encode_hc_guess(gpu::ComputeEncoder* enc, const HcMix& mix, u32 rows, int i) {
  const Qwen35Config& c = config;
  if (!fast_mixer(c, mix) || rows > kGuessRows || i < 0 || i > 3) return {};
  const u32 H = static_cast<u32>(c.hidden_size), hc = static_cast<u32>(c.hc_count);
  const u32 e = static_cast<u32>(mix.down.out_dim);
  const u32 g = std::min<u32>(kGuessRows, static_cast<u32>(std::max(pass_rows, 0)));
  if (rows > g) return {};
  if (!guess_input.buf || guess_rows < g) {
    const u64 G = 4 * u64{g} * 4;
    guess_stream_norm = ctx.alloc(G * hc * H, "guess stream norm");
    guess_mix_down = ctx.alloc(G * e, "guess mix down");
    guess_input = ctx.alloc(G * H, "guess input");
    guess_stream_weights = ctx.alloc(G * e, "guess stream weights");
    guess_rows = g;
  }
  const u64 slice = static_cast<u64>(i) * guess_rows * 4;
  const metal::GBuf norm = at(guess_stream_norm, slice * hc * H), down = at(guess_mix_down, slice * e);
  const metal::GBuf input = at(guess_input, slice * H), weights = at(guess_stream_weights, slice * e);
  // 1.
  encode_mix_norm(enc, mix, streams, norm, rows, {}, {}, {});
  barrier(enc);
  // 2.
  encode_linear(enc, mix.down, norm, hc * H, down, e, rows, false, {});
  barrier(enc);
  // 3. 1/hc of the fast path's four streams; "x" is not touched.
  encode_up_mix(ctx, enc, mix, H, rows, e, 0.25f, false, down, norm, input, weights, input, {});
  forget_tables(input);
  barrier(enc);
  return input;
}

}  // namespace kelvo
