// brenlow2_head.cpp: the depth read and the head of a Brenlow 2 pass: the
// final depth read of the output rows, the unembedding into their logits
// rows, the soft cap and the row statistics.
#include "engine/models/brenlow2.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;

}  // namespace

void Brenlow2::depth(gpu::ComputeEncoder* enc, u32 block_count, const metal::GBuf& current,
                     const metal::GBuf& queries, u32 query_count, const metal::GBuf& output, u32 out_row_stride,
                     u32 out_slice_stride, const std::array<metal::GBuf, 3>* norms, u32 rows,
                     const metal::GBuf& gather) {
  const u32 H = static_cast<u32>(config.hidden_size);
  const u32 RH = static_cast<u32>(n_rows) * H;
  enc->set_compute_pipeline_state(ctx.pipe("br_depth"));
  encode::bind(enc, blocks, 0);
  encode::bind(enc, current, 1);
  encode::bind(enc, queries, 2);
  encode::bind(enc, output, 3);
  encode::constants(enc,
                    {H, block_count, query_count, RH, out_row_stride, out_slice_stride,
                     encode::f32_bits(config.rms_norm_eps), norms ? 1u : 0u, gather.buf ? 1u : 0u},
                    4);
  // Query q's norm at 5 + q: the first norm past the query count, the
  // output where no norms are given or a norm view is empty.
  for (u32 q = 0; q < 3; ++q) {
    const metal::GBuf* norm = norms ? &(*norms)[q < query_count ? q : 0] : &output;
    encode::bind(enc, norm->buf ? *norm : output, 5 + q);
  }
  encode::bind(enc, gather.buf ? gather : output, 8);
  enc->dispatch_threadgroups({rows, 1, 1}, {256, 1, 1});
}

void Brenlow2::encode_head(gpu::ComputeEncoder* enc, u32 outputs) {
  if (outputs == 0) return;
  const u32 H = static_cast<u32>(config.hidden_size), U = static_cast<u32>(config.unpadded_vocab_size);
  stage(enc, "head read");
  const std::array<metal::GBuf, 3> norm = {final_norm, {}, {}};
  depth(enc, static_cast<u32>(config.num_hidden_layers / config.n_layers_per_attn_res_block), x, output_query, 1,
        hlog, H, 0, &norm, outputs, out_rows);
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  stage(enc, "head matrix");
  linear(enc, unembed, hlog, H, logits_out, U, outputs, out_dests);
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  if (config.final_logit_softcapping > 0) {
    enc->set_compute_pipeline_state(ctx.pipe("br_softcap"));
    encode::bind(enc, logits_out, 0);
    encode::bind(enc, out_dests, 1);
    encode::constants(enc, {U, encode::f32_bits(config.final_logit_softcapping)}, 2);
    enc->dispatch_threads({U, outputs, 1}, {256, 1, 1});
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
  }
  stage(enc, "head stats");
  encode::row_stats(ctx, enc, logits_out, out_dests, chunk_stats, chunk_cands, stats_out, cands_out, U,
                    static_cast<u32>(kCandTop), outputs);
}

}  // namespace kelvo
