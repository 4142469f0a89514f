// entries.h: the entry functions that kernel_table.h routes names to, and
// what the table gives tests.
#pragma once

#include "engine/models/kernels/kernel.h"

namespace kelvo::kernels {

// Checks the bindings of the call, runs its part of the rows; 0 on success.
// Failures are thrown as Error.
using Entry = int (*)(const Call& call, int variant);
// The part count a kernel asks for the call (call.parts() holds the
// device's), 0 for the device's; a binding it cannot read throws, and the
// kernel then reports the fault when it runs.
using PartsEntry = std::uint32_t (*)(const Call& call);

// Equal parts of a compute-bound dispatch take unequal times on processors
// shared with other machines (the slowest of 15 took 1.3-1.4x their mean
// here): up to kFinerParts parts a thread, claimed one at a time, let the
// threads that run ahead take the parts of the ones that fall behind.
inline constexpr std::uint32_t kFinerParts = 4;
// The finer part count for `units` equal units of work: one a unit, at most
// `per_thread` a thread.
inline std::uint32_t finer_parts(const Call& call, std::uint64_t units, std::uint32_t per_thread = kFinerParts) {
  const std::uint64_t most = std::uint64_t{per_thread} * call.parts();
  return static_cast<std::uint32_t>(units < most ? units : most);
}

int run_copyf(const Call& call, int variant);
int run_gather_rows(const Call& call, int variant);
int run_row_argmax(const Call& call, int variant);
int run_quant_product(const Call& call, int bits);
int run_rows8(const Call& call, int groups_per_threadgroup);
std::uint32_t rows8_parts(const Call& call);
// The part count of a product over the columns of `rows` rows.
std::uint32_t column_parts(const Call& call, std::uint64_t rows);
int run_x8_table(const Call& call, int variant);
int run_rmsnorm(const Call& call, int variant);
int run_q4_matmul(const Call& call, int variant);
int run_bf16_product(const Call& call, int variant);
int run_row_stats(const Call& call, int variant);
int run_row_stats_p1(const Call& call, int variant);
int run_row_stats_p2(const Call& call, int variant);
int run_embed4(const Call& call, int variant);
int run_v_rows_in(const Call& call, int variant);
int run_hc_tile(const Call& call, int variant);
int run_multi(const Call& call, int group_width);
int run_rows8_multi(const Call& call, int groups_and_pair);
std::uint32_t rows8_multi_parts(const Call& call);
std::uint32_t multi_parts(const Call& call);
int run_swiglu(const Call& call, int variant);
int run_conv_silu(const Call& call, int variant);
int run_gated_delta(const Call& call, int variant);
int run_gated_norm(const Call& call, int variant);
int run_gdn_prepare(const Call& call, int variant);
int run_gdn_chunk(const Call& call, int variant);
std::uint32_t gdn_chunk_parts(const Call& call);
std::uint32_t gdn_prepare_parts(const Call& call);
int run_attn_prep(const Call& call, int variant);
int run_attention(const Call& call, int head_dim);
int run_attention_split(const Call& call, int head_dim);
int run_attention_merge(const Call& call, int head_dim);
int run_kv_move(const Call& call, int variant);
int run_vgemmh(const Call& call, int float_weights);
int run_v_posadd(const Call& call, int variant);
int run_v_layernorm(const Call& call, int variant);
int run_v_qkv_split(const Call& call, int variant);
int run_v_softmax(const Call& call, int variant);
int run_decode_gate(const Call& call, int variant);
int run_br_embed(const Call& call, int variant);
int run_br_copy(const Call& call, int variant);
int run_br_softcap(const Call& call, int variant);
int run_br_dense(const Call& call, int variant);
int run_br_depth(const Call& call, int variant);
int run_moe_route(const Call& call, int variant);
int run_moe_gu(const Call& call, int variant);
int run_moe_down(const Call& call, int variant);
int run_moe_combine(const Call& call, int variant);
int run_br_norm(const Call& call, int variant);
int run_br_qprep(const Call& call, int variant);
int run_br_profile(const Call& call, int variant);
int run_br_kv(const Call& call, int variant);
int run_br_attn(const Call& call, int variant);
int run_br_attn_mm(const Call& call, int variant);
int run_br_conv_res(const Call& call, int variant);
int run_br_conv_state(const Call& call, int variant);
int run_br_xquant(const Call& call, int variant);
int run_br_act_quant(const Call& call, int variant);
int run_br_route(const Call& call, int variant);
int run_br_moe(const Call& call, int down_and_tiled);
int run_br_moe_comb(const Call& call, int variant);
int run_br_msg_states(const Call& call, int variant);
int run_br_ctrl_in(const Call& call, int variant);
int run_br_ctrl_down(const Call& call, int variant);
int run_br_ctrl_out(const Call& call, int variant);
int run_br_ctrl_norm(const Call& call, int variant);
int run_qsa_prep(const Call& call, int variant);
int run_qsa_blocks(const Call& call, int variant);
int run_qsa_select(const Call& call, int variant);
int run_qsa_attention(const Call& call, int head_dim);
int run_feat_copy(const Call& call, int variant);
int run_dkv_write(const Call& call, int variant);
int run_dq_prep(const Call& call, int variant);
int run_dattn(const Call& call, int head_dim);
int run_hc_norm(const Call& call, int variant);
int run_hc_up_mix(const Call& call, int variant);
int run_hc_act(const Call& call, int variant);
int run_hc_mix(const Call& call, int variant);
int run_hc_inject(const Call& call, int variant);
int run_fill_zero(const Call& call, int variant);
int run_rms_wide(const Call& call, int variant);
int run_hc_add_all(const Call& call, int variant);
int run_ple_gate(const Call& call, int variant);
int run_ple_conv(const Call& call, int variant);
int run_ple_rebuild(const Call& call, int variant);

// Runs `entry` for one exported kernel; a thrown error becomes the call's
// message and a nonzero result.
int run_entry(const kelvo_kernel_call* call, const char* name, Entry entry, int variant);
// Runs `entry` for one kernel's part count; a thrown error asks for none.
std::uint32_t run_parts(const kelvo_kernel_call* call, const char* name, PartsEntry entry);

// The names of kernel_table.h in table order.
extern const char* const kKernelNames[];
extern const unsigned kKernelCount;

}  // namespace kelvo::kernels
