// brenlow2_config.cpp: reading and checking a Brenlow 2 configuration, and
// the sizes the engine's memory plan uses.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "engine/models/brenlow2.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using json::Value;
using u64 = std::uint64_t;

// Turns a parsed JSON configuration into a Brenlow2Config, refuses loops and shapes the engine
// does not run, and computes cache and buffer sizes from the result. from_json copies numbers from
// the tables below over the struct's defaults, then validates the loop and unrolls it into
// `visits`, the layer order of one pass. check() is a separate step for shape limits and has to be
// called after reading. The size functions count entries of `visits`, not layers, so they need a
// configuration that from_json filled. A key that is absent or not a number leaves its field at
// the default.
void read_int(const Value& obj, std::string_view key, std::int32_t& field) {
  const Value& v = obj[key];
  if (v.is_number()) field = static_cast<std::int32_t>(v.as_int(0));
}

void read_float(const Value& obj, std::string_view key, float& field) {
  const Value& v = obj[key];
  if (v.is_number()) field = static_cast<float>(v.as_number(0));
}

// Pairs a JSON key with a pointer to the member it fills, so a new integer setting needs one table
// row and no new reading code.
struct IntKey {
  const char* key;
  std::int32_t Brenlow2Config::*field;
};

struct FloatKey {
  const char* key;
  float Brenlow2Config::*field;
};

constexpr IntKey kTextInts[] = {
    {"hidden_size", &Brenlow2Config::hidden_size},
    {"num_hidden_layers", &Brenlow2Config::num_hidden_layers},
    {"vocab_size", &Brenlow2Config::vocab_size},
    {"num_attention_heads", &Brenlow2Config::num_attention_heads},
    {"num_key_value_heads", &Brenlow2Config::num_key_value_heads},
    {"head_dim", &Brenlow2Config::head_dim},
    {"d_rel", &Brenlow2Config::d_rel},
    {"rel_extent", &Brenlow2Config::rel_extent},
    {"sliding_window_size", &Brenlow2Config::sliding_window_size},
    {"n_layers_per_attn_res_block", &Brenlow2Config::n_layers_per_attn_res_block},
    {"n_routed_experts", &Brenlow2Config::n_routed_experts},
    {"num_experts_per_tok", &Brenlow2Config::num_experts_per_tok},
    {"intermediate_size", &Brenlow2Config::intermediate_size},
    {"sconv_kernel_size", &Brenlow2Config::sconv_kernel_size},
};

// These keys are looked up in "loop_config" inside "text_config"; a row moved to kTextInts would
// be searched one level too high and keep its default.
constexpr IntKey kLoopInts[] = {
    {"gate_rank", &Brenlow2Config::gate_rank},
    {"core_start", &Brenlow2Config::core_start},
    {"core_end", &Brenlow2Config::core_end},
    {"num_passes", &Brenlow2Config::num_passes},
};

constexpr FloatKey kTextFloats[] = {
    {"rms_norm_eps", &Brenlow2Config::rms_norm_eps},
    {"qk_l2_clip_threshold", &Brenlow2Config::qk_l2_clip_threshold},
    {"rel_l2_clip_threshold", &Brenlow2Config::rel_l2_clip_threshold},
    {"log_scaling_alpha", &Brenlow2Config::log_scaling_alpha},
    {"log_scaling_n_floor", &Brenlow2Config::log_scaling_n_floor},
    {"final_logit_softcapping", &Brenlow2Config::final_logit_softcapping},
    {"route_scale", &Brenlow2Config::route_scale},
    {"mlp_gate_softcap", &Brenlow2Config::mlp_gate_softcap},
    {"mlp_up_softcap", &Brenlow2Config::mlp_up_softcap},
};

// Clamps before the conversion to unsigned, where -1 would otherwise become 2^64 - 1 and blow up a
// size.
u64 nonneg(std::int64_t v) { return v < 0 ? 0 : static_cast<u64>(v); }

}  // namespace

Brenlow2Config Brenlow2Config::from_json(const Value& config) {
  Brenlow2Config c;
  const Value& t = config["text_config"];
  const Value& loop = t["loop_config"];
  for (const IntKey& k : kTextInts) read_int(t, k.key, c.*k.field);
  for (const IntKey& k : kLoopInts) read_int(loop, k.key, c.*k.field);
  for (const FloatKey& k : kTextFloats) read_float(t, k.key, c.*k.field);
  // Runs after the tables have set vocab_size and before the key's own read, so an absent key
  // falls back to the configured vocabulary.
  c.unpadded_vocab_size = c.vocab_size;
  read_int(t, "unpadded_vocab_size", c.unpadded_vocab_size);

  // The guard keeps a negative count from turning into a huge size_t. Without layers the range
  // test below rejects every id, so nothing is indexed.
  if (c.num_hidden_layers > 0) c.local_layers.assign(static_cast<std::size_t>(c.num_hidden_layers), false);
  for (const Value& id : t["local_layer_ids"].items()) {
    // Bad ids are skipped, not refused: with 3 layers, the ids 3, -1, "1", 2 and 0.5 mark layer 2
    // alone.
    if (!id.is_number() || !id.is_integral()) continue;
    const std::int64_t layer = id.as_int(-1);
    if (layer >= 0 && layer < c.num_hidden_layers) c.local_layers[static_cast<std::size_t>(layer)] = true;
  }

  const Value& varloop = loop["is_varloop"];
  if (varloop.is_bool() && varloop.as_bool(false)) throw std::runtime_error(kBrenlowLoopMessage);
  // Demands at least one layer before the core, one in it and one after it. With 3 layers just
  // core_start 1 and core_end 2 fit.
  if (!(c.core_start > 0 && c.core_start < c.core_end && c.core_end < c.num_hidden_layers && c.num_passes > 0)) {
    throw std::runtime_error(kBrenlowLoopMessage);
  }
  // Computed in 64 bits because num_passes may be near 2^31. The plain layer count already holds
  // one pass of the core, hence num_passes - 1: 8 layers with core 2..5 and 3 passes give 8 + 2 x
  // 3 = 14.
  const std::int64_t core = c.core_end - c.core_start;
  const std::int64_t count = std::int64_t{c.num_hidden_layers} + (std::int64_t{c.num_passes} - 1) * core;
  // Comes before the reserve, so an oversized loop is refused without allocating its visits.
  if (count > kMaxVisits) throw std::runtime_error(kBrenlowLoopMessage);
  c.visits.reserve(static_cast<std::size_t>(count));
  for (std::int32_t l = 0; l < c.core_start; ++l) c.visits.push_back(l);
  for (std::int32_t p = 0; p < c.num_passes; ++p) {
    for (std::int32_t l = c.core_start; l < c.core_end; ++l) c.visits.push_back(l);
  }
  for (std::int32_t l = c.core_end; l < c.num_hidden_layers; ++l) c.visits.push_back(l);

  const Value& eos = config["eos_token_id"];
  if (eos.is_array()) {
    // An array keeps its order and duplicates, and an entry that is not a number becomes 0 instead
    // of being dropped. A single negative or non-numeric value gives no end ids.
    for (const Value& id : eos.items()) c.eos_ids.push_back(id.is_number() ? static_cast<std::int32_t>(id.as_int(0)) : 0);
  } else if (eos.is_number() && eos.as_number(-1) >= 0) {
    c.eos_ids.push_back(static_cast<std::int32_t>(eos.as_int(0)));
  }
  return c;
}

void Brenlow2Config::check() const {
  // Mixes exact sizes with upper bounds. Zero heads of both kinds would satisfy the 3 to 1 ratio,
  // which is why `lower` tests the head count too.
  const bool shapes = hidden_size == 2304 && head_dim == 128 && num_attention_heads == 3 * num_key_value_heads &&
                      d_rel <= 16 && rel_extent == 1024 && sliding_window_size <= 1024 && n_routed_experts <= 256 &&
                      num_experts_per_tok <= 8 && intermediate_size <= 4111 && sconv_kernel_size == 4 &&
                      gate_rank == 64 && n_layers_per_attn_res_block == 6;
  // Below these the kernels would index outside their buffers or divide by 0.
  const bool lower = num_key_value_heads >= 1 && n_routed_experts >= 1 && num_experts_per_tok >= 1 &&
                     intermediate_size >= 1 && num_experts_per_tok <= n_routed_experts && sliding_window_size >= 1 &&
                     d_rel >= 1 && unpadded_vocab_size >= 1 && unpadded_vocab_size <= vocab_size;
  // Four block slices of 6 layers end at layer 23; a global layer 0 would
  // read key and value inputs that nothing writes.
  const bool blocks = num_hidden_layers <= 24 && is_local(0);
  if (!(shapes && lower && blocks)) throw std::runtime_error(kBrenlowDimensionsMessage);
  // A repeated core pass reads block slices 1 and 2; a core ending at or
  // before layer 12 writes neither in that pass.
  if (num_passes >= 2 && core_end <= 12) throw std::runtime_error(kBrenlowLoopMessage);
}

// A local layer inside the core counts once per pass: local layers 0, 3 and 6 with core 2..5 and 3
// passes give 1 + 3 + 1 = 5.
std::int32_t Brenlow2Config::local_visit_count() const {
  std::int32_t n = 0;
  for (const std::int32_t layer : visits) n += is_local(layer) ? 1 : 0;
  return n;
}

// Just the global visits grow with the sequence; local ones are bounded by the window and counted
// in fixed_bytes_per_seq.
u64 Brenlow2::kv_bytes_per_token(const Brenlow2Config& c) {
  const u64 visits = c.visits.size();
  const u64 global = visits - nonneg(c.local_visit_count());
  const u64 kv = nonneg(c.num_key_value_heads) * nonneg(c.head_dim);
  return global * 4 * kv;
}

// The outer 4 applies to all three terms. With 3 local visits of 10, window 8, 1024 rows, kv 256,
// H 2304 and 300 logits: 4 x (792,576 + 300 + 153,600) = 3,785,904 bytes.
u64 Brenlow2::fixed_bytes_per_seq(const Brenlow2Config& c, std::int32_t rows) {
  const u64 V = c.visits.size();
  const u64 Vl = nonneg(c.local_visit_count());
  const u64 kv = nonneg(c.num_key_value_heads) * nonneg(c.head_dim);
  const u64 H = nonneg(c.hidden_size);
  return 4 * (Vl * (nonneg(c.sliding_window_size) + nonneg(rows)) * kv + nonneg(c.unpadded_vocab_size) +
              V * 6 * (H + kv));
}

}  // namespace kelvo
