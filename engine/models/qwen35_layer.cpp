// qwen35_layer.cpp: recording one decoder layer of a pass (kernel contracts
// in engine/models/kernels/deltanet.h and attention.h).
//
//   input      rmsnorm x -> hn (Qwen4: n-gram step, which takes the pending inject,
//              stream mix)
//   DeltaNet   projections hn -> A (qkv), B (z), C (a), D (b); conv_silu A -> E;
//              tapes (tape plans of <= 32 rows); gdn_prepare + gdn_chunk_s4 or
//              gated_delta_dk128 E -> F; [no-output layers stop]; gated_norm F, B -> F;
//              out_proj F -> x
//   attention  projections hn -> A (q and gates), C (k), D (v); attn_prep -> E, F and
//              the caches; [no-output layers stop]; attention_gqa_* (+ merge) or
//              attention_hd* -> B; o_proj B -> x
//   then       rmsnorm x -> hn and the feed-forward block (Qwen4: stream mix, experts,
//              and the experts' output left pending for the next input step)
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using encode::bind;
using encode::constants;
using encode::f32_bits;
using encode::up;

// Dispatches with no barrier between them form a region and may overlap, so a step that reads or
// overwrites what an earlier one touched needs this first.
void barrier(gpu::ComputeEncoder* enc) { enc->memory_barrier(gpu::BarrierScope::kBuffers); }

}  // namespace

// Counts values, not bytes, and records no barrier: the caller must have ordered the writes of src
// before it.
void Qwen35::tape_copy(gpu::ComputeEncoder* enc, const metal::GBuf& src, const metal::GBuf& dst, u32 count) {
  enc->set_compute_pipeline_state(ctx.pipe("copyf"));
  bind(enc, src, 0);
  bind(enc, dst, 1);
  constants(enc, {count}, 2);
  enc->dispatch_threads({count, 1, 1}, {256, 1, 1});
}

// Runs the DeltaNet step in chunks of 16 rows, gdn_prepare filling A as a work area for gdn_chunk.
// Returns false with nothing recorded if the pass does not fit, and the caller then takes
// gated_delta_dk128. On true, F still needs a barrier before it is read.
bool Qwen35::encode_gdn_chunked(gpu::ComputeEncoder* enc, const Layer& layer, u32 segments,
                                const metal::GBuf& delta_state) {
  const Qwen35Config& c = config;
  const int kh = c.linear_num_key_heads, vh = c.linear_num_value_heads;
  // The order matters at the end: kh < 1 is tested before vh % kh, so zero key heads cannot
  // divide. Snapshot and tree passes are left to the other kernel, which binds the buffers for
  // them.
  if (!sw.chunked_prefill || pass_longest_seg < 32 || pass_tree || segments < 1 || pass_snapshot >= 0 ||
      c.linear_key_head_dim != 128 || c.linear_value_head_dim != 128 || kh < 1 || vh % kh != 0) {
    return false;
  }
  // Rounded up, so a longest segment of 33 rows takes 3 chunks. Segments share this count, which
  // sizes the work area for the longest one.
  const u64 chunks = (u64{pass_longest_seg} + 15) / 16;
  // f is the number of values in the key-head part of A and so the index where the value-head part
  // starts. With 1 segment, 2 chunks and 16 key heads it is 131072. It is computed in 64 bits
  // because the kernels get it as 32 bits, which the check below guards.
  const u64 f = u64{segments} * chunks * static_cast<u64>(kh) * 4096;
  const u64 need = 4 * (f + u64{segments} * chunks * static_cast<u64>(vh) * 1296);
  // The length is compared with the offset first, as the unsigned subtraction would otherwise wrap
  // to a huge size and pass.
  if (A.buf->length() < A.off || A.buf->length() - A.off < need || f >= (u64{1} << 32)) return false;
  const u32 C = static_cast<u32>(2 * kh * c.linear_key_head_dim + vh * c.linear_value_head_dim);
  const u32 block[5] = {static_cast<u32>(kh), static_cast<u32>(vh), C, static_cast<u32>(chunks), static_cast<u32>(f)};
  // Needed even though the caller has just placed one: a tape pass of exactly 32 rows can get here
  // with copies still reading A, which gdn_prepare overwrites.
  barrier(enc);
  enc->set_compute_pipeline_state(ctx.pipe("gdn_prepare"));
  bind(enc, E, 0);
  // The local C, the channel count, hides the member buffer, hence this->C.
  bind(enc, this->C, 1);
  bind(enc, D, 2);
  bind(enc, layer.A_log, 3);
  bind(enc, layer.dt_bias, 4);
  bind(enc, pass_segments, 5);
  constants(enc, block, 6);
  bind(enc, A, 7);
  enc->dispatch_threadgroups({static_cast<u32>(vh), static_cast<u32>(chunks), segments}, {128, 1, 1});
  barrier(enc);
  const u32 width = static_cast<u32>(sw.chunk_width);
  enc->set_compute_pipeline_state(ctx.pipe(width == 1 ? "gdn_chunk_s1" : width == 4 ? "gdn_chunk_s4" : "gdn_chunk_s2"));
  bind(enc, E, 0);
  bind(enc, delta_state, 1);
  bind(enc, F, 2);
  bind(enc, pass_segments, 3);
  constants(enc, block, 4);
  bind(enc, A, 5);
  // Width trades groups for threads: with 32 value heads, width 1 gives 512 groups of 32 threads
  // per segment and width 4 gives 128 groups of 128.
  enc->dispatch_threadgroups({static_cast<u32>(vh) * 16 / width, segments, 1}, {32 * width, 1, 1});
  return true;
}

void Qwen35::encode_layer(gpu::ComputeEncoder* enc, int i, u32 rows, u32 segments) {
  const Layer& layer = layers[static_cast<std::size_t>(i)];
  // Layers without an attention index get empty cache handles, since k_cache and v_cache are
  // indexed by attention layer and not by layer number.
  const bool attention = !layer.linear && layer.attn_index >= 0;
  encode_layer_L(enc, layer, i, rows, segments, attention ? k_cache[static_cast<std::size_t>(layer.attn_index)] : metal::GBuf{},
                 attention ? v_cache[static_cast<std::size_t>(layer.attn_index)] : metal::GBuf{}, pass_slots,
                 pass_positions);
}

// Caches, slots and positions come in as arguments, so a layer outside `layers` can be recorded
// with its own; such a layer has a negative index. A to F are scratch shared between layers, and
// their contents hold for this call at most.
void Qwen35::encode_layer_L(gpu::ComputeEncoder* enc, const Layer& layer, int index, u32 rows, u32 segments,
                            const metal::GBuf& k_cache_l, const metal::GBuf& v_cache_l, const metal::GBuf& slots,
                            const metal::GBuf& positions) {
  const Qwen35Config& c = config;
  const bool qwen4 = c.hc_count >= 1;
  // 1.
  const bool no_output = (last_no_output && index == c.num_hidden_layers - 1) || (index < 0 && mtp_no_output);
  const u32 H = static_cast<u32>(c.hidden_size);
  // Asks gated_norm and the attention kernels to write row tables along with their output.
  // table_owner must be set to match after the dispatch, or the output product would not know
  // whose tables they are.
  const bool rt = takes_rows8(rows);
  // 2.
  if (!qwen4) {
    norm(enc, x, layer.input_layernorm, hn, H, rows, {}, false);
    barrier(enc);
  } else {
    if (layer.ple) encode_ple(enc, layer, rows, segments);
    // take_inject runs before the mix is recorded. If the pending inject has the same row count it
    // is folded into this mix; if it was left by 5 rows and this pass has 1, it is recorded on its
    // own for 5 rows and the mix goes without.
    encode_hc(enc, layer.attn_hc, streams, rows, hn, {}, take_inject(enc, rows), false);
  }
  auto drop_owner_of = [&](const metal::GBuf& b) {
    if (table_owner.buf == b.buf) table_owner = {};
    if (table_owner2 == b.buf) table_owner2.reset();
  };

  if (layer.linear) {
    // 3. Gated DeltaNet.
    const u32 kh = static_cast<u32>(c.linear_num_key_heads), vh = static_cast<u32>(c.linear_num_value_heads);
    const u32 kd = static_cast<u32>(c.linear_key_head_dim), vd = static_cast<u32>(c.linear_value_head_dim);
    // Two key-sized parts and one value-sized part: 16 key heads and 32 value heads of 128 give 2
    // x 2048 + 4096 = 8192 channels, with VV = 4096.
    const u32 conv = 2 * kh * kd + vh * vd, VV = vh * vd;
    const std::size_t li = static_cast<std::size_t>(layer.linear_index);
    // If the projections cannot be recorded together they go one by one. They need no barriers
    // among them, as they read hn and write four separate buffers.
    if (!encode_multi(enc, {&layer.in_proj_qkv, &layer.in_proj_z, &layer.in_proj_a, &layer.in_proj_b}, hn, H,
                      {A, B, C, D}, rows, false)) {
      encode_linear(enc, layer.in_proj_qkv, hn, H, A, conv, rows, false, {});
      encode_linear(enc, layer.in_proj_z, hn, H, B, VV, rows, false, {});
      encode_linear(enc, layer.in_proj_a, hn, H, C, vh, rows, false, {});
      encode_linear(enc, layer.in_proj_b, hn, H, D, vh, rows, false, {});
    }
    barrier(enc);
    // conv_silu, gated_delta_dk128 and gated_norm share this block, so moving an entry changes the
    // contract of three kernels.
    const u32 block[13] = {kh, vh, kd, vd, conv, conv, f32_bits(c.rms_norm_eps), rt ? 1u : 0u,
                           pass_snapshot >= 0 ? 1u : 0u, pass_tree ? 1u : 0u, 0, 0, c.gate_sigmoid ? 1u : 0u};
    enc->set_compute_pipeline_state(ctx.pipe("conv_silu"));
    bind(enc, A, 0);
    bind(enc, E, 1);
    bind(enc, conv_state[li], 2);
    bind(enc, layer.conv1d, 3);
    bind(enc, pass_segments, 4);
    constants(enc, block, 5);
    bind(enc, conv_snapshot[li], 6);
    bind(enc, tree, 7);
    bind(enc, rollback_rows, 8);
    enc->dispatch_threads({conv, segments, 1}, {256, 1, 1});
    barrier(enc);
    // The copies must come before the delta step, because the chunked path reuses A as its work
    // area and the projection would be gone.
    if (pass_tape && rows <= 32) {
      tape_copy(enc, A, tapes[li][0], rows * conv);
      tape_copy(enc, E, tapes[li][1], rows * conv);
      tape_copy(enc, C, tapes[li][2], rows * vh);
      tape_copy(enc, D, tapes[li][3], rows * vh);
    }
    if (!encode_gdn_chunked(enc, layer, segments, delta_state[li])) {
      enc->set_compute_pipeline_state(ctx.pipe("gated_delta_dk128"));
      bind(enc, E, 0);
      bind(enc, C, 1);
      bind(enc, D, 2);
      bind(enc, layer.A_log, 3);
      bind(enc, layer.dt_bias, 4);
      bind(enc, delta_state[li], 5);
      bind(enc, F, 6);
      bind(enc, pass_segments, 7);
      constants(enc, block, 8);
      bind(enc, delta_snapshot[li], 9);
      bind(enc, tree, 10);
      bind(enc, rollback_rows, 11);
      enc->dispatch_threads({32, vd, segments * vh}, {32, 4, 1});
    }
    barrier(enc);
    // The convolution and delta states have moved on by now, which is what later passes need; the
    // output product and the feed-forward block are skipped and x stays as it was. The barrier
    // above still orders the state writes.
    if (no_output) return;
    enc->set_compute_pipeline_state(ctx.pipe("gated_norm"));
    bind(enc, F, 0);
    bind(enc, B, 1);
    bind(enc, layer.delta_norm, 2);
    bind(enc, F, 3);
    constants(enc, block, 4);
    bind(enc, row_tables, 5);
    bind(enc, row_sums, 6);
    enc->dispatch_threadgroups({vh, rows, 1}, {vd, 1, 1});
    barrier(enc);
    // gated_norm has rewritten F in place, so claims on its old contents go first; then F is named
    // owner if the kernel wrote fresh tables. Both must precede out_proj, which reads F.
    drop_owner_of(F);
    if (rt) table_owner = {F.buf, 0};
    encode_linear(enc, layer.out_proj, F, VV, x, H, rows, !qwen4, {});
  } else {
    // 4. Full attention.
    const u32 heads = static_cast<u32>(c.num_attention_heads), kvh = static_cast<u32>(c.num_key_value_heads);
    const u32 hd = static_cast<u32>(c.head_dim), W = heads * hd, KV = kvh * hd;
    // q_proj is twice as wide as the query heads, 2 x W, because A carries the gates beside the
    // queries.
    if (!encode_multi(enc, {&layer.q_proj, &layer.k_proj, &layer.v_proj}, hn, H, {A, C, D}, rows, false)) {
      encode_linear(enc, layer.q_proj, hn, H, A, 2 * W, rows, false, {});
      encode_linear(enc, layer.k_proj, hn, H, C, KV, rows, false, {});
      encode_linear(enc, layer.v_proj, hn, H, D, KV, rows, false, {});
    }
    const bool sparse = qwen4 && layer.attn_index >= 0 && layer.indexer_qk.present();
    if (sparse) {
      encode_linear(enc, layer.indexer_qk, hn, H, indexer_rows, static_cast<u32>(layer.indexer_qk.out_dim), rows,
                    false, {});
    }
    barrier(enc);
    // Shared by attn_prep and the dense attention kernels, so the order of entries binds them
    // together. The scale is 1/sqrt(hd), 0.0625 for heads of 256. Three-part positions apply to
    // layers with an index of 0 or more.
    const u32 block[14] = {heads,
                           kvh,
                           hd,
                           static_cast<u32>(c.rotary_dim),
                           f32_bits(c.rope_theta),
                           f32_bits(c.rms_norm_eps),
                           f32_bits(1.0f / std::sqrt(static_cast<float>(hd))),
                           static_cast<u32>(token_capacity),
                           f32_bits(norm_offset),
                           rt ? 1u : 0u,
                           pass_tree ? 1u : 0u,
                           pass_rope3 && index >= 0 ? 1u : 0u,
                           static_cast<u32>(c.mrope_h),
                           static_cast<u32>(c.mrope_w)};
    enc->set_compute_pipeline_state(ctx.pipe("attn_prep"));
    bind(enc, A, 0);
    bind(enc, C, 1);
    bind(enc, D, 2);
    bind(enc, layer.q_norm, 3);
    bind(enc, layer.k_norm, 4);
    bind(enc, E, 5);
    bind(enc, F, 6);
    bind(enc, k_cache_l, 7);
    bind(enc, v_cache_l, 8);
    bind(enc, slots, 9);
    bind(enc, positions, 10);
    constants(enc, block, 11);
    bind(enc, tree, 12);
    bind(enc, rope3, 13);
    enc->dispatch_threadgroups({heads + kvh, rows, 1}, {hd, 1, 1});
    const bool selected = sparse && encode_qsa(enc, layer, rows);
    // Without a selection the indexer's barrier already ordered attn_prep
    // before the attention, and its block-key step writes nothing the
    // attention reads: the two share a region.
    if (!sparse || selected || no_output) barrier(enc);
    // attn_prep has already put this pass's keys and values into the caches, so later passes can
    // attend to them although this layer gives no output.
    if (no_output) return;
    // Slots 0 to 6 are the same for the sparse and dense kernels. From 7 on they differ: slot 8 is
    // the key selection in one and the row tables in the other.
    auto common = [&]() {
      bind(enc, E, 0);
      bind(enc, F, 1);
      bind(enc, k_cache_l, 2);
      bind(enc, v_cache_l, 3);
      bind(enc, slots, 4);
      bind(enc, positions, 5);
      bind(enc, B, 6);
    };
    const u32 group = heads / std::max(kvh, 1u);
    if (selected) {
      enc->set_compute_pipeline_state(ctx.pipe(hd == 256 ? "qsa_attention_hd256" : "qsa_attention_hd128"));
      common();
      constants(enc, {heads, kvh, static_cast<u32>(token_capacity), f32_bits(1.0f / std::sqrt(static_cast<float>(hd)))}, 7);
      bind(enc, key_selection, 8);
      // A ratio of zero yields a block budget of zero instead of a division by zero; otherwise a
      // budget of 1024 at ratio 16 gives 64.
      const int ratio = c.indexer_compress_ratio;
      constants(enc, {static_cast<u32>(ratio), ratio != 0 ? static_cast<u32>(c.indexer_budget / ratio) : 0u}, 9);
      enc->dispatch_threadgroups({heads, rows, 1}, {128, 1, 1});
      barrier(enc);
      // The sparse kernel is not given the table buffers, so B loses its claim and gets no new
      // one.
      drop_owner_of(B);
    } else {
      const bool split = !sw.split_attention && rows <= 16 && heads % std::max(kvh, 1u) == 0 &&
                         (group == 2 || group == 4 || (group == 8 && hd == 128));
      // Split passes have at most 16 rows and tiled ones at least 64, so the two cannot meet. What
      // lies between, and tree passes too large to split, falls to the plain kernels.
      const bool tiled = !split && segments == 1 && sw.tiled_attention && rows >= 64 && !pass_tree &&
                         heads % std::max(kvh, 1u) == 0 && (hd == 128 || hd == 256);
      auto attention_bindings = [&]() {
        common();
        constants(enc, block, 7);
        bind(enc, row_tables, 8);
        bind(enc, row_sums, 9);
        bind(enc, tree, 10);
      };
      if (split) {
        const u32 splits = static_cast<u32>(attn_splits(rows));
        auto split_kernel = [&](const std::string& name) {
          enc->set_compute_pipeline_state(ctx.pipe(name));
          attention_bindings();
          constants(enc, {splits}, 11);
          bind(enc, attn_partials, 12);
          bind(enc, attn_partial_sums, 13);
        };
        split_kernel("attention_gqa_hd" + std::to_string(hd) + "_g" + std::to_string(group));
        // A group serves one key/value head with its query heads, for one row and one split: 4
        // heads, 5 rows and 2 splits make 40 groups. The merge then runs per query head, after a
        // barrier because it reads the partial results. With a single split no merge follows.
        enc->dispatch_threadgroups({kvh, rows, splits}, {128, 1, 1});
        if (splits >= 2) {
          barrier(enc);
          split_kernel(hd == 256 ? "attention_merge_hd256" : "attention_merge_hd128");
          enc->dispatch_threadgroups({heads, rows, 1}, {32, 1, 1});
        }
      } else if (tiled) {
        enc->set_compute_pipeline_state(ctx.pipe(hd == 256 ? "attention_tiled_hd256" : "attention_tiled_hd128"));
        attention_bindings();
        constants(enc, {rows}, 11);
        // Rows go in tiles of 8, rounded up: 70 rows take 9 tiles, and the true count is passed
        // above because the last tile is not full.
        enc->dispatch_threadgroups({heads, up(rows, 8), 1}, {32, 1, 1});
      } else {
        enc->set_compute_pipeline_state(ctx.pipe(hd == 256 ? "attention_hd256" : "attention_hd128"));
        attention_bindings();
        enc->dispatch_threadgroups({heads, rows, 1}, {128, 1, 1});
      }
      barrier(enc);
      if (tiled) {
        // After the tiled kernel the first set of tables counts as nobody's, whatever buffer it
        // belonged to, and B is not named owner as it is for the other dense kernels.
        table_owner = {};
        if (table_owner2 == B.buf) table_owner2.reset();
      } else {
        drop_owner_of(B);
        if (rt) table_owner = {B.buf, 0};
      }
    }
    encode_linear(enc, layer.o_proj, B, W, x, H, rows, !qwen4, {});
  }
  // 6. Feed-forward block.
  barrier(enc);
  if (!qwen4) {
    norm(enc, x, layer.post_attention_layernorm, hn, H, rows, {}, false);
    barrier(enc);
    if (layer.router.present()) {
      encode_moe(enc, layer, index, rows);
    } else {
      encode_mlp_L(enc, layer, rows);
    }
    return;
  }
  // The sublayer's output in x is injected with the weights the attention mixer left, before this
  // mix replaces those weights. x is cleared afterwards, ready for the experts.
  encode_hc(enc, layer.mlp_hc, streams, rows, hn, {}, true, true);
  encode_moe(enc, layer, index, rows);
  // The experts' output waits in x, and its weights in "stream weights", until the next
  // take_inject, so neither may be overwritten in between. inject_rows records how many rows are
  // valid, since the next step may have another count.
  inject_pending = true;
  inject_rows = rows;
}

}  // namespace kelvo
