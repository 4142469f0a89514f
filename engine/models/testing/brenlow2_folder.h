// brenlow2_folder.h: Brenlow 2 ("brenlow2_loop") model folders for tests and
// benchmarks. Test support only: no program links it.
//
//   fixtures::Brenlow2Spec spec;           // 3 layers, core 1..2, hidden 2304
//   json::Value config = fixtures::brenlow2_config(spec);
//   fixtures::write_brenlow2_sparse_folder(dir, spec);   // headers only
//
// config.json: top-level "model_type" "brenlow2_loop" and "eos_token_id",
// the model's settings under "text_config", the loop settings under its
// "loop_config". Every layer listed in `local_layers` is local.
//
// Tensors (own names after "model.llm."; per layer "layers.N."; Q: a KVANT
// matrix, ".weight" U32 [N, K x bits / 32], ".kvant_scales" and
// ".kvant_biases" BF16 [N, K / 64]):
//   embed.weight BF16 [vocab, hidden]; embed_norm.weight, norm.weight,
//   attn_res.output_query F32 [hidden]; unembed Q [vocab, hidden];
//   middle_cycle_cross_pass_queries, middle_cycle_cross_pass_kv_queries
//   F32 [2 x core, hidden]; attn_res.attn_queries.(N - 1) F32 [1 or 3,
//   hidden]; attn_res.mlp_queries.N F32 [hidden]
//   per layer: wq_du, wr_du, gate_attn Q, wk_dv, wv_dv Q, wo_ud Q;
//   mlp.gate.weight F32 [experts, hidden], mlp.gate.bias F32 [experts];
//   mlp.experts.w13_weight U8 [experts, 2 x ffn, hidden / 2] and w2_weight
//   U8 [experts, hidden, ffn / 2] with _scale (block scales), _amax and
//   _outer_scale_denominator
// plus "vision_tower.patch_embed.proj.weight" BF16 between layer 0 and the
// others, which splits the text tensors into two runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/testing/tensor_writer.h"
#include "engine/protocol/json/json.h"

namespace kelvo::fixtures {

struct Brenlow2Spec {
  int hidden = 2304;  // the only width the model accepts
  int layers = 3;
  int vocab = 320;
  int unpadded_vocab = 0;  // 0: no "unpadded_vocab_size" key
  int kv_heads = 1;
  int head_dim = 128;
  int d_rel = 16;
  int window = 8;
  int experts = 4;
  int experts_per_token = 2;
  int ffn = 128;
  int core_start = 1;
  int core_end = 2;
  int passes = 1;
  std::vector<int> local_layers = {0, 1};
  std::vector<std::int32_t> eos_ids = {2};
  int bits = 4;  // code width of the KVANT matrices
  bool vision = true;
};

// The shapes of the Brenlow-2-Mini checkpoint: 24 layers, core 6..17, 2
// passes, its widths and vocabulary.
Brenlow2Spec brenlow2_mini();

// The config.json the writer writes for `spec`.
json::Value brenlow2_config(const Brenlow2Spec& spec);

// The tensors of `spec` in file order (fills left empty: headers only).
std::vector<TensorPlan> brenlow2_tensors(const Brenlow2Spec& spec);

// Writes config.json and "model.safetensors" with its data section a hole.
void write_brenlow2_sparse_folder(const std::string& dir, const Brenlow2Spec& spec);

}  // namespace kelvo::fixtures
