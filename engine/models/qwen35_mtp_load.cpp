// qwen35_mtp_load.cpp: loading a multi-token-prediction head (a drafter
// folder's "mtp.safetensors", optional config.json "draft_tokens") onto a
// Qwen35 model, its BF16 matrices converted into the model's group-64 form
// (mtp_quantize.h). Qwen3.5 form when hc_count < 1, else the Qwen4 form.
//
// Sizes: H hidden, L layers, nh / nkv heads, hd head_dim, E experts, I the
// expert MLP, hc streams, r hc_lowrank, W = H (Qwen3.5) or hc x H (Qwen4),
// P pass rows, R = max(P, 64), S drafter slots, V = min(vocab, 98,304),
// B = nkv x hd x tokens x 4 (one slot's key and value bytes).
//
// Qwen3.5 tensors (M = "mtp.layers.0."), checked in this order before
// anything is made: "mtp.fc.weight" [H, 2H] (columns 0 .. H-1 fc_embedding,
// H .. 2H-1 fc_hidden), M self_attn q_proj [2 nh hd, H], k_proj and v_proj
// [nkv hd, H], o_proj [H, nh hd]. Then, as they are loaded: the norms
// pre_fc_norm_embedding, pre_fc_norm_hidden, norm [H]; M input_layernorm,
// post_attention_layernorm [H], q_norm, k_norm [hd]; the MLP: dense M mlp.
// {gate,up}_proj [F, H], down_proj [H, F]; or M mlp.gate [E, H] (8-bit),
// shared_expert_gate [1, H] (8-bit), shared_expert.* as the dense MLP, and
// experts.<e>.{gate,up}_proj [I, H], down_proj [H, I]. The MLP widths F must
// fit the model's pass buffers ("A", "E", "row tables 2"), which the layer
// pass shares. A failed check throws "The MTP layer was made for another
// model shape (" + name + ")."; the others are mtp_quantize.h's and "The MTP
// layer's experts differ in shape (" + name + ")."
//
// Qwen4 tensors, each of exactly its shape, in load order: "mtp.fc_embedding"
// and "mtp.fc_hidden" [H, H]; "mtp.pre_fc_norm_embedding" [H],
// "mtp.pre_fc_norm_hidden" [W]; the mixers "mtp.hyper_connection_mixer",
// M attn_hyper_connection, M mlp_hyper_connection (hc_norm [W],
// input_mix_weight_down [r, W], gated ones block_inject_weight [hc, W]
// quantised as rows r .. r + hc - 1 of the down matrix, input_mix_weight_up
// [W, r]); M self_attn q/k/v/o as above, q_norm, k_norm [hd]; M mlp.gate
// [E, H] kept as BF16 ("mtp router"); shared_expert_gate [1, H];
// shared_expert gate/up [I, H], down [H, I]; experts.gate_up_proj [E, 2I, H]
// (rows 0 .. I-1 of each expert the gate set, I .. 2I-1 the up set) and
// experts.down_proj [E, H, I]. All 4-bit, generic when the columns are not a
// multiple of 512.
//
// Norm weights are zero-centred: each w is stored as bf16((w + 1) -
// norm_offset), and the model's norm kernels add norm_offset back. The
// Qwen4 pre_fc_norm_hidden feeds "rms_wide", which adds no offset: it is
// stored as bf16(w + 1). Mixer norms are stored as they are, like the
// model's own mixers'.
//
// Buffers of the record (labels in quotes): matrices "mtp weights"
// (Qwen3.5 expert sets "mtp experts"), Qwen4 norms "mtp norm", Qwen3.5 norms
// unlabelled; "mtp k", "mtp v" S x B / 2 each; "mtp pending hidden" S x W x 4;
// "mtp tokens", "mtp slots", "mtp positions", "mtp maps" R x 16 + 1,024
// each; "mtp hidden" R x W x 4; "mtp embedding" R x H x 4; "mtp logits"
// V x 256; tokens, row_ids (0 .. 63) 256 each; stats 1,024; cands 65,536.
// The model's "draft features": P x W x 4.
//
// Counters: weight_bytes gets every matrix's codes plus 4 bytes per group
// (a stacked set per expert), and for Qwen4 2 bytes per norm element and the
// router's bytes; state_bytes gets S x B. Both are added when the head is
// installed and the replaced drafter's share is taken off, so a failed load
// leaves them, the drafter and "draft features" as they were.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/models/mtp_quantize.h"
#include "engine/models/qwen35.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using DrafterPtr = std::unique_ptr<Qwen35::Drafter, Qwen35::DrafterDeleter>;

[[noreturn]] void another_shape(const std::string& name) {
  throw std::runtime_error("The MTP layer was made for another model shape (" + name + ").");
}

const TensorRef& shaped(const SafeTensors& st, const std::string& name, const std::vector<i64>& shape) {
  const TensorRef& t = mtp_tensor(st, name);
  if (t.shape != shape) another_shape(name);
  return t;
}

// The proposal depth: "draft_tokens" of the folder's config.json when it
// parses and the member is a number (truncated toward zero, saturating at
// 64 bits, NaN 0, then its low 32 bits), else `fallback`; clamped to 1 .. 7.
int read_depth(const std::string& folder, int fallback) {
  int depth = fallback;
  std::ifstream in(folder + "/config.json", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    json::Value config;
    if (json::parse(text.str(), config, nullptr) && config["draft_tokens"].is_number()) {
      const auto wide = static_cast<u64>(config["draft_tokens"].as_int(0));
      depth = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
    }
  }
  return std::clamp(depth, 1, 7);
}

// The record both forms start from.
DrafterPtr new_record(const Qwen35Config& c, int tokens, int depth, int wanted, u64 budget) {
  DrafterPtr d(new Qwen35::Drafter);
  d->is_mtp = true;
  d->depth = depth;
  d->block = depth + 1;
  d->vocab = std::min(c.vocab_size, 98304);
  const u64 per_slot = static_cast<u64>(std::max(c.num_key_value_heads, 0)) *
                       static_cast<u64>(std::max(c.head_dim, 0)) * static_cast<u64>(tokens) * 4;
  d->slots = std::max(wanted, 1);
  if (budget != 0 && per_slot != 0) {
    d->slots = per_slot > budget ? 1 : static_cast<int>(std::min<u64>(budget / per_slot, u64(d->slots)));
  }
  return d;
}

// A norm weight of `n` elements; with `shift` each w becomes bf16((w + 1) -
// offset), else it is copied.
metal::GBuf norm_weight(metal::MetalCtx& ctx, const SafeTensors& st, const std::string& name, i64 n, bool shift,
                        float offset, const char* label) {
  const TensorRef& t = shaped(st, name, {n});
  std::vector<std::uint16_t> copy;
  const std::uint16_t* src = bf16_elements(st, t, copy);
  metal::GBuf b = ctx.alloc(static_cast<u64>(n) * 2, label);
  auto* out = b.ptr<std::uint16_t>();
  for (i64 k = 0; k < n; ++k) out[k] = shift ? bf16_nearest((bf16_widen(src[k]) + 1.0f) - offset) : src[k];
  return b;
}

// The Qwen3.5 dense MLP or shared expert under `p`: gate and up [F, H], down
// [H, F], 1 <= F <= limit. Checks only.
void check_mlp(const SafeTensors& st, const std::string& p, i64 H, i64 limit) {
  const std::string gate = p + "gate_proj.weight";
  const TensorRef& g = mtp_tensor(st, gate);
  const i64 F = g.shape.size() == 2 ? g.shape[0] : 0;
  if (g.shape.size() != 2 || g.shape[1] != H || F < 1 || F > limit) another_shape(gate);
  shaped(st, p + "up_proj.weight", {F, H});
  shaped(st, p + "down_proj.weight", {H, F});
}

// One Qwen3.5 expert set ("mtp.layers.0.mlp.experts.<e>.<part>.weight", e =
// 0 .. E-1): every tensor a 4-bit matrix of expert 0's shape, stacked into
// "mtp experts"; worker t converts experts t, t + T, ... whole.
QLinear expert_set(metal::MetalCtx& ctx, const SafeTensors& st, const std::string& part, int E, u64& counted) {
  const auto name = [&](int e) { return "mtp.layers.0.mlp.experts." + std::to_string(e) + "." + part + ".weight"; };
  const std::pair<int, int> dims = mtp_matrix_dims(st, name(0), 4);
  for (int e = 1; e < E; ++e) {
    if (mtp_matrix_dims(st, name(e), 4) != dims) {
      throw std::runtime_error("The MTP layer's experts differ in shape (" + name(e) + ").");
    }
  }
  const int rows = dims.first, cols = dims.second;  // named values: lambdas below capture them
  QLinear q = alloc_quantized(ctx, rows, cols, 4, E, "mtp experts", counted);
  std::vector<std::vector<std::uint16_t>> copies(static_cast<std::size_t>(E));
  std::vector<const std::uint16_t*> sources;
  for (int e = 0; e < E; ++e) sources.push_back(bf16_elements(st, st.get(name(e)), copies[std::size_t(e)]));
  const u64 words = u64(rows) * u64(cols) / 8, groups = u64(rows) * u64(cols) / 64;
  const unsigned T = quantize_workers();
  run_workers(T, [&](unsigned t) {
    for (int e = static_cast<int>(t); e < E; e += static_cast<int>(T)) {
      quantize_rows(sources[std::size_t(e)], u64(cols), 0, cols, 4, q.weight.ptr<std::uint32_t>() + u64(e) * words,
                    q.scales.ptr<std::uint16_t>() + u64(e) * groups, q.biases.ptr<std::uint16_t>() + u64(e) * groups,
                    0, rows);
    }
  });
  return q;
}

}  // namespace

bool Qwen35::load_mtp(const std::string& folder, int sequences, u64 budget) {
  if (pass_rows < 1) throw std::logic_error("load_mtp before allocate");
  const Qwen35Config& c = config;
  const int depth = read_depth(folder, c.hc_count < 1 ? 3 : 2);
  SafeTensors st;
  st.open(folder);
  if (c.hc_count >= 1) return load_mtp4(st, depth, sequences, budget);

  const i64 H = c.hidden_size, QW = i64(c.num_attention_heads) * c.head_dim;
  const i64 KVW = i64(c.num_key_value_heads) * c.head_dim, hd = c.head_dim;
  const int Ex = c.num_experts;
  const i64 I = c.moe_intermediate_size;
  const std::string M = "mtp.layers.0.";
  shaped(st, "mtp.fc.weight", {H, 2 * H});
  shaped(st, M + "self_attn.q_proj.weight", {2 * QW, H});
  shaped(st, M + "self_attn.k_proj.weight", {KVW, H});
  shaped(st, M + "self_attn.v_proj.weight", {KVW, H});
  shaped(st, M + "self_attn.o_proj.weight", {H, QW});

  DrafterPtr d = new_record(c, token_capacity, depth, sequences, budget);
  d->target_layers = {c.num_hidden_layers - 1};
  u64 counted = 0;
  auto matrix = [&](const std::string& name, int bits) {
    return quantize_mtp_matrix(ctx, st, name, bits, 0, -1, counted);
  };
  auto norm = [&](const std::string& name, i64 n) { return norm_weight(ctx, st, name, n, true, norm_offset, nullptr); };
  d->fc_embedding = quantize_mtp_matrix(ctx, st, "mtp.fc.weight", 4, 0, H, counted);
  d->fc_hidden = quantize_mtp_matrix(ctx, st, "mtp.fc.weight", 4, H, H, counted);
  d->pre_fc_norm_embedding = norm("mtp.pre_fc_norm_embedding.weight", H);
  d->pre_fc_norm_hidden = norm("mtp.pre_fc_norm_hidden.weight", H);
  d->final_norm = norm("mtp.norm.weight", H);
  Layer& layer = d->mtp_layer;
  layer.linear = false;
  layer.input_layernorm = norm(M + "input_layernorm.weight", H);
  layer.post_attention_layernorm = norm(M + "post_attention_layernorm.weight", H);
  layer.q_norm = norm(M + "self_attn.q_norm.weight", hd);
  layer.k_norm = norm(M + "self_attn.k_norm.weight", hd);
  layer.q_proj = matrix(M + "self_attn.q_proj.weight", 4);
  layer.k_proj = matrix(M + "self_attn.k_proj.weight", 4);
  layer.v_proj = matrix(M + "self_attn.v_proj.weight", 4);
  layer.o_proj = matrix(M + "self_attn.o_proj.weight", 4);

  // The MLP's activations take rows of "A" and "E" and, on the rows8 path,
  // the row tables of "row tables 2".
  const auto per_row = [&](const metal::GBuf& b) { return b.buf ? b.buf->length() / (4 * u64(pass_rows)) : 0; };
  const u64 table_width = row_tables2.buf ? row_tables2.buf->length() / (u64(row_cap) / 8 * 16) : 0;
  const i64 limit = static_cast<i64>(std::min({per_row(A), per_row(E), table_width}));
  const std::string mlp = M + "mlp.";
  if (Ex < 1) {
    check_mlp(st, mlp, H, limit);
  } else {
    shaped(st, mlp + "gate.weight", {Ex, H});
    shaped(st, mlp + "shared_expert_gate.weight", {1, H});
    shaped(st, mlp + "experts.0.gate_proj.weight", {I, H});
    shaped(st, mlp + "experts.0.down_proj.weight", {H, I});
    shaped(st, mlp + "experts.0.up_proj.weight", {I, H});
    check_mlp(st, mlp + "shared_expert.", H, limit);
    layer.router = matrix(mlp + "gate.weight", 8);
    layer.shared_expert_gate = matrix(mlp + "shared_expert_gate.weight", 8);
  }
  const std::string dense = Ex < 1 ? mlp : mlp + "shared_expert.";
  layer.gate_proj = matrix(dense + "gate_proj.weight", 4);
  layer.up_proj = matrix(dense + "up_proj.weight", 4);
  layer.down_proj = matrix(dense + "down_proj.weight", 4);
  if (Ex >= 1) {
    layer.expert_gate_proj = expert_set(ctx, st, "gate_proj", Ex, counted);
    layer.expert_up_proj = expert_set(ctx, st, "up_proj", Ex, counted);
    layer.expert_down_proj = expert_set(ctx, st, "down_proj", Ex, counted);
  }
  d->weight_bytes = counted;
  install_mtp(std::move(d));
  return true;
}

bool Qwen35::load_mtp4(const SafeTensors& st, int depth, int sequences, u64 budget) {
  if (pass_rows < 1) throw std::logic_error("load_mtp before allocate");
  const Qwen35Config& c = config;
  const i64 H = c.hidden_size, hc = c.hc_count, W = H * hc, r = c.hc_lowrank, hd = c.head_dim;
  const i64 QW = i64(c.num_attention_heads) * hd, KVW = i64(c.num_key_value_heads) * hd;
  const i64 Ex = c.num_experts, I = c.moe_intermediate_size;
  const std::string M = "mtp.layers.0.";

  DrafterPtr d = new_record(c, token_capacity, depth, sequences, budget);
  d->qwen4_form = true;
  d->hc_width = static_cast<std::int32_t>(W);
  u64 counted = 0;
  auto matrix = [&](const std::string& name, i64 rows, i64 cols) {
    return quantize_mtp4_matrix(ctx, st, name, rows, cols, counted);
  };
  auto norm = [&](const std::string& name, i64 n, bool shift, float offset) {
    metal::GBuf b = norm_weight(ctx, st, name, n, shift, offset, "mtp norm");
    counted += static_cast<u64>(n) * 2;
    return b;
  };
  // A 4-bit part of `rows` rows per matrix (max(experts, 1) matrices),
  // generic off the 512-column multiple.
  auto stacked = [&](int rows, int cols, int experts) {
    QLinear q = alloc_quantized(ctx, rows, cols, 4, experts, "mtp weights", counted);
    q.generic = cols % 512 != 0;
    return q;
  };
  auto mixer = [&](const std::string& p, bool gated) {
    HcMix m;
    m.gated = gated;
    m.norm = norm(p + ".hc_norm.weight", W, false, 0.0f);
    std::vector<std::uint16_t> down_copy, inject_copy, up_copy;
    const std::uint16_t* down = mtp4_source(st, p + ".input_mix_weight_down.weight", {r, W}, down_copy);
    const std::uint16_t* inject =
        gated ? mtp4_source(st, p + ".block_inject_weight.weight", {hc, W}, inject_copy) : nullptr;
    const std::uint16_t* up = mtp4_source(st, p + ".input_mix_weight_up.weight", {W, r}, up_copy);
    m.down = stacked(static_cast<int>(r + (gated ? hc : 0)), static_cast<int>(W), 0);
    quantize_part(m.down, 0, static_cast<int>(r), {down, u64(W), 0, 0});
    if (gated) quantize_part(m.down, static_cast<int>(r), static_cast<int>(hc), {inject, u64(W), 0, 0});
    m.up = stacked(static_cast<int>(W), static_cast<int>(r), 0);
    quantize_part(m.up, 0, static_cast<int>(W), {up, u64(r), 0, 0});
    return m;
  };

  d->fc_embedding = matrix("mtp.fc_embedding.weight", H, H);
  d->fc_hidden = matrix("mtp.fc_hidden.weight", H, H);
  d->pre_fc_norm_embedding = norm("mtp.pre_fc_norm_embedding.weight", H, true, norm_offset);
  d->pre_fc_norm_hidden = norm("mtp.pre_fc_norm_hidden.weight", W, true, 0.0f);
  d->hc_mixer = mixer("mtp.hyper_connection_mixer", false);
  Layer& layer = d->mtp_layer;
  layer.linear = false;
  layer.attn_hc = mixer(M + "attn_hyper_connection", true);
  layer.mlp_hc = mixer(M + "mlp_hyper_connection", true);
  layer.q_proj = matrix(M + "self_attn.q_proj.weight", 2 * QW, H);
  layer.k_proj = matrix(M + "self_attn.k_proj.weight", KVW, H);
  layer.v_proj = matrix(M + "self_attn.v_proj.weight", KVW, H);
  layer.o_proj = matrix(M + "self_attn.o_proj.weight", H, QW);
  layer.q_norm = norm(M + "self_attn.q_norm.weight", hd, true, norm_offset);
  layer.k_norm = norm(M + "self_attn.k_norm.weight", hd, true, norm_offset);

  const std::string mlp = M + "mlp.";
  {
    const TensorRef& t = shaped(st, mlp + "gate.weight", {Ex, H});
    QLinear& router = layer.router;
    router.in_dim = static_cast<std::int32_t>(H);
    router.out_dim = static_cast<std::int32_t>(Ex);
    router.bits = 16;
    router.generic = true;
    router.weight = ctx.alloc(t.nbytes, "mtp router");
    std::memcpy(router.weight.ptr(), st.data(t), t.nbytes);
    counted += t.nbytes;
  }
  layer.shared_expert_gate = matrix(mlp + "shared_expert_gate.weight", 1, H);
  layer.gate_proj = matrix(mlp + "shared_expert.gate_proj.weight", I, H);
  layer.up_proj = matrix(mlp + "shared_expert.up_proj.weight", I, H);
  layer.down_proj = matrix(mlp + "shared_expert.down_proj.weight", H, I);
  {
    std::vector<std::uint16_t> copy;
    const std::uint16_t* gate_up = mtp4_source(st, mlp + "experts.gate_up_proj", {Ex, 2 * I, H}, copy);
    const int experts = static_cast<int>(Ex), rows = static_cast<int>(I), cols = static_cast<int>(H);
    layer.expert_gate_proj = stacked(rows, cols, experts);
    quantize_part(layer.expert_gate_proj, 0, rows, {gate_up, u64(H), 0, u64(2 * I * H)});
    layer.expert_up_proj = stacked(rows, cols, experts);
    quantize_part(layer.expert_up_proj, 0, rows, {gate_up + I * H, u64(H), 0, u64(2 * I * H)});
  }
  {
    std::vector<std::uint16_t> copy;
    const std::uint16_t* down = mtp4_source(st, mlp + "experts.down_proj", {Ex, H, I}, copy);
    layer.expert_down_proj = stacked(static_cast<int>(H), static_cast<int>(I), static_cast<int>(Ex));
    quantize_part(layer.expert_down_proj, 0, static_cast<int>(H), {down, u64(I), 0, u64(H * I)});
  }
  d->weight_bytes = counted;
  install_mtp(std::move(d));
  return true;
}

void Qwen35::install_mtp(DrafterPtr d) {
  const Qwen35Config& c = config;
  const u64 S = static_cast<u64>(d->slots), H = static_cast<u64>(c.hidden_size);
  const u64 W = d->qwen4_form ? static_cast<u64>(d->hc_width) : H, P = static_cast<u64>(pass_rows);
  const u64 R = std::max<u64>(P, 64), V = static_cast<u64>(d->vocab);
  const u64 B = static_cast<u64>(c.num_key_value_heads) * static_cast<u64>(c.head_dim) *
                static_cast<u64>(token_capacity) * 4;
  d->head = head;
  d->head.out_dim = d->vocab;
  d->mtp_k = ctx.alloc(S * B / 2, "mtp k");
  d->mtp_v = ctx.alloc(S * B / 2, "mtp v");
  d->state_bytes = S * B;
  d->pending_hidden = ctx.alloc(S * W * 4, "mtp pending hidden");
  d->pending_valid.assign(S, false);
  d->mtp_tokens = ctx.alloc(R * 16 + 1024, "mtp tokens");
  d->mtp_slots = ctx.alloc(R * 16 + 1024, "mtp slots");
  d->mtp_positions = ctx.alloc(R * 16 + 1024, "mtp positions");
  d->mtp_maps = ctx.alloc(R * 16 + 1024, "mtp maps");
  d->mtp_hidden = ctx.alloc(R * W * 4, "mtp hidden");
  d->mtp_embedding = ctx.alloc(R * H * 4, "mtp embedding");
  d->logits = ctx.alloc(V * 256, "mtp logits");
  d->tokens = ctx.alloc(256);
  d->row_ids = ctx.alloc(256);
  for (int k = 0; k < 64; ++k) d->row_ids.ptr<std::int32_t>()[k] = k;
  d->stats = ctx.alloc(1024);
  d->cands = ctx.alloc(65536);
  metal::GBuf features = ctx.alloc(P * W * 4, "draft features");

  // Queued ingests name the replaced drafter's slots: they go with it.
  pending_ingests.clear();
  if (drafter) {
    weight_bytes_ -= drafter->weight_bytes;
    state_bytes_ -= drafter->state_bytes;
  }
  weight_bytes_ += d->weight_bytes;
  state_bytes_ += d->state_bytes;
  draft_features = features;
  drafter = std::move(d);
}

}  // namespace kelvo
