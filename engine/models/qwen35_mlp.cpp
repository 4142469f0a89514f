// qwen35_mlp.cpp: the dense SwiGLU feed-forward block of a layer.
//
//   gate_proj, up_proj  hn -> A, E   (fused pair: A = SiLU(gate) x up at once)
//   swiglu              A = SiLU(A) x E, when the pair was not fused
//   down_proj           A -> x, added into the residual
#include <cstdint>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;

void barrier(gpu::ComputeEncoder* enc) { enc->memory_barrier(gpu::BarrierScope::kBuffers); }

}  // namespace

void Qwen35::encode_swiglu(gpu::ComputeEncoder* enc, u32 count) {
  // "A" is rewritten without its row tables: a table of the old contents
  // must not be taken for the activation's.
  if (table_owner2 == A.buf) table_owner2.reset();
  if (encode::same(table_owner, A)) table_owner = {};
  enc->set_compute_pipeline_state(ctx.pipe("swiglu"));
  encode::bind(enc, A, 0);
  encode::bind(enc, E, 1);
  encode::constants(enc, {count}, 2);
  enc->dispatch_threads({count, 1, 1}, {256, 1, 1});
}

void Qwen35::encode_mlp_L(gpu::ComputeEncoder* enc, const Layer& layer, u32 rows) {
  encode_dense_mlp(enc, layer.gate_proj, layer.up_proj, layer.down_proj, rows);
}

void Qwen35::encode_dense_mlp(gpu::ComputeEncoder* enc, const QLinear& gate, const QLinear& up, const QLinear& down,
                              u32 rows) {
  const u32 H = static_cast<u32>(config.hidden_size);
  const u32 inter = static_cast<u32>(gate.out_dim);
  if (!encode_multi(enc, {&gate, &up}, hn, H, {A, E}, rows, true)) {
    encode_linear(enc, gate, hn, H, A, inter, rows, false, {});
    encode_linear(enc, up, hn, H, E, inter, rows, false, {});
    barrier(enc);
    encode_swiglu(enc, rows * inter);
  }
  barrier(enc);
  encode_linear(enc, down, A, inter, x, H, rows, true, {});
  barrier(enc);
}

}  // namespace kelvo
