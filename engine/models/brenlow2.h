// brenlow2.h: the configuration and sizes of Brenlow 2 checkpoints
// ("brenlow2_loop"): a mixture-of-experts transformer with looped depth.
//
// Its layers fall into a prefix, a core and a tail; one pass visits the
// prefix layers once, the core layers num_passes times in a row and the tail
// layers once. Every visit is a layer visit of its own (its own attention
// cache and convolution state), so per-visit state is indexed by the
// position in `visits`, never by the layer index.
//
//   const Brenlow2Config c = Brenlow2Config::from_json(config_json);  // loop refusals
//   c.check();                                                       // shape refusals
//   u64 per_seq = ctx * Brenlow2::kv_bytes_per_token(c)
//               + Brenlow2::fixed_bytes_per_seq(c, Brenlow2::pass_rows());
//
// The engine plans memory with these before any model exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

namespace json {
class Value;
}

inline constexpr const char* kBrenlowDimensionsMessage =
    "Unsupported Brenlow 2 dimensions (this engine has the Brenlow-2-Mini shapes).";
inline constexpr const char* kBrenlowLoopMessage = "Unsupported Brenlow loop configuration.";

struct Brenlow2Config {
  std::string model_type = "brenlow2_loop";  // not read
  std::int32_t hidden_size = 0;
  std::int32_t num_hidden_layers = 0;
  std::int32_t unpadded_vocab_size = 0;  // absent: vocab_size
  std::int32_t vocab_size = 0;
  std::int32_t num_attention_heads = 0;
  std::int32_t num_key_value_heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t d_rel = 0;
  std::int32_t rel_extent = 0;
  std::int32_t sliding_window_size = 0;
  std::int32_t n_layers_per_attn_res_block = 6;
  std::int32_t n_routed_experts = 0;
  std::int32_t num_experts_per_tok = 0;
  std::int32_t intermediate_size = 0;
  std::int32_t gate_rank = 64;  // loop_config
  float rms_norm_eps = 1e-6f;
  float qk_l2_clip_threshold = 0;
  float rel_l2_clip_threshold = 0;
  float log_scaling_alpha = 0;
  float log_scaling_n_floor = 0;
  float final_logit_softcapping = 0;
  float route_scale = 1.0f;
  float mlp_gate_softcap = 0;
  float mlp_up_softcap = 0;
  std::int32_t core_start = 0;  // loop_config; the core is core_start .. core_end - 1
  std::int32_t core_end = 0;    // loop_config, exclusive
  std::int32_t num_passes = 1;  // loop_config
  std::vector<bool> local_layers;   // one bit per layer: sliding-window attention
  std::vector<std::int32_t> visits;  // layer of every visit of one pass, in order
  std::vector<std::int32_t> eos_ids;  // top-level eos_token_id
  std::int32_t sconv_kernel_size = 4;

  // The most visits one pass may have; more is a refused loop configuration
  // (counted before the list is built).
  static constexpr std::int64_t kMaxVisits = 4096;

  // Reads the whole parsed config.json (fields under "text_config", loop
  // fields under its "loop_config"). A member that is not a number keeps its
  // default; integers keep their low 32 bits, fractions truncate toward zero.
  // Throws kBrenlowLoopMessage when "is_varloop" is true, unless
  // 0 < core_start < core_end < num_hidden_layers and num_passes >= 1, or when
  // one pass would have more than kMaxVisits visits.
  static Brenlow2Config from_json(const json::Value& config);

  // The one supported shape set, first failure wins:
  //   hidden 2304, head_dim 128, heads 3 x kv heads, d_rel <= 16,
  //   rel_extent 1024, window <= 1024, experts <= 256, experts per token
  //   <= 8, intermediate <= 4111, short convolution 4, gate rank 64, blocks
  //   of 6 layers                                    kBrenlowDimensionsMessage
  //   then the lower bounds the kernels need: kv heads, experts, experts per
  //   token, intermediate, window, d_rel >= 1, experts per token <= experts,
  //   1 <= unpadded_vocab_size <= vocab_size         kBrenlowDimensionsMessage
  //   then the depth blocks: at most 24 layers (four block slices of 6) and
  //   a local layer 0 (a global layer 0's key and value inputs are never
  //   written)                                       kBrenlowDimensionsMessage
  //   with num_passes >= 2, core_end > 12: a repeated pass reads block
  //   slices 1 and 2, so the core must write them    kBrenlowLoopMessage
  void check() const;

  bool is_local(std::int32_t layer) const {
    return layer >= 0 && static_cast<std::size_t>(layer) < local_layers.size() && local_layers[layer];
  }
  std::int32_t local_visit_count() const;  // visits whose layer is local
};

class Brenlow2 {
 public:
  using Config = Brenlow2Config;

  // Rows one pass holds.
  static constexpr int pass_rows() { return 1024; }

  // Attention-cache bytes one more token of context costs one sequence:
  // every global visit keeps 2-byte keys and values for each position.
  static std::uint64_t kv_bytes_per_token(const Brenlow2Config& c);

  // Per-sequence bytes that do not grow with the context, for passes of
  // `rows` rows: the local rings (window + one pass of rows), the float
  // logits row and the per-visit convolution state (three kept rows of each
  // of the four short convolutions, two hidden-wide and two kv-wide).
  static std::uint64_t fixed_bytes_per_seq(const Brenlow2Config& c, std::int32_t rows);
};

}  // namespace kelvo
