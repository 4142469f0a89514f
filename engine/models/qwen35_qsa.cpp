// qwen35_qsa.cpp: the indexer of a Qwen4 full-attention layer (kernel
// contracts in engine/models/kernels/qsa.h).
//
// The layer projected "hn" into "indexer rows" (ih query heads and one key
// head per row) before this runs, and reads "key selection" after it when
// encode_qsa answers true:
//
//   qsa_prep     queries normed and rotated -> "indexer queries"; the key head
//                -> the layer's "indexer keys" at the row's slot and position
//   qsa_blocks   every block of ir positions a row completes -> its "indexer
//                block keys" entry
//   qsa_select   (sparse passes only) per row the best-scoring complete blocks,
//                at most budget / ir -> "key selection"; chunks of 64 rows so
//                that "indexer scores" holds 64 rows of block scores
#include <algorithm>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using encode::bind;
using encode::constants;
using encode::f32_bits;

constexpr u32 kSelectChunk = 64;

void barrier(gpu::ComputeEncoder* enc) { enc->memory_barrier(gpu::BarrierScope::kBuffers); }

}  // namespace

bool Qwen35::encode_qsa(gpu::ComputeEncoder* enc, const Layer& layer, u32 rows) {
  const Qwen35Config& c = config;
  const std::size_t a = static_cast<std::size_t>(layer.attn_index);
  const metal::GBuf& keys = indexer_keys[a];
  const metal::GBuf& block_keys = indexer_block_keys[a];
  const u32 ih = static_cast<u32>(c.indexer_n_heads), id = static_cast<u32>(c.indexer_head_dim);
  const int ratio = c.indexer_compress_ratio;
  const u32 T = static_cast<u32>(token_capacity);
  u32 block[10] = {ih,
                   id,
                   static_cast<u32>(c.rotary_dim),
                   f32_bits(c.rope_theta),
                   f32_bits(c.rms_norm_eps),
                   T,
                   static_cast<u32>(ratio),
                   static_cast<u32>(ratio != 0 ? c.indexer_budget / ratio : 0),
                   T / static_cast<u32>(std::max(ratio, 1)),
                   0};
  // 1.
  enc->set_compute_pipeline_state(ctx.pipe("qsa_prep"));
  bind(enc, indexer_rows, 0);
  bind(enc, layer.indexer_q_norm, 1);
  bind(enc, indexer_queries, 2);
  bind(enc, keys, 3);
  bind(enc, pass_slots, 4);
  bind(enc, pass_positions, 5);
  constants(enc, block, 6);
  enc->dispatch_threadgroups({ih + 1, rows, 1}, {id, 1, 1});
  barrier(enc);
  // 2.
  enc->set_compute_pipeline_state(ctx.pipe("qsa_blocks"));
  bind(enc, keys, 0);
  bind(enc, block_keys, 1);
  bind(enc, layer.indexer_k_norm, 2);
  bind(enc, pass_slots, 3);
  bind(enc, pass_positions, 4);
  constants(enc, block, 5);
  enc->dispatch_threadgroups({rows, 1, 1}, {id, 1, 1});
  // 3.
  if (!pass_sparse) return false;
  barrier(enc);
  enc->set_compute_pipeline_state(ctx.pipe("qsa_select"));
  bind(enc, indexer_queries, 0);
  bind(enc, block_keys, 1);
  bind(enc, indexer_scores, 2);
  bind(enc, key_selection, 3);
  bind(enc, pass_slots, 4);
  bind(enc, pass_positions, 5);
  for (u32 first = 0; first < rows; first += kSelectChunk) {
    if (first > 0) barrier(enc);  // the chunks share "indexer scores"
    block[9] = first;
    constants(enc, block, 6);
    enc->dispatch_threadgroups({std::min(kSelectChunk, rows - first), 1, 1}, {1024, 1, 1});
  }
  return true;
}

}  // namespace kelvo
