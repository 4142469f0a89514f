// brenlow2_visit.cpp: one layer visit of a Brenlow 2 pass (encode_visit):
// the depth reads of the attention and FFN inputs (through the controllers
// on the core visits of the second and later core passes), the projections,
// the query preparation, the short-convolved key/value cache write,
// attention, the output projection and its convolution into the residual
// stream, routing, the NVFP4 experts, their convolution and the kept
// convolution rows.
//
// Buffers are the labelled pass buffers of allocate; "q k v inputs" and
// "depth reads" hold three H-wide slices of R rows (slice stride R x H), so
// a slice is the buffer at k x R x H floats. Every step that reads what an
// earlier one wrote is separated from it by a buffer-scope barrier; the
// query preparation and profiles, and the router and the input
// quantisation, read nothing the other writes and share one region.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "engine/models/brenlow2.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using encode::at;
using encode::barrier;

}  // namespace

void Brenlow2::encode_visit(gpu::ComputeEncoder* enc, u32 visit, u32 N, u32 segment_count) {
  const Brenlow2Config& c = config;
  const u32 L = static_cast<u32>(c.visits[visit]);
  const Layer& layer = layers[L];
  const u32 B = static_cast<u32>(c.n_layers_per_attn_res_block);
  const u32 H = static_cast<u32>(c.hidden_size);
  const u32 R = static_cast<u32>(n_rows);
  const u64 RH4 = u64{R} * H * 4;  // bytes of one H-wide slice
  const u32 RH = R * H;
  const u32 A = static_cast<u32>(c.num_attention_heads), Kh = static_cast<u32>(c.num_key_value_heads);
  const u32 D = static_cast<u32>(c.head_dim), KV = Kh * D;
  const u32 E = static_cast<u32>(c.n_routed_experts), top = static_cast<u32>(c.num_experts_per_tok);
  const u32 I = static_cast<u32>(c.intermediate_size);
  const u32 V = static_cast<u32>(c.visits.size());
  const bool global = !layer.local;
  const bool ctrl = layer.has_controllers && visit >= static_cast<u32>(c.core_end);
  const u32 eps = encode::f32_bits(c.rms_norm_eps);
  const u32 state_slot = conv_floats * V, state_visit = conv_floats * visit;
  const u32 cache_len = layer.local ? static_cast<u32>(local_len) : static_cast<u32>(n_context);
  const u32 block = L / B;

  // 1. The attention inputs: slice 0 the queries' and, on a global layer or
  // a controller visit, slices 1 and 2 the keys' and values'.
  stage(enc, ctrl ? "attn read+ctrl" : "attn read");
  if (L > 0) {
    const u32 blocks_read = (L + B - 1) / B;
    if (ctrl) {
      depth(enc, blocks_read, x, layer.attn_queries, static_cast<u32>(layer.n_attn_queries), depth_reads, H, RH,
            nullptr, N);
      barrier(enc);
      controllers(enc, layer, L, 0, 3, depth_reads, layer.n_attn_queries == 1 ? 0 : RH, qkv_inputs, RH, N);
    } else {
      const std::array<metal::GBuf, 3> norms = {layer.q_norm, layer.k_norm, layer.v_norm};
      depth(enc, blocks_read, x, layer.attn_queries, static_cast<u32>(layer.n_attn_queries), qkv_inputs, H, RH,
            &norms, N);
    }
  } else {
    enc->set_compute_pipeline_state(ctx.pipe("br_norm"));
    encode::bind_at(enc, {x, layer.q_norm, qkv_inputs});
    encode::constants(enc, {H, H, H, eps, 1u, 1u, 0u}, 3);
    encode::bind(enc, qkv_inputs, 4);
    enc->dispatch_threadgroups({N, 1, 1}, {256, 1, 1});
  }
  barrier(enc);
  const metal::GBuf& q_in = qkv_inputs;
  const bool split = global || ctrl;
  const metal::GBuf k_in = split ? at(qkv_inputs, RH4) : qkv_inputs;
  const metal::GBuf v_in = split ? at(qkv_inputs, 2 * RH4) : qkv_inputs;

  // 2. Projections.
  stage(enc, "projections");
  linear(enc, layer.wq_du, q_in, H, q, A * D, N);
  linear(enc, layer.wr_du, q_in, H, r, static_cast<u32>(layer.wr_du.out_dim), N);
  linear(enc, layer.gate_attn, q_in, H, gate, A * D, N);
  linear(enc, layer.wk_dv, k_in, H, k, KV, N);
  linear(enc, layer.wv_dv, v_in, H, v, KV, N);
  dense(enc, layer.attn_sink_proj, A, H, q_in, H, sink, A, N, false);
  if (global) {
    dense(enc, layer.k_sconv_proj, 4 * Kh, H, k_in, H, dynamic_k, 4 * Kh, N, false);
    dense(enc, layer.v_sconv_proj, 4 * Kh, H, v_in, H, dynamic_v, 4 * Kh, N, false);
  }
  barrier(enc);

  // 3. Query preparation and relative-position profiles (one region).
  stage(enc, "q prep+profiles");
  const u32 qprep[] = {A,
                       D,
                       static_cast<u32>(c.d_rel),
                       static_cast<u32>(c.rel_extent),
                       encode::f32_bits(c.qk_l2_clip_threshold),
                       encode::f32_bits(c.rel_l2_clip_threshold),
                       global ? 1u : 0u,
                       encode::f32_bits(c.log_scaling_alpha),
                       encode::f32_bits(c.log_scaling_n_floor)};
  for (const char* kernel : {"br_qprep", "br_profile"}) {
    const bool profile = kernel[3] == 'p';
    if (profile) stage(enc, "profiles");
    enc->set_compute_pipeline_state(ctx.pipe(kernel));
    encode::bind_at(enc, {q, r, layer.q_l2_clip, layer.rel_l2_clip, layer.rel_logits_proj, q_heads, profiles,
                          pass_positions});
    encode::constants(enc, qprep, 8);
    enc->dispatch_threadgroups({N, A, 1}, {profile ? 256u : 128u, 1, 1});
  }

  // 4. Keys and values through their short convolutions into the caches.
  stage(enc, "k/v conv+cache");
  enc->set_compute_pipeline_state(ctx.pipe("br_kv"));
  encode::bind_at(enc, {k, v, layer.k_sconv, layer.v_sconv, global ? dynamic_k : k, global ? dynamic_v : v,
                        conv_state, k_caches[visit], v_caches[visit], pass_slots, pass_positions, row_in_segment});
  encode::constants(enc, {KV, KV, global ? 1u : 0u, state_slot, state_visit, 0u, 0u, 0u, KV, 4 * Kh}, 12);
  encode::constants(enc,
                    {Kh, D, cache_len, layer.local ? 1u : 0u, encode::f32_bits(c.qk_l2_clip_threshold), eps}, 13);
  enc->dispatch_threadgroups({N, 2 * Kh, 1}, {128, 1, 1});
  barrier(enc);

  // 5. Attention: 16-row tiles from 32 rows (tile_count > 0).
  stage(enc, "attention");
  const bool tiled = tile_count > 0;
  enc->set_compute_pipeline_state(ctx.pipe(tiled ? "br_attn_mm" : "br_attn"));
  encode::bind_at(enc, {q_heads, profiles, sink, gate, k_caches[visit], v_caches[visit], pass_slots,
                        pass_positions, attention});
  encode::constants(enc,
                    {A, Kh, static_cast<u32>(c.rel_extent),
                     layer.local ? static_cast<u32>(c.sliding_window_size) : 0u, cache_len, layer.local ? 1u : 0u,
                     encode::f32_bits(1.0f / std::sqrt(static_cast<float>(D))), A * D},
                    9);
  if (tiled) {
    encode::bind(enc, attention_tiles, 10);
    enc->dispatch_threadgroups({tile_count, Kh, 1}, {192, 1, 1});
  } else {
    enc->dispatch_threadgroups({N, Kh, 1}, {256, 1, 1});
  }
  barrier(enc);

  // 6. Output projection.
  stage(enc, "o proj");
  linear(enc, layer.wo_ud, attention, A * D, attention_out, H, N);
  barrier(enc);

  // 7. residual = x + conv(attention out); the layer's block slice takes it
  // (afresh at a block start).
  stage(enc, "attn conv");
  enc->set_compute_pipeline_state(ctx.pipe("br_conv_res"));
  encode::bind_at(enc, {attention_out, layer.attn_sconv, conv_state, x, residual, at(blocks, block * RH4),
                        pass_slots, row_in_segment});
  encode::constants(enc,
                    {H, H, 0u, state_slot, state_visit + 6 * KV, layer.block_start ? 0u : 1u, 0u,
                     layer.block_start ? 1u : 0u, H, 0u},
                    8);
  enc->dispatch_threads({H, N, 1}, {256, 1, 1});
  barrier(enc);

  // 8. The FFN input.
  stage(enc, ctrl ? "ffn read+ctrl" : "ffn read");
  if (ctrl) {
    depth(enc, block + 1, residual, layer.mlp_queries, 1, depth_reads, H, 0, nullptr, N);
    barrier(enc);
    controllers(enc, layer, L, 3, 1, depth_reads, 0, expert_input, 0, N);
  } else {
    const std::array<metal::GBuf, 3> norms = {layer.mlp_norm, {}, {}};
    depth(enc, block + 1, residual, layer.mlp_queries, 1, expert_input, H, 0, &norms, N);
  }
  barrier(enc);

  // 9. Router logits and the NVFP4 input (one region).
  stage(enc, "router+fp4 in");
  const u32 moe[] = {N, E, top, encode::f32_bits(c.route_scale), H, I, encode::f32_bits(c.mlp_gate_softcap),
                     encode::f32_bits(c.mlp_up_softcap)};
  dense(enc, layer.router_w, E, H, expert_input, H, router, E, N, false);
  enc->set_compute_pipeline_state(ctx.pipe("br_xquant"));
  encode::bind_at(enc, {expert_input, expert_input_fp4, expert_input_scale});
  encode::constants(enc, moe, 3);
  enc->dispatch_threadgroups({N, 1, 1}, {256, 1, 1});
  barrier(enc);

  // 10. Routing, grouping and the 32-pair work tiles in one threadgroup.
  stage(enc, "route");
  enc->set_compute_pipeline_state(ctx.pipe("br_route"));
  encode::bind_at(enc, {router, layer.router_b, moe_idx, moe_w, moe_pairs, moe_offsets});
  encode::constants(enc, moe, 6);
  encode::bind(enc, moe_active, 7);
  encode::bind(enc, moe_tiles, 8);
  enc->dispatch_threadgroups({1, 1, 1}, {1024, 1, 1});
  barrier(enc);
  const u32 P = N * top, Ea = std::min(E, P);

  // 11 - 13. Gate and up, the activation, down. Each product is four
  // dispatches of one region, slice s of them at binding 12: a part's share
  // is then a quarter (a few hundred microseconds at one row), and the
  // pool's parts claim four times as many of them, so a slow part (its
  // processor taken, its reads slower) delays the region by less. With 8
  // rows and more as well: on a shared machine an 8-sequence step's expert
  // regions took a fifth longer with one share a part. The same bits: every
  // column is computed alone.
  constexpr u32 slices = 4;
  const auto experts = [&](const char* kernel, const metal::GBuf* w, const metal::GBuf& in,
                           const metal::GBuf& in_scale, const metal::GBuf& out, u32 width) {
    const bool mm = N >= 32;
    enc->set_compute_pipeline_state(ctx.pipe(mm ? std::string(kernel) + "_mm" : std::string(kernel)));
    for (u32 i = 0; i < 4; ++i) encode::bind(enc, w[i], i);
    encode::bind_at(enc, {in, in_scale, out, moe_pairs, moe_offsets}, 4);
    encode::constants(enc, moe, 9);
    encode::bind(enc, moe_active, 10);
    if (mm) encode::bind(enc, moe_tiles, 11);
    for (u32 s = 0; s < slices; ++s) {
      encode::constants(enc, {s, slices}, 12);
      if (mm) {
        enc->dispatch_threadgroups({encode::up(width, 32), Ea + encode::up(P, 32), 1}, {128, 1, 1});
      } else {
        enc->dispatch_threadgroups({encode::up(width, 16), Ea, 1}, {64, 1, 1});
      }
    }
    barrier(enc);
  };
  stage(enc, "expert gate/up");
  const metal::GBuf w13[] = {layer.w13, layer.w13_scale, layer.w13_amax, layer.w13_outer};
  experts("br_moe_gu", w13, expert_input_fp4, expert_input_scale, gate_up, 2 * I);

  stage(enc, "expert act+fp4");
  enc->set_compute_pipeline_state(ctx.pipe("br_act_quant"));
  encode::bind_at(enc, {gate_up, activation_fp4, activation_scale});
  encode::constants(enc, moe, 3);
  enc->dispatch_threadgroups({P, 1, 1}, {256, 1, 1});
  barrier(enc);

  stage(enc, "expert down");
  const metal::GBuf w2[] = {layer.w2, layer.w2_scale, layer.w2_amax, layer.w2_outer};
  experts("br_moe_down", w2, activation_fp4, activation_scale, expert_out, H);

  // 14. Each row's weighted sum of its experts' outputs.
  stage(enc, "expert combine");
  enc->set_compute_pipeline_state(ctx.pipe("br_moe_comb"));
  encode::bind_at(enc, {routed, expert_out, moe_w});
  encode::constants(enc, moe, 3);
  enc->dispatch_threads({H, N, 1}, {256, 1, 1});
  barrier(enc);

  // 15. x = residual + conv(routed): the layer's output.
  stage(enc, "expert conv");
  enc->set_compute_pipeline_state(ctx.pipe("br_conv_res"));
  encode::bind_at(enc, {routed, layer.mlp_sconv, conv_state, residual, x, x, pass_slots, row_in_segment});
  encode::constants(enc, {H, H, 0u, state_slot, state_visit + 6 * KV + 3 * H, 1u, 1u, 0u, H, 0u}, 8);
  enc->dispatch_threads({H, N, 1}, {256, 1, 1});
  barrier(enc);

  // 16. Each segment's last three rows of the four convolution inputs.
  stage(enc, "conv states");
  enc->set_compute_pipeline_state(ctx.pipe("br_conv_state"));
  encode::bind_at(enc, {k, v, attention_out, routed, conv_state, pass_segments});
  encode::constants(enc, {KV, H, state_slot, state_visit, KV, H}, 6);
  enc->dispatch_threads({2 * (H + KV), segment_count, 1}, {256, 1, 1});
  barrier(enc);
}

void Brenlow2::controllers(gpu::ComputeEncoder* enc, const Layer& layer, u32 layer_index, u32 first, u32 count,
                           const metal::GBuf& input, u32 in_slice_stride, const metal::GBuf& output,
                           u32 out_slice_stride, u32 rows) {
  const u32 H = static_cast<u32>(config.hidden_size), G = static_cast<u32>(config.gate_rank);
  const u32 consts[] = {H, first, H, in_slice_stride, encode::f32_bits(config.rms_norm_eps), H, out_slice_stride, G};
  const u64 queries = u64{H} * static_cast<u64>(layer_index - static_cast<u32>(config.core_start)) * 16;

  enc->set_compute_pipeline_state(ctx.pipe("br_ctrl_in"));
  encode::bind_at(enc, {input, message_states, at(message_queries, queries), messages, ctrl_inputs});
  encode::constants(enc, consts, 5);
  enc->dispatch_threadgroups({rows, count, 1}, {256, 1, 1});
  barrier(enc);

  enc->set_compute_pipeline_state(ctx.pipe("br_ctrl_down"));
  for (u32 i = 0; i < 4; ++i) encode::bind(enc, layer.ctrl_down[i], i);
  encode::bind(enc, ctrl_inputs, 4);
  encode::bind(enc, ctrl_states, 5);
  encode::constants(enc, consts, 6);
  enc->dispatch_threadgroups({G / 8, rows, count}, {256, 1, 1});
  barrier(enc);

  const bool global = !layer.local;
  enc->set_compute_pipeline_state(ctx.pipe("br_ctrl_out"));
  for (u32 i = 0; i < 4; ++i) encode::bind(enc, layer.ctrl_forget[i], i);
  for (u32 i = 0; i < 4; ++i) encode::bind(enc, layer.ctrl_gain[i], 4 + i);
  encode::bind_at(enc, {layer.q_norm, global ? layer.k_norm : layer.q_norm, global ? layer.v_norm : layer.q_norm,
                        layer.mlp_norm, input, messages, ctrl_states, ctrl_outputs}, 8);
  encode::constants(enc, consts, 16);
  enc->dispatch_threadgroups({encode::up(H, 256), rows, count}, {256, 1, 1});
  barrier(enc);

  enc->set_compute_pipeline_state(ctx.pipe("br_ctrl_norm"));
  encode::bind(enc, output, 17);
  enc->dispatch_threadgroups({rows, count, 1}, {256, 1, 1});
}

}  // namespace kelvo
