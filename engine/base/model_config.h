// model_config.h: the records read from a model folder's "config.json".
//
//   json::Value doc = json::parse_or_null(text);
//   Qwen35Config cfg = Qwen35Config::from_json(doc);
//   VisionConfig vis = VisionConfig::from_json(doc);
//
// Both readers are pure and never fail: a missing key, a value of another JSON
// kind or a malformed sub-object gives the field's default. Whether a
// configuration is usable is decided by the models that read these records.
//
// Reading rules:
//  - A number counts only when the value is a JSON number; it is truncated
//    toward zero and kept as 32-bit (64-bit where the field is), the 64-bit
//    value narrowed by keeping its low bits. A boolean counts only when it is
//    true or false.
//  - Text settings come from T: the top-level "text_config" when the top level
//    has that key, else the top level itself.
//  - R, for the rotary settings, is T's "rope_parameters" when T has that key,
//    else T. `rope_theta` and the partial rotary factor take a number in R
//    first, then one in T.
//  - Q, for quantisation, is the top-level "quantization" when present, else
//    the top-level "quantization_config".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

namespace json {
class Value;
}  // namespace json

// The default text model family, including its newer "qwen4" variant. The
// fields marked "newer" are read only when the model type begins with "qwen4";
// otherwise they keep their defaults.
struct Qwen35Config {
  std::string model_type;  // T's when a string there, else the top level's
  std::int32_t hidden_size = 0;
  std::int32_t num_hidden_layers = 0;
  std::int32_t vocab_size = 0;
  std::int32_t intermediate_size = 0;
  std::int32_t num_attention_heads = 0;
  std::int32_t num_key_value_heads = 0;
  std::int32_t head_dim = 0;    // default: hidden_size / num_attention_heads (by 1 when below 2)
  std::int32_t rotary_dim = 0;  // truncation of partial_rotary_factor (0.25) x head_dim
  float rope_theta = 10000000.0f;  // R, then T
  float rms_norm_eps = 0.000001f;
  std::int32_t linear_num_key_heads = 0;
  std::int32_t linear_num_value_heads = 0;
  std::int32_t linear_key_head_dim = 0;
  std::int32_t linear_value_head_dim = 0;
  std::int32_t linear_conv_kernel_dim = 4;
  std::int32_t full_attention_interval = 4;
  // Entries 1 and 2 of R's "mrope_section", read only when it has exactly 3
  // entries and R's "mrope_interleaved" is true.
  std::int32_t mrope_h = 0;
  std::int32_t mrope_w = 0;
  bool tie_word_embeddings = false;  // the top level's when a boolean there, else T's
  std::int32_t num_experts = 0;
  std::int32_t num_experts_per_tok = 0;
  std::int32_t moe_intermediate_size = 0;
  std::int32_t shared_expert_intermediate_size = 0;
  bool norm_topk_prob = true;  // only false turns it off; always true for the newer variant
  std::int32_t bits = 4;        // Q
  std::int32_t group_size = 64;  // Q
  // "eos_token_id" of T when T has the key, else of the top level: one id for
  // a number, one per element for an array (0 for a non-number element).
  std::vector<std::int32_t> eos_ids;
  // Newer variant. -1 marks a configuration shape the text models do not
  // support (they refuse to build from it); 1 or more selects the newer layer
  // layout and the newer chat layout.
  std::int32_t hc_count = 0;
  std::int32_t hc_lowrank = 0;              // newer
  std::int32_t indexer_n_heads = 0;         // newer
  std::int32_t indexer_head_dim = 0;        // newer
  std::int32_t indexer_budget = 0;          // newer
  std::int32_t indexer_compress_ratio = 0;  // newer
  std::int32_t ple_layer = -1;  // newer: the one entry of "ple_layer_ids" minus 1
  std::int32_t ple_embed_dim = 0;         // newer: default hidden_size
  std::int32_t ple_conv_kernel_size = 4;  // newer
  std::int32_t ngram_size = 3;            // newer
  std::int32_t heads_per_ngram = 8;       // newer
  std::int64_t ngram_vocab_size_base = 0;  // newer
  std::int64_t seed = 1234;                // newer
  // Newer: the first element of T's "eos_token_id" array (0 when not a
  // number), or that number itself, else the first of `eos_ids`, else 0.
  std::int32_t eos_id = 0;
  // Newer: the gate activation (T's "output_gate_type", else "hidden_act",
  // else "silu") is "sigmoid".
  bool gate_sigmoid = false;

  // Reads the whole parsed config.json. Pure; never throws.
  static Qwen35Config from_json(const json::Value& config);
};

// The vision encoder, from the top-level object "vision_config". When that is
// absent or not an object every field keeps its default, the top-level token
// ids included.
struct VisionConfig {
  std::int32_t depth = 0;
  std::int32_t hidden_size = 0;
  std::int32_t num_heads = 0;
  std::int32_t intermediate_size = 0;
  std::int32_t out_hidden_size = 0;
  std::int32_t patch_size = 16;
  std::int32_t spatial_merge_size = 2;
  std::int32_t temporal_patch_size = 2;
  std::int32_t in_channels = 3;
  std::int32_t num_position_embeddings = 2304;
  std::int32_t image_token_id = -1;         // top level
  std::int32_t vision_start_token_id = -1;  // top level
  std::int32_t vision_end_token_id = -1;    // top level
  std::int32_t deepstack_layers = 0;  // entries of "deepstack_visual_indexes"

  // Reads the whole parsed config.json. Pure; never throws.
  static VisionConfig from_json(const json::Value& config);
};

}  // namespace kelvo
