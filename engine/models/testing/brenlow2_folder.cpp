// brenlow2_folder.cpp: Brenlow 2 model folders (layout in the header).
#include "engine/models/testing/brenlow2_folder.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::fixtures {
namespace {

using Shape = std::vector<std::int64_t>;

TensorPlan header(const std::string& name, const std::string& dtype, Shape shape) {
  return TensorPlan{name, dtype, std::move(shape), {}};
}

// A KVANT matrix: codes and their group scales and biases.
void add_kvant(std::vector<TensorPlan>& out, const std::string& name, std::int64_t n, std::int64_t k, int bits) {
  out.push_back(header(name, "U32", {n, k * bits / 32}));
  out.push_back(header(name + ".kvant_scales", "BF16", {n, k / 64}));
  out.push_back(header(name + ".kvant_biases", "BF16", {n, k / 64}));
}

// NVFP4 experts: two codes per byte, one F8 block scale per 16 values, a
// per-expert amax and outer scale denominator.
void add_nvfp4(std::vector<TensorPlan>& out, const std::string& name, std::int64_t e, std::int64_t n,
               std::int64_t k) {
  out.push_back(header(name, "U8", {e, n, (k + 1) / 2}));
  out.push_back(header(name + "_scale", "F8_E4M3", {e, n, (k + 15) / 16}));
  out.push_back(header(name + "_amax", "F32", {e}));
  out.push_back(header(name + "_outer_scale_denominator", "F32", {e}));
}

}  // namespace

Brenlow2Spec brenlow2_mini() {
  Brenlow2Spec s;
  s.layers = 24;
  s.vocab = 65536;
  s.unpadded_vocab = 65530;
  s.kv_heads = 4;
  s.window = 1024;
  s.experts = 64;
  s.experts_per_token = 8;
  s.ffn = 1024;
  s.core_start = 6;
  s.core_end = 18;
  s.passes = 2;
  s.local_layers.clear();
  for (int l = 0; l < s.layers; ++l) {
    if (l % 6 != 5) s.local_layers.push_back(l);
  }
  s.vision = false;
  return s;
}

json::Value brenlow2_config(const Brenlow2Spec& s) {
  json::Value loop = json::Value::object();
  loop.set("core_start", s.core_start);
  loop.set("core_end", s.core_end);
  loop.set("num_passes", s.passes);
  loop.set("gate_rank", 64);
  json::Value local = json::Value::array();
  for (const int l : s.local_layers) local.push(l);
  json::Value t = json::Value::object();
  t.set("hidden_size", s.hidden);
  t.set("num_hidden_layers", s.layers);
  t.set("vocab_size", s.vocab);
  if (s.unpadded_vocab != 0) t.set("unpadded_vocab_size", s.unpadded_vocab);
  t.set("num_attention_heads", 3 * s.kv_heads);
  t.set("num_key_value_heads", s.kv_heads);
  t.set("head_dim", s.head_dim);
  t.set("d_rel", s.d_rel);
  t.set("rel_extent", 1024);
  t.set("sliding_window_size", s.window);
  t.set("n_layers_per_attn_res_block", 6);
  t.set("n_routed_experts", s.experts);
  t.set("num_experts_per_tok", s.experts_per_token);
  t.set("intermediate_size", s.ffn);
  t.set("sconv_kernel_size", 4);
  t.set("local_layer_ids", local);
  t.set("loop_config", loop);
  json::Value eos = json::Value::array();
  for (const std::int32_t id : s.eos_ids) eos.push(id);
  json::Value c = json::Value::object();
  c.set("model_type", "brenlow2_loop");
  c.set("eos_token_id", eos);
  c.set("text_config", t);
  return c;
}

std::vector<TensorPlan> brenlow2_tensors(const Brenlow2Spec& s) {
  const std::string p = "model.llm.";
  const std::int64_t H = s.hidden, A = 3 * s.kv_heads, kv = std::int64_t{s.kv_heads} * s.head_dim;
  const std::int64_t core = s.core_end - s.core_start;
  std::vector<TensorPlan> out;
  out.push_back(header(p + "embed.weight", "BF16", {s.vocab, H}));
  out.push_back(header(p + "embed_norm.weight", "F32", {H}));
  out.push_back(header(p + "norm.weight", "F32", {H}));
  out.push_back(header(p + "attn_res.output_query", "F32", {H}));
  add_kvant(out, p + "unembed.weight", s.vocab, H, s.bits);
  out.push_back(header(p + "middle_cycle_cross_pass_queries", "F32", {2 * core, H}));
  out.push_back(header(p + "middle_cycle_cross_pass_kv_queries", "F32", {2 * core, H}));
  for (int l = 0; l < s.layers; ++l) {
    const std::string lp = p + "layers." + std::to_string(l) + ".";
    bool local = false;
    for (const int id : s.local_layers) local = local || id == l;
    if (l > 0) out.push_back(header(p + "attn_res.attn_queries." + std::to_string(l - 1), "F32", {local ? 1 : 3, H}));
    out.push_back(header(p + "attn_res.mlp_queries." + std::to_string(l), "F32", {H}));
    add_kvant(out, lp + "wq_du.weight", A * s.head_dim, H, s.bits);
    add_kvant(out, lp + "wk_dv.weight", kv, H, s.bits);
    add_kvant(out, lp + "wv_dv.weight", kv, H, s.bits);
    add_kvant(out, lp + "wr_du.weight", A * s.d_rel, H, s.bits);
    add_kvant(out, lp + "gate_attn.weight", A * s.head_dim, H, s.bits);
    add_kvant(out, lp + "wo_ud.weight", H, A * s.head_dim, s.bits);
    out.push_back(header(lp + "mlp.gate.weight", "F32", {s.experts, H}));
    out.push_back(header(lp + "mlp.gate.bias", "F32", {s.experts}));
    add_nvfp4(out, lp + "mlp.experts.w13_weight", s.experts, 2 * std::int64_t{s.ffn}, H);
    add_nvfp4(out, lp + "mlp.experts.w2_weight", s.experts, H, s.ffn);
    if (l == 0 && s.vision) out.push_back(header("vision_tower.patch_embed.proj.weight", "BF16", {64, 1536}));
  }
  return out;
}

void write_brenlow2_sparse_folder(const std::string& dir, const Brenlow2Spec& spec) {
  std::filesystem::create_directories(dir);
  {
    std::ofstream config(dir + "/config.json", std::ios::binary);
    config << brenlow2_config(spec).dump();
    if (!config) throw std::runtime_error("Cannot write " + dir + "/config.json");
  }
  const std::vector<TensorPlan> plans = brenlow2_tensors(spec);
  std::vector<const TensorPlan*> order;
  for (const TensorPlan& t : plans) order.push_back(&t);
  write_safetensors_header(dir + "/model.safetensors", order);
}

}  // namespace kelvo::fixtures
