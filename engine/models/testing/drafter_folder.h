// drafter_folder.h: block-drafter folders for the drafter tests.
//
//   DrafterSpec d;                     // hidden 512, 2 layers, reads target layer 0
//   d.target_layers = {0, 1};
//   write_drafter_folder(dir, d);
//
// The folder holds "config.json" (architectures ["DFlashDraftModel"], the
// sizes below, "layer_types", "dflash_config" {"mask_token_id",
// "target_layer_ids"}) and one BF16 "model.safetensors":
//   fc.weight [hidden, T x hidden]; hidden_norm.weight, norm.weight [hidden];
//   layers.<i>.input_layernorm.weight, .post_attention_layernorm.weight [hidden];
//   layers.<i>.self_attn.q_norm.weight, .k_norm.weight [head_dim];
//   layers.<i>.self_attn.{q,k,v,o}_proj.weight, layers.<i>.mlp.{gate,up,down}_proj.weight
//   ([heads x head_dim | kv_heads x head_dim, hidden], o [hidden, heads x head_dim],
//   gate/up [intermediate, hidden], down [hidden, intermediate]).
// Matrix entries are seeded per name, spread evenly with a standard deviation
// of about 1 / sqrt(K); norm weights 1 +- 0.1. Widths are multiples of 512
// for a loadable drafter.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/tensor_writer.h"
#include "engine/protocol/json/json.h"

namespace kelvo::fixtures {

struct DrafterSpec {
  int hidden = 512;
  int layers = 2;
  int heads = 4;
  int kv_heads = 2;
  int head_dim = 128;
  int intermediate = 512;
  int sliding_window = 4;
  std::vector<std::string> layer_types = {"sliding_attention", "full_attention"};
  int mask_token = 5;
  std::vector<int> target_layers = {0};
  std::uint64_t seed = 7;
  // Exact values (converted to BF16) for named tensors, instead of drawn ones.
  std::map<std::string, std::vector<float>> values;
  std::vector<TensorChange> changes;  // as for model folders
  std::function<void(json::Value& config)> edit_config;
};

// The config.json written for `spec` (before edit_config).
json::Value drafter_config(const DrafterSpec& spec);

// Writes config.json and model.safetensors into `dir` (created when
// missing); the tensors written, in file order.
std::vector<WrittenTensor> write_drafter_folder(const std::string& dir, const DrafterSpec& spec);

// A drafter for the Qwen3.5 0.8B shape (model_folder.h's qwen35_0_8b):
// hidden 1024, 2 layers, 8 heads, 2 key/value heads, intermediate 2048,
// window 2048, reading target layers 1, 12 and 22.
DrafterSpec drafter_0_8b();

}  // namespace kelvo::fixtures
