// qwen35_ple.cpp: the Qwen4 n-gram embedding layer step (kernel contracts and
// formulas in engine/models/kernels/ple.h) and its host half, the n-gram rows
// of each pass row and the slots' recent-token rows.
//
//   host     per row: hash of the token and its slot's recent tokens -> the
//            n-gram tables' rows -> "ple rows"; the token joins the history
//   device   [the pending inject]; key and value products of "ple rows" ->
//            "mix up", "ple value"; hc_norm streams (the inject folded in when
//            it covers the pass's rows) -> "stream norm", "mix up" -> "ple key";
//            ple_gate -> "ple gated"; hc_norm -> "mix up" (the signal);
//            [verify pass: signal -> "ple tape"]; ple_conv -> streams, state
#include <algorithm>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using encode::barrier;
using encode::bind;
using encode::constants;

}  // namespace

void Qwen35::ple_gather(const metal::PassPlanT<metal::GBuf>& plan) {
  if (!ngram_tables || !ngram_hash) return;
  // 1.
  const u64 pe = static_cast<u64>(std::max(config.ple_embed_dim, 0));
  if (ngram_tables->tabs.size() * static_cast<u64>(std::max(ngram_tables->dims, 0)) != pe) {
    throw std::logic_error("n-gram rows do not fill the PLE input");
  }
  // 2.
  if (plan.snapshot >= 0) ple_verify_slot = -1;
  // 3.
  const u64 n = slot_count > 0 ? recent_tokens.size() / static_cast<u64>(slot_count) : 0;
  std::vector<u64> table_rows(ngram_tables->tabs.size());
  float* out = ple_rows.ptr<float>();
  for (const auto& seg : plan.segments) {
    std::int32_t* history = recent_tokens.data() + n * static_cast<u64>(seg.slot);
    const auto first = plan.tokens.begin() + seg.first;
    if (seg.slot == plan.snapshot) {
      ple_verify_slot = seg.slot;
      ple_verify_row.assign(history, history + n);
      ple_verify_tokens.assign(first, first + seg.count);
    }
    for (std::int32_t i = 0; i < seg.count; ++i) {
      const std::int32_t t = plan.tokens[static_cast<std::size_t>(seg.first + i)];
      ngram_hash->rows(t, std::span<const std::int32_t>(history, n), table_rows);
      ngram_tables->gather(table_rows, std::span<float>(out + static_cast<u64>(seg.first + i) * pe, pe));
      if (n >= 1) {
        std::copy_backward(history, history + n - 1, history + n);
        history[0] = t;
      }
    }
  }
}

void Qwen35::encode_ple(gpu::ComputeEncoder* enc, const Layer& layer, u32 rows, u32 segments) {
  const Qwen35Config& c = config;
  const u32 H = static_cast<u32>(c.hidden_size), hc = static_cast<u32>(c.hc_count), W = hc * H;
  const u32 pe = static_cast<u32>(c.ple_embed_dim);
  // The last sublayer's pending inject: folded into the streams' norm below
  // (hc_norm's inject flag, the same sums as hc_inject) when it covers these
  // rows, which saves its own region.
  const bool fused = take_inject(enc, rows);
  // 1.
  encode_linear(enc, layer.ple_key, ple_rows, pe, mix_up, W, rows, false, {});
  encode_linear(enc, layer.ple_value, ple_rows, pe, ple_value_out, H, rows, false, {});
  // 2.
  encode_hc_norm(ctx, enc, c, streams, layer.ple_norm_query, stream_norm, rows, {}, fused ? x : metal::GBuf{},
                 fused ? stream_weights : metal::GBuf{});
  barrier(enc);
  encode_hc_norm(ctx, enc, c, mix_up, layer.ple_norm_key, ple_key_out, rows);
  barrier(enc);
  // 3.
  enc->set_compute_pipeline_state(ctx.pipe("ple_gate"));
  bind(enc, ple_key_out, 0);
  bind(enc, stream_norm, 1);
  bind(enc, ple_value_out, 2);
  bind(enc, ple_gated, 3);
  constants(enc, {H, hc}, 4);
  enc->dispatch_threadgroups({encode::stream_step_x(rows, hc), rows, 1}, {256, 1, 1});
  barrier(enc);
  // 4.
  encode_hc_norm(ctx, enc, c, ple_gated, layer.ple_norm_conv, mix_up, rows);
  barrier(enc);
  // 5.
  if (rows <= static_cast<u32>(kTapeRows) && pass_tape) tape_copy(enc, mix_up, ple_tape, W * rows);
  // 6.
  enc->set_compute_pipeline_state(ctx.pipe("ple_conv"));
  bind(enc, mix_up, 0);
  bind(enc, ple_gated, 1);
  bind(enc, streams, 2);
  bind(enc, ple_conv_state, 3);
  bind(enc, layer.ple_conv, 4);
  bind(enc, pass_segments, 5);
  constants(enc,
            {W, static_cast<u32>(c.ple_conv_kernel_size), static_cast<u32>(c.ngram_size),
             static_cast<u32>(pass_snapshot >= 0 ? pass_snapshot : -1)},
            6);
  bind(enc, ple_snapshot, 7);
  enc->dispatch_threads({W, segments, 1}, {256, 1, 1});
  // 7.
  forget_tables(stream_norm);
  forget_tables(mix_up);
  barrier(enc);
}

}  // namespace kelvo
