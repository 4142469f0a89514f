// model_config.cpp: reading config.json into the model records. The reading
// rules are in the header; nothing here throws.
#include "engine/base/model_config.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using json::Value;

// The member `key` of `obj` when `obj` has it (whatever its kind), else `obj`.
const Value& sub_or_self(const Value& obj, std::string_view key) {
  const Value* sub = obj.find(key);
  return sub != nullptr ? *sub : obj;
}

// 64-bit values are narrowed to 32 bits by keeping their low bits.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Overwrites `field` with the number under `key`, if there is one; otherwise
// the field keeps the default it already holds.
void read_into(const Value& obj, std::string_view key, std::int32_t& field) {
  const Value& v = obj[key];
  if (v.is_number()) field = low32(v.as_int(0));
}

void read_into(const Value& obj, std::string_view key, std::int64_t& field) {
  const Value& v = obj[key];
  if (v.is_number()) field = v.as_int(0);
}

// A key and the 32-bit field it fills.
template <typename Record>
struct IntKey {
  const char* key;
  std::int32_t Record::*field;
};

template <typename Record, std::size_t N>
void read_all(const Value& obj, Record& record, const IntKey<Record> (&keys)[N]) {
  for (const IntKey<Record>& k : keys) read_into(obj, k.key, record.*k.field);
}

// 32-bit fields read from the text settings whose defaults are constants.
constexpr IntKey<Qwen35Config> kTextInts[] = {
    {"hidden_size", &Qwen35Config::hidden_size},
    {"num_hidden_layers", &Qwen35Config::num_hidden_layers},
    {"vocab_size", &Qwen35Config::vocab_size},
    {"intermediate_size", &Qwen35Config::intermediate_size},
    {"num_attention_heads", &Qwen35Config::num_attention_heads},
    {"num_key_value_heads", &Qwen35Config::num_key_value_heads},
    {"linear_num_key_heads", &Qwen35Config::linear_num_key_heads},
    {"linear_num_value_heads", &Qwen35Config::linear_num_value_heads},
    {"linear_key_head_dim", &Qwen35Config::linear_key_head_dim},
    {"linear_value_head_dim", &Qwen35Config::linear_value_head_dim},
    {"linear_conv_kernel_dim", &Qwen35Config::linear_conv_kernel_dim},
    {"full_attention_interval", &Qwen35Config::full_attention_interval},
    {"num_experts", &Qwen35Config::num_experts},
    {"num_experts_per_tok", &Qwen35Config::num_experts_per_tok},
    {"moe_intermediate_size", &Qwen35Config::moe_intermediate_size},
    {"shared_expert_intermediate_size", &Qwen35Config::shared_expert_intermediate_size},
};

// The same for the newer variant only.
constexpr IntKey<Qwen35Config> kNewerInts[] = {
    {"hc_count", &Qwen35Config::hc_count},
    {"hc_lowrank", &Qwen35Config::hc_lowrank},
    {"indexer_n_heads", &Qwen35Config::indexer_n_heads},
    {"indexer_head_dim", &Qwen35Config::indexer_head_dim},
    {"indexer_budget", &Qwen35Config::indexer_budget},
    {"indexer_compress_ratio", &Qwen35Config::indexer_compress_ratio},
    {"ple_conv_kernel_size", &Qwen35Config::ple_conv_kernel_size},
    {"ngram_size", &Qwen35Config::ngram_size},
    {"heads_per_ngram", &Qwen35Config::heads_per_ngram},
};

// The vision encoder's fields inside "vision_config".
constexpr IntKey<VisionConfig> kVisionInts[] = {
    {"depth", &VisionConfig::depth},
    {"hidden_size", &VisionConfig::hidden_size},
    {"num_heads", &VisionConfig::num_heads},
    {"intermediate_size", &VisionConfig::intermediate_size},
    {"out_hidden_size", &VisionConfig::out_hidden_size},
    {"patch_size", &VisionConfig::patch_size},
    {"spatial_merge_size", &VisionConfig::spatial_merge_size},
    {"temporal_patch_size", &VisionConfig::temporal_patch_size},
    {"in_channels", &VisionConfig::in_channels},
    {"num_position_embeddings", &VisionConfig::num_position_embeddings},
};

// The picture token ids, read from the top level.
constexpr IntKey<VisionConfig> kVisionTokenIds[] = {
    {"image_token_id", &VisionConfig::image_token_id},
    {"vision_start_token_id", &VisionConfig::vision_start_token_id},
    {"vision_end_token_id", &VisionConfig::vision_end_token_id},
};

bool read_bool(const Value& obj, std::string_view key, bool fallback) {
  const Value& v = obj[key];
  return v.is_bool() ? v.as_bool(fallback) : fallback;
}

// A number from `first`, else from `second`, else the fallback.
double read_number2(const Value& first, const Value& second, std::string_view key,
                    double fallback) {
  if (first[key].is_number()) return first[key].as_number(fallback);
  if (second[key].is_number()) return second[key].as_number(fallback);
  return fallback;
}

// Truncation toward zero of a computed value, saturating at the 64-bit limits
// (NaN gives 0), then narrowed like a read number.
std::int32_t truncate32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return low32(INT64_MAX);
  if (x <= -9223372036854775808.0) return low32(INT64_MIN);
  return low32(static_cast<std::int64_t>(x));
}

// Whether the layer kinds listed in `layer_types` agree with the layout that
// `full_attention_interval` implies: 0 = every layer linear attention, -1 =
// every layer full attention, else linear unless (index + 1) is a multiple.
bool layer_types_match(const Value& layer_types, std::int32_t interval) {
  if (!layer_types.is_array()) return true;
  const std::vector<Value>& entries = layer_types.items();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::int64_t k = static_cast<std::int64_t>(i) + 1;
    bool expect_linear;
    if (interval == 0) {
      expect_linear = true;
    } else if (interval == -1) {
      expect_linear = false;
    } else {
      expect_linear = k % interval != 0;
    }
    const bool linear = entries[i].is_string() && entries[i].as_string() == "linear_attention";
    if (linear != expect_linear) return false;
  }
  return true;
}

}  // namespace

Qwen35Config Qwen35Config::from_json(const json::Value& top) {
  Qwen35Config c;
  const Value& t = sub_or_self(top, "text_config");
  const Value& r = sub_or_self(t, "rope_parameters");
  const Value& q = top.find("quantization") != nullptr ? top["quantization"] : top["quantization_config"];

  c.model_type = t["model_type"].is_string() ? t["model_type"].as_string() : top["model_type"].as_string();
  read_all(t, c, kTextInts);
  const std::int32_t heads = c.num_attention_heads < 2 ? 1 : c.num_attention_heads;
  c.head_dim = c.hidden_size / heads;
  read_into(t, "head_dim", c.head_dim);
  const double partial_rotary_factor = read_number2(r, t, "partial_rotary_factor", 0.25);
  c.rotary_dim = truncate32(partial_rotary_factor * c.head_dim);
  c.rope_theta = static_cast<float>(read_number2(r, t, "rope_theta", c.rope_theta));
  if (t["rms_norm_eps"].is_number()) c.rms_norm_eps = static_cast<float>(t["rms_norm_eps"].as_number(0));
  const Value& mrope = r["mrope_section"];
  if (mrope.is_array() && mrope.size() == 3 && read_bool(r, "mrope_interleaved", false)) {
    c.mrope_h = mrope[1].is_number() ? low32(mrope[1].as_int(0)) : 0;
    c.mrope_w = mrope[2].is_number() ? low32(mrope[2].as_int(0)) : 0;
  }
  c.tie_word_embeddings = top["tie_word_embeddings"].is_bool()
                              ? top["tie_word_embeddings"].as_bool(false)
                              : read_bool(t, "tie_word_embeddings", false);
  c.norm_topk_prob = read_bool(t, "norm_topk_prob", c.norm_topk_prob);
  read_into(q, "bits", c.bits);
  read_into(q, "group_size", c.group_size);
  const Value& eos = t.find("eos_token_id") != nullptr ? t["eos_token_id"] : top["eos_token_id"];
  if (eos.is_number()) {
    c.eos_ids.push_back(low32(eos.as_int(0)));
  } else if (eos.is_array()) {
    for (const Value& id : eos.items()) c.eos_ids.push_back(id.is_number() ? low32(id.as_int(0)) : 0);
  }

  const bool newer = c.model_type.starts_with("qwen4") || top["model_type"].as_string().starts_with("qwen4");
  if (!newer) return c;

  read_all(t, c, kNewerInts);
  c.ple_embed_dim = c.hidden_size;
  read_into(t, "ple_embed_dim", c.ple_embed_dim);
  read_into(t, "ngram_vocab_size_base", c.ngram_vocab_size_base);
  read_into(t, "seed", c.seed);
  const Value& t_eos = t["eos_token_id"];
  if (t_eos.is_array()) {
    c.eos_id = t_eos[0].is_number() ? low32(t_eos[0].as_int(0)) : 0;
  } else if (t_eos.is_number()) {
    c.eos_id = low32(t_eos.as_int(0));
  } else {
    c.eos_id = c.eos_ids.empty() ? 0 : c.eos_ids[0];
  }

  // Shapes the text models do not support are marked with hc_count = -1.
  const Value& kv_heads = t["indexer_kv_heads"];
  if (kv_heads.is_number() && kv_heads.as_int(0) != 1) c.hc_count = -1;
  const Value& ple_ids = t["ple_layer_ids"];
  if (ple_ids.is_array() && ple_ids.size() > 1) c.hc_count = -1;
  if (ple_ids.is_array() && ple_ids.size() == 1) c.ple_layer = low32(std::int64_t{low32(ple_ids[0].as_int(0))} - 1);
  std::string gate = "silu";
  if (t["output_gate_type"].is_string()) {
    gate = t["output_gate_type"].as_string();
  } else if (t["hidden_act"].is_string()) {
    gate = t["hidden_act"].as_string();
  }
  c.gate_sigmoid = gate == "sigmoid";
  c.norm_topk_prob = true;
  if (!layer_types_match(t["layer_types"], c.full_attention_interval)) c.hc_count = -1;
  return c;
}

VisionConfig VisionConfig::from_json(const json::Value& top) {
  VisionConfig c;
  const Value& v = top["vision_config"];
  if (!v.is_object()) return c;
  read_all(v, c, kVisionInts);
  read_all(top, c, kVisionTokenIds);
  c.deepstack_layers = low32(static_cast<std::int64_t>(v["deepstack_visual_indexes"].size()));
  return c;
}

}  // namespace kelvo
