// drafter_folder.cpp: block-drafter folders (drafter_folder.h).
#include "engine/models/testing/drafter_folder.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kelvo::fixtures {

json::Value drafter_config(const DrafterSpec& spec) {
  json::Value c = json::Value::object();
  json::Value arch = json::Value::array();
  arch.push("DFlashDraftModel");
  c.set("architectures", std::move(arch));
  c.set("hidden_size", spec.hidden);
  c.set("num_hidden_layers", spec.layers);
  c.set("num_attention_heads", spec.heads);
  c.set("num_key_value_heads", spec.kv_heads);
  c.set("head_dim", spec.head_dim);
  c.set("intermediate_size", spec.intermediate);
  c.set("sliding_window", spec.sliding_window);
  c.set("rms_norm_eps", 1e-6);
  c.set("rope_theta", 1e6);
  json::Value types = json::Value::array();
  // The types are written as listed and aren't derived from the layer count, so a spec that
  // changes `layers` has to set both.
  for (const std::string& t : spec.layer_types) types.push(t);
  c.set("layer_types", std::move(types));
  json::Value ids = json::Value::array();
  for (int id : spec.target_layers) ids.push(id);
  json::Value dflash = json::Value::object();
  dflash.set("mask_token_id", spec.mask_token);
  dflash.set("target_layer_ids", std::move(ids));
  c.set("dflash_config", std::move(dflash));
  return c;
}

std::vector<WrittenTensor> write_drafter_folder(const std::string& dir, const DrafterSpec& spec) {
  std::filesystem::create_directories(dir);
  const std::int64_t H = spec.hidden, D = spec.head_dim, I = spec.intermediate;
  const std::int64_t T = static_cast<std::int64_t>(spec.target_layers.size());
  std::vector<TensorPlan> plans;
  auto tensor = [&](const std::string& name, std::vector<std::int64_t> shape, float lo, float hi) {
    // Exact values win over drawn ones. The drawn ones are seeded by name, so fixing one tensor
    // leaves the values of the others unchanged.
    if (auto it = spec.values.find(name); it != spec.values.end()) {
      plans.push_back(float_tensor(name, "BF16", std::move(shape), it->second));
    } else {
      plans.push_back(uniform_tensor(name, "BF16", std::move(shape), lo, hi, tensor_seed(spec.seed, name)));
    }
  };
  auto matrix = [&](const std::string& name, std::int64_t n, std::int64_t k) {
    // Uniform over [-a, a] has standard deviation a / sqrt(3).
    const float a = std::sqrt(3.0f / static_cast<float>(k));
    tensor(name, {n, k}, -a, a);
  };
  auto norm = [&](const std::string& name, std::int64_t n) { tensor(name, {n}, 0.9f, 1.1f); };
  // One row of `fc` reads the hidden states of all target layers side by side: three target layers
  // at hidden 1024 give [1024, 3072].
  matrix("fc.weight", H, T * H);
  norm("hidden_norm.weight", H);
  norm("norm.weight", H);
  for (int i = 0; i < spec.layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    norm(p + "input_layernorm.weight", H);
    norm(p + "post_attention_layernorm.weight", H);
    norm(p + "self_attn.q_norm.weight", D);
    norm(p + "self_attn.k_norm.weight", D);
    matrix(p + "self_attn.q_proj.weight", spec.heads * D, H);
    matrix(p + "self_attn.k_proj.weight", spec.kv_heads * D, H);
    matrix(p + "self_attn.v_proj.weight", spec.kv_heads * D, H);
    matrix(p + "self_attn.o_proj.weight", H, spec.heads * D);
    matrix(p + "mlp.gate_proj.weight", I, H);
    matrix(p + "mlp.up_proj.weight", I, H);
    matrix(p + "mlp.down_proj.weight", H, I);
  }
  // Changes are looked up by name, so they come after the whole list is built; a name that isn't
  // in it throws. The returned list below reflects them as well.
  apply_changes(plans, spec.changes, spec.seed);
  write_safetensors(dir + "/model.safetensors", plans);

  json::Value config = drafter_config(spec);
  // The edit touches just the JSON: the tensors are already on disk and keep the sizes of `spec`,
  // which lets a test make the two disagree.
  if (spec.edit_config) spec.edit_config(config);
  const std::string text = config.dump();
  std::ofstream out(dir + "/config.json", std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the check that follows also catches errors of the final write.
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + dir + "/config.json");

  std::vector<WrittenTensor> written;
  // There is a single file, hence file index 0 for each tensor.
  for (const TensorPlan& p : plans) written.push_back({p.name, p.dtype, p.shape, 0});
  return written;
}

// Fields not set here keep their defaults, among them head_dim 128, so 8 heads span 8 x 128 =
// 1024, the hidden size. The default two layer types match the two layers.
DrafterSpec drafter_0_8b() {
  DrafterSpec s;
  s.hidden = 1024;
  s.layers = 2;
  s.heads = 8;
  s.kv_heads = 2;
  s.intermediate = 2048;
  s.sliding_window = 2048;
  s.target_layers = {1, 12, 22};
  return s;
}

}  // namespace kelvo::fixtures
