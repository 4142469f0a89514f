// brenlow2_folder.cpp: Brenlow 2 model folders (layout in the header).
#include "engine/models/testing/brenlow2_folder.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/models/brenlow2.h"
#include "engine/models/brenlow2_formats.h"
#include "engine/models/testing/model_folder.h"

namespace kelvo::fixtures {
namespace {

using Shape = std::vector<std::int64_t>;

// The size test comes first so that the subtraction can't wrap for a name shorter than `tail`; a
// name equal to `tail` counts as a match.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// e4m3 block scales in [0.25, 4): exponent field 5 .. 8 (bias 7), any
// mantissa, sign clear, so no NaN and no zero.
TensorPlan e4m3_scales(const std::string& name, Shape shape, std::uint64_t seed) {
  TensorPlan plan{name, "F8_E4M3", std::move(shape), nullptr};
  // The byte count is taken here and captured by value, so the fill function holds no reference to
  // `plan`, which is returned and moved about before the values are written.
  const std::uint64_t n = plan.nbytes();
  plan.fill = [n, seed](std::uint8_t* out) {
    Rng rng(seed);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t r = rng.next();
      // The exponent comes from the low two bits of the draw and the mantissa from bits 8 to 10,
      // so the two vary independently. The smallest byte is 5 << 3, worth 2^-2 = 0.25; the largest
      // has exponent 8 and mantissa 7, worth 2 x 1.875 = 3.75.
      out[i] = static_cast<std::uint8_t>(((5 + r % 4) << 3) | ((r >> 8) & 7));
    }
  };
  return plan;
}

// One float tensor of the format table with its value range.
TensorPlan float_plan(const std::string& name, const std::string& dtype, Shape shape, std::uint64_t seed) {
  float lo = -0.03f, hi = 0.03f;
  // The first matching branch wins, so the order matters: a BF16 tensor gets -1 to 1 whatever its
  // name ends with, and the suffix tests below see the other dtypes. A name that matches nothing
  // keeps +-0.03.
  if (dtype == "BF16" || has(name, "queries") || has(name, "output_query")) {
    lo = -1, hi = 1;
  } else if (ends_with(name, "norm.weight")) {
    lo = 0.8f, hi = 1.2f;
  } else if (ends_with(name, "sconv.weight") || ends_with(name, "static_w")) {
    lo = -0.5f, hi = 0.5f;
  } else if (ends_with(name, "_clip.scale")) {
    lo = 0.5f, hi = 1.5f;
  } else if (ends_with(name, "_amax")) {
    lo = 1, hi = 4;
  } else if (ends_with(name, "_outer_scale_denominator")) {
    lo = 2600, hi = 2800;
  } else if (ends_with(name, "gate.bias")) {
    lo = -0.1f, hi = 0.1f;
  }
  return uniform_tensor(name, dtype, std::move(shape), lo, hi, seed);
}

// Appends the plans for one entry of the format table: three for a KVANT matrix (codes, scales,
// biases), one for any other. The seed mixes in the full name, so a tensor's values don't depend
// on its place in the list.
void add_format(std::vector<TensorPlan>& out, const Brenlow2Format& f, int bits, std::uint64_t seed) {
  const std::string name = "model.llm." + f.name;
  const std::uint64_t s = tensor_seed(seed, name);
  if (f.kind == Brenlow2Format::Kind::kKvant) {
    // A scratch list is used so that indices 0, 1 and 2 are the codes, scales and biases of this
    // matrix; they are then renamed to the checkpoint's names, with the codes taking the bare
    // name.
    std::vector<TensorPlan> q;
    const std::int64_t n = f.shape[0], k = f.shape[1];
    // The 0 means no expert dimension. The half-width is 1 / sqrt(K), about 0.021 for K = 2304.
    add_drawn_quantized(q, name, 0, n, k, bits, 1.0f / std::sqrt(static_cast<float>(k)), s);
    q[0].name = name;
    q[1].name = name + ".kvant_scales";
    q[2].name = name + ".kvant_biases";
    for (TensorPlan& t : q) out.push_back(std::move(t));
  } else if (f.dtype == "U8") {
    out.push_back(random_bytes_tensor(name, f.dtype, f.shape, s));
  } else if (f.dtype == "F8_E4M3") {
    out.push_back(e4m3_scales(name, f.shape, s));
  } else {
    out.push_back(float_plan(name, f.dtype, f.shape, s));
  }
}

// Pads with "model.llm.padding.<i>" so every text tensor starts at 0 mod 16
// of the data section (which starts 16-aligned), `unaligned` at 8 mod 16.
std::vector<TensorPlan> lay_out(std::vector<TensorPlan> plans, const std::string& unaligned) {
  std::vector<TensorPlan> out;
  std::uint64_t offset = 0;
  int pads = 0;
  for (TensorPlan& t : plans) {
    if (t.name.rfind("model.llm.", 0) == 0) {
      const std::uint64_t want = t.name == unaligned ? 8 : 0;
      // Adding 16 before subtracting keeps the unsigned arithmetic from wrapping. At offset 20
      // with want 0 the gap is (16 - 4) % 16 = 12, reaching 32; at offset 12 with want 8 it is (24
      // - 12) % 16 = 12, reaching 24, which is 8 mod 16.
      const std::uint64_t gap = (want + 16 - offset % 16) % 16;
      if (gap != 0) {
        out.push_back(TensorPlan{"model.llm.padding." + std::to_string(pads++), "U8",
                                 {static_cast<std::int64_t>(gap)},
                                 [gap](std::uint8_t* o) { std::memset(o, 0, gap); }});
        offset += gap;
      }
    }
    // The size must be read before the plan is moved away. Tensors without the text prefix, such
    // as the vision one, get no pad and start right where the previous tensor ends, which the
    // folder test checks.
    offset += t.nbytes();
    out.push_back(std::move(t));
  }
  return out;
}

void write_config(const std::string& dir, const Brenlow2Spec& spec) {
  // Opening a file stream doesn't create directories, so this comes first. Both folder writers
  // below also rely on it for their model.safetensors.
  std::filesystem::create_directories(dir);
  std::ofstream config(dir + "/config.json", std::ios::binary);
  config << brenlow2_config(spec).dump();
  if (!config) throw std::runtime_error("Cannot write " + dir + "/config.json");
  write_tiny_tokenizer(dir + "/tokenizer.json");
}

}  // namespace

Brenlow2Spec brenlow2_looped() {
  Brenlow2Spec s;
  s.layers = 14;
  s.core_start = 6;
  s.core_end = 13;
  s.passes = 2;
  // The default list already holds 0 and 1; without the clear they would be listed twice.
  s.local_layers.clear();
  for (int l = 0; l < s.layers; ++l) {
    if (l % 6 != 5) s.local_layers.push_back(l);
  }
  return s;
}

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
    // With 24 layers this leaves 5, 11, 17 and 23 global and the other 20 local.
    if (l % 6 != 5) s.local_layers.push_back(l);
  }
  s.vision = false;
  return s;
}

Brenlow2Spec brenlow2_mini(int layers) {
  Brenlow2Spec s = brenlow2_mini();
  // A count below 3, or 24 and above, falls through and returns the full shape unchanged. Three is
  // the least that leaves a layer before the core, one in it and one after it.
  if (layers >= 3 && layers < s.layers) {
    s.layers = layers;
    s.core_start = 1;
    s.core_end = layers - 1;
    // Two passes start at 14 layers: 13 layers give core_end 12 and one pass, 14 give core_end 13
    // and two.
    s.passes = layers - 1 > 12 ? 2 : 1;
    // Ids of layers that were cut off must go too, or the config would list local layers that
    // don't exist.
    std::erase_if(s.local_layers, [&](int l) { return l >= layers; });
  }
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
  // The query head count isn't a field of its own: it is three per key/value head, so kv_heads 4
  // gives 12.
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

std::vector<TensorPlan> brenlow2_tensors(const Brenlow2Spec& s, const Brenlow2Edit& edit) {
  // The format table is built from the parsed JSON rather than from the spec, so the tensors
  // follow the same config that is written beside them. check() isn't called here.
  const Brenlow2Config c = Brenlow2Config::from_json(brenlow2_config(s));
  std::vector<TensorPlan> out;
  for (const Brenlow2Format& f : brenlow2_model_formats(c)) add_format(out, f, s.bits, s.seed);
  for (int l = 0; l < s.layers; ++l) {
    // core_end is exclusive: the default spec with core 1 to 2 has layer 1 as its one core layer.
    const bool core = l >= s.core_start && l < s.core_end;
    for (const Brenlow2Format& f : brenlow2_layer_formats(c, l, core)) add_format(out, f, s.bits, s.seed);
    if (l == 0 && s.vision) {
      out.push_back(uniform_tensor("vision_tower.patch_embed.proj.weight", "BF16", {64, 1536}, -1, 1, s.seed));
    }
  }
  // The edit runs before padding, so it sees no padding tensors, and the offsets are worked out
  // from the sizes it leaves behind.
  if (edit) edit(out);
  return lay_out(std::move(out), s.unaligned ? "model.llm.layers.0.mlp.gate.bias" : "");
}

// Returns the first match. The pointer points into `plans`, so adding or erasing entries may
// invalidate it.
TensorPlan* find_plan(std::vector<TensorPlan>& plans, const std::string& name) {
  for (TensorPlan& t : plans) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void write_brenlow2_sparse_folder(const std::string& dir, const Brenlow2Spec& spec, const Brenlow2Edit& edit) {
  write_config(dir, spec);
  const std::vector<TensorPlan> plans = brenlow2_tensors(spec, edit);
  // The header writer takes pointers, so `plans` has to stay alive and unchanged until it returns.
  std::vector<const TensorPlan*> order;
  for (const TensorPlan& t : plans) order.push_back(&t);
  write_safetensors_header(dir + "/model.safetensors", order);
}

void write_brenlow2_folder(const std::string& dir, const Brenlow2Spec& spec, const Brenlow2Edit& edit) {
  write_config(dir, spec);
  write_safetensors(dir + "/model.safetensors", brenlow2_tensors(spec, edit));
}

}  // namespace kelvo::fixtures
