// mtp_folder.h: multi-token-prediction head folders for the head's tests and
// benchmarks, matching a target written by model_folder.h.
//
//   ModelSpec target;                  // the Qwen3.5 test model, or a Qwen4 one
//   MtpSpec head;
//   head.config = draft_tokens_config(5);
//   write_mtp_folder(dir, target, head);
//
// The folder holds one BF16 "mtp.safetensors" of the target's form (Qwen4
// when target.qwen4.hc_count >= 1) and, when `config` is not empty, that
// text as "config.json". With H hidden, nh / nkv heads, hd head_dim, E
// experts, I moe_ffn, F ffn, Is shared_ffn, hc streams, r hc_lowrank,
// W = hc x H and M = "mtp.layers.0.", in file order:
//   Qwen3.5: mtp.fc.weight [H, 2H]; mtp.pre_fc_norm_embedding.weight,
//     mtp.pre_fc_norm_hidden.weight, mtp.norm.weight [H]; M input_layernorm,
//     post_attention_layernorm .weight [H]; M self_attn.q_norm, k_norm .weight
//     [hd]; M self_attn.q_proj [2 nh hd, H], k_proj, v_proj [nkv hd, H], o_proj
//     [H, nh hd]; dense: M mlp.{gate,up}_proj [F, H], down_proj [H, F];
//     experts: M mlp.gate [E, H], mlp.shared_expert_gate [1, H],
//     mlp.shared_expert.{gate,up}_proj [Is, H], down_proj [H, Is],
//     mlp.experts.<e>.{gate,up}_proj [I, H], down_proj [H, I] (every name
//     ".weight")
//   Qwen4: mtp.fc_embedding, mtp.fc_hidden [H, H]; mtp.pre_fc_norm_embedding
//     [H], mtp.pre_fc_norm_hidden [W]; mtp.hyper_connection_mixer .hc_norm
//     [W], .input_mix_weight_down [r, W], .input_mix_weight_up [W, r]; M
//     attn_hyper_connection and M mlp_hyper_connection, the same plus
//     .block_inject_weight [hc, W] after the down matrix; M self_attn q/k/v/o
//     as above, q_norm, k_norm [hd]; M mlp.gate [E, H], shared_expert_gate
//     [1, H], shared_expert.{gate,up}_proj [I, H], down_proj [H, I] (those
//     ".weight"), M mlp.experts.gate_up_proj [E, 2I, H], M
//     mlp.experts.down_proj [E, H, I].
// Values are seeded per name: matrix entries spread evenly with a standard
// deviation of about 1 / sqrt(K) (K the last dimension); the head's norm
// weights are zero-centred (they act as 1 + w), drawn in +-0.1; mixer norms
// ("hc_norm") 1 +- 0.1, as the model's own mixers have them.
//
// The agreeing head (`agreeing`): on a target whose next token depends only
// on the last one (every layer's output projections zero, so the target's
// head reads the token's own embedding through the final norm), the head
// proposes the target's greedy continuation. Its layer passes its input
// through (o_proj and every down projection zero), fc_embedding is the
// identity (the fc's first H columns; Qwen4 "mtp.fc_embedding") and
// fc_hidden zero, the head's norms are 0 (acting as 1), and the Qwen4 final
// mixer has up = 0 and hc_norm 1, so it collapses the equal streams to the
// normed row itself. The head therefore scores token t + 1's embedding, normed,
// with the target's head: the target's own choice after t + 1, wherever its
// margin exceeds the 4-bit identity's error (about 0.3%) and the target's
// final-norm weights. Load the head after changing the target's head
// matrix: the drafter copies it at load. Entries of `values` win over these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/models/testing/model_folder.h"
#include "engine/protocol/json/json.h"

namespace kelvo::fixtures {

struct MtpSpec {
  std::uint64_t seed = 17;
  bool agreeing = false;
  // Exact values (converted to BF16) for named tensors, instead of drawn ones.
  std::map<std::string, std::vector<float>> values;
  std::vector<TensorChange> changes;  // as for model folders (drop, dtype, shape)
  std::string config;                 // config.json text; empty: no config.json
};

// {"draft_tokens": value} as text.
std::string draft_tokens_config(json::Value value);

// The tensors write_mtp_folder writes for `target`, in file order (before
// the changes), without writing anything.
std::vector<TensorPlan> mtp_plans(const ModelSpec& target, const MtpSpec& spec);

// Writes "mtp.safetensors" (and config.json) into `dir`, created when
// missing; removes a config.json left there when `config` is empty. The
// tensors written, in file order.
std::vector<WrittenTensor> write_mtp_folder(const std::string& dir, const ModelSpec& target, const MtpSpec& spec);

}  // namespace kelvo::fixtures
