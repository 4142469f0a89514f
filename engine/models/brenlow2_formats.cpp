// brenlow2_formats.cpp: the Brenlow 2 weight table (formats in the header).
#include "engine/models/brenlow2_formats.h"

namespace kelvo {
namespace {

using Shape = std::vector<std::int64_t>;
using Kind = Brenlow2Format::Kind;

// Derives from a configuration the name, dtype and shape expected of each stored weight. Small
// helpers build the recurring entries; one function lists the model-wide tensors and another those
// of a single layer, with shapes that depend on whether the layer is local. The order of the
// entries is part of the result, since callers bind weights in list order, so an insertion or swap
// here has to be matched there.
Brenlow2Format f32(std::string name, Shape shape) { return {std::move(name), Kind::kTensor, "F32", std::move(shape)}; }

Brenlow2Format kvant(std::string name, std::int64_t n, std::int64_t k) {
  return {std::move(name), Kind::kKvant, "U32", {n, k}};
}

// Appends the four tensors of one expert matrix. Both divisions round up, so an odd width keeps
// its last column: 4111 columns take 2056 code bytes and 257 scales per row.
void nvfp4(std::vector<Brenlow2Format>& out, const std::string& m, std::int64_t e, std::int64_t rows,
           std::int64_t cols) {
  out.push_back({m, Kind::kTensor, "U8", {e, rows, (cols + 1) / 2}});
  out.push_back({m + "_scale", Kind::kTensor, "F8_E4M3", {e, rows, (cols + 15) / 16}});
  out.push_back(f32(m + "_amax", {e}));
  out.push_back(f32(m + "_outer_scale_denominator", {e}));
}

}  // namespace

std::vector<Brenlow2Format> brenlow2_model_formats(const Brenlow2Config& c) {
  // C counts core layers once, whatever the number of passes: a core of 2..4 gives C = 2 and query
  // tensors of 4 rows.
  const std::int64_t H = c.hidden_size, C = std::int64_t{c.core_end} - c.core_start;
  return {
      {"embed.weight", Kind::kTensor, "BF16", {c.vocab_size, H}},
      f32("embed_norm.weight", {H}),
      f32("norm.weight", {H}),
      f32("attn_res.output_query", {H}),
      kvant("unembed.weight", c.vocab_size, H),
      f32("middle_cycle_cross_pass_queries", {2 * C, H}),
      f32("middle_cycle_cross_pass_kv_queries", {2 * C, H}),
  };
}

std::vector<Brenlow2Format> brenlow2_layer_formats(const Brenlow2Config& c, int layer, bool controllers) {
  // Held as 64-bit values so that the products below are computed in 64 bits too.
  const std::int64_t H = c.hidden_size, A = c.num_attention_heads, Kh = c.num_key_value_heads;
  const std::int64_t AD = A * c.head_dim, KV = Kh * c.head_dim, E = c.n_routed_experts;
  const std::int64_t I = c.intermediate_size, G = c.gate_rank;
  const bool local = c.is_local(layer);
  const std::string p = "layers." + std::to_string(layer) + ".";
  std::vector<Brenlow2Format> out;
  // A local layer has one attention norm, a global one separate norms for query, key and value.
  if (local) {
    out.push_back(f32(p + "attn_norm.weight", {H}));
  } else {
    for (const char* n : {"q_input_norm.weight", "k_input_norm.weight", "v_input_norm.weight"}) {
      out.push_back(f32(p + n, {H}));
    }
  }
  out.push_back(f32(p + "mlp_norm.weight", {H}));
  out.push_back(kvant(p + "wq_du.weight", AD, H));
  out.push_back(kvant(p + "wk_dv.weight", KV, H));
  out.push_back(kvant(p + "wv_dv.weight", KV, H));
  out.push_back(kvant(p + "wr_du.weight", A * c.d_rel, H));
  out.push_back(kvant(p + "gate_attn.weight", AD, H));
  out.push_back(kvant(p + "wo_ud.weight", H, AD));
  out.push_back(f32(p + "attn_sink_proj.weight", {A, H}));
  out.push_back(f32(p + "q_l2_clip.scale", {A}));
  out.push_back(f32(p + "rel_l2_clip.scale", {A}));
  out.push_back(f32(p + "rel_logits_proj.proj", {c.d_rel, c.rel_extent}));
  if (local) {
    out.push_back(f32(p + "k_sconv.weight", {KV, 4}));
    out.push_back(f32(p + "v_sconv.weight", {KV, 4}));
  } else {
    out.push_back(f32(p + "k_sconv.static_w", {KV, 4}));
    out.push_back(f32(p + "v_sconv.static_w", {KV, 4}));
    out.push_back(f32(p + "k_sconv.weight_proj", {4 * Kh, H}));
    out.push_back(f32(p + "v_sconv.weight_proj", {4 * Kh, H}));
  }
  out.push_back(f32(p + "attn_sconv.weight", {H, 4}));
  out.push_back(f32(p + "mlp_sconv.weight", {H, 4}));
  // The index is shifted by one because layer 0 has no attention query: layer 1 owns
  // "attn_queries.0". A global layer needs 3 rows, matching its three input norms. The MLP queries
  // below are not shifted.
  if (layer > 0) out.push_back(f32("attn_res.attn_queries." + std::to_string(layer - 1), {local ? 1 : 3, H}));
  out.push_back(f32("attn_res.mlp_queries." + std::to_string(layer), {H}));
  out.push_back(f32(p + "mlp.gate.weight", {E, H}));
  out.push_back(f32(p + "mlp.gate.bias", {E}));
  // The two matrices have swapped axes. With H 2304 and I 100, w13 is 200 rows of 2304 columns and
  // w2 is 2304 rows of 100, or 50 code bytes and 7 scales per row.
  nvfp4(out, p + "mlp.experts.w13_weight", E, 2 * I, H);
  nvfp4(out, p + "mlp.experts.w2_weight", E, H, I);
  if (controllers) {
    for (const char* ctrl : {"attn", "k", "v", "mlp"}) {
      const std::string cp = p + "controllers." + ctrl + ".";
      out.push_back(f32(cp + "down_weight", {G, 2 * H}));
      out.push_back(f32(cp + "forget_weight", {H, G}));
      out.push_back(f32(cp + "gain_weight", {H, G}));
    }
  }
  return out;
}

}  // namespace kelvo
