// kernel_table.h: every kernel the library exports, routed to its entry.
//
// One row per kernel name: X(name, entry, variant). `entry` is an
// int (const Call&, int variant) function of an entry unit (copy.cpp,
// row_argmax.cpp, ...); names that differ only in a size, a width or a flag
// share one entry and pass the difference as the variant. kernel_table.cpp
// expands each row into the exported symbol kelvo_k_<name>, which wraps the
// call in a kernels::Call, runs the entry and turns a thrown Error into the
// command buffer's failure text.
//
//   kernel        entry            variant  bindings (index: what)
//   copyf         run_copyf        0        copy.h
//   gather_rows   run_gather_rows  0        copy.h
//   row_argmax    run_row_argmax   0        row_argmax.h
//   qmv*, qmm*    run_quant_product  bits   quant_product.h
//   qmv8t_*       run_rows8        b        quant_product.h (b: groups per threadgroup)
//   x8_table, rmsnorm, q4_matmul, bf16_*, vgemm_bf16              quant_product.h
//   row_stats, row_stats_p1, row_stats_p2                          row_stats.h
//   embed4, v_rows_in, hc_tile                                     embed.h
//   qmv4s4_multi, qmv_mmah4_multi  run_multi  group width   multi_product.h
//   qmv8t_multi_*, qmv8t_pair_*    run_rows8_multi  b (+16 pair)  multi_product.h
//   swiglu                                                         multi_product.h
//   conv_silu, gated_delta_dk128, gated_norm, gdn_prepare, gdn_chunk_s4   deltanet.h
//   attn_prep, attention_hd*, attention_gqa_hd*_g* (split), attention_merge_hd*, kv_move  attention.h
//   vgemmh_bf16, vgemmh_f32  run_vgemmh  1 for float weights      vision.h
//   v_posadd, v_layernorm, v_qkv_split, v_softmax                  vision.h
//   decode_gate                                                    decode_gate.h
//   br_embed, br_copy, br_softcap, br_dense, br_depth              brenlow.h
//   moe_route, moe_gu, moe_down, moe_combine                        moe.h
//   br_norm, br_qprep, br_profile, br_kv, br_attn, br_attn_mm      brenlow.h
//   br_conv_res, br_conv_state, br_xquant, br_act_quant            brenlow.h
//   br_route, br_moe_comb, br_msg_states, br_ctrl_*                brenlow.h
//   br_moe_gu(_mm), br_moe_down(_mm)  run_br_moe  1 down, +2 tiled  brenlow.h
//   qsa_prep, qsa_blocks, qsa_select, qsa_attention_hd* (variant hd)  qsa.h
//   feat_copy, dkv_write, dq_prep, dattn_hd128                     drafter.h
//   hc_norm, hc_up_mix, hc_act, hc_mix, hc_inject, fill_zero       hc.h
//   rms_wide, hc_add_all                                           hc.h
//   ple_gate, ple_conv, ple_rebuild                                ple.h
#pragma once

#define KELVO_KERNEL_TABLE(X)              \
  X(copyf, run_copyf, 0)                     \
  X(gather_rows, run_gather_rows, 0)         \
  X(row_argmax, run_row_argmax, 0)           \
  X(qmv4s4, run_quant_product, 4)            \
  X(qmv4_r1, run_quant_product, 4)           \
  X(qmv4_r2, run_quant_product, 4)           \
  X(qmv4_r3, run_quant_product, 4)           \
  X(qmv4_r4, run_quant_product, 4)           \
  X(qmv4_r5, run_quant_product, 4)           \
  X(qmv4_r6, run_quant_product, 4)           \
  X(qmv4_r7, run_quant_product, 4)           \
  X(qmv4_r8, run_quant_product, 4)           \
  X(qmv8_r1, run_quant_product, 8)           \
  X(qmv8_r2, run_quant_product, 8)           \
  X(qmv8_r3, run_quant_product, 8)           \
  X(qmv8_r4, run_quant_product, 8)           \
  X(qmv8_r5, run_quant_product, 8)           \
  X(qmv8_r6, run_quant_product, 8)           \
  X(qmv8_r7, run_quant_product, 8)           \
  X(qmv8_r8, run_quant_product, 8)           \
  X(qmv_mmah4_s8, run_quant_product, 4)      \
  X(qmv_mmah4, run_quant_product, 4)         \
  X(qmm4, run_quant_product, 4)              \
  X(qmm8, run_quant_product, 8)              \
  X(qmv8t_s16t1, run_rows8, 1)               \
  X(qmv8t_s16t1b1, run_rows8, 1)             \
  X(qmv8t_s8t1, run_rows8, 1)                \
  X(qmv8t_s8t1b1, run_rows8, 1)              \
  X(qmv8t_s8t1b2, run_rows8, 2)              \
  X(qmv8t_s8t1b3, run_rows8, 3)              \
  X(qmv8t_s8t1b4, run_rows8, 4)              \
  X(x8_table, run_x8_table, 0)               \
  X(rmsnorm, run_rmsnorm, 0)                 \
  X(q4_matmul, run_q4_matmul, 0)             \
  X(vgemm_bf16, run_bf16_product, 1)         \
  X(bf16_splitk, run_bf16_product, 0)        \
  X(bf16_rows, run_bf16_product, 0)          \
  X(row_stats, run_row_stats, 0)             \
  X(row_stats_p1, run_row_stats_p1, 0)       \
  X(row_stats_p2, run_row_stats_p2, 0)       \
  X(embed4, run_embed4, 0)                   \
  X(v_rows_in, run_v_rows_in, 0)             \
  X(hc_tile, run_hc_tile, 0)                 \
  X(qmv4s4_multi, run_multi, 8)              \
  X(qmv_mmah4_multi, run_multi, 32)          \
  X(qmv8t_multi_s16t1, run_rows8_multi, 1)   \
  X(qmv8t_multi_s16t1b1, run_rows8_multi, 1) \
  X(qmv8t_multi_s8t1, run_rows8_multi, 1)    \
  X(qmv8t_multi_s8t1b1, run_rows8_multi, 1)  \
  X(qmv8t_multi_s8t1b2, run_rows8_multi, 2)  \
  X(qmv8t_multi_s8t1b3, run_rows8_multi, 3)  \
  X(qmv8t_multi_s8t1b4, run_rows8_multi, 4)  \
  X(qmv8t_pair_s16t1, run_rows8_multi, 17)   \
  X(qmv8t_pair_s16t1b1, run_rows8_multi, 17) \
  X(qmv8t_pair_s8t1, run_rows8_multi, 17)    \
  X(qmv8t_pair_s8t1b1, run_rows8_multi, 17)  \
  X(qmv8t_pair_s8t1b2, run_rows8_multi, 18)  \
  X(qmv8t_pair_s8t1b3, run_rows8_multi, 19)  \
  X(qmv8t_pair_s8t1b4, run_rows8_multi, 20)  \
  X(swiglu, run_swiglu, 0)                   \
  X(conv_silu, run_conv_silu, 0)             \
  X(gated_delta_dk128, run_gated_delta, 0)   \
  X(gated_norm, run_gated_norm, 0)           \
  X(gdn_prepare, run_gdn_prepare, 0)         \
  X(gdn_chunk_s4, run_gdn_chunk, 0)          \
  X(attn_prep, run_attn_prep, 0)             \
  X(attention_hd128, run_attention, 128)     \
  X(attention_hd256, run_attention, 256)     \
  X(attention_gqa_hd128_g2, run_attention_split, 128)\
  X(attention_gqa_hd128_g4, run_attention_split, 128)\
  X(attention_gqa_hd128_g8, run_attention_split, 128)\
  X(attention_gqa_hd256_g2, run_attention_split, 256)\
  X(attention_gqa_hd256_g4, run_attention_split, 256)\
  X(attention_merge_hd128, run_attention_merge, 128)\
  X(attention_merge_hd256, run_attention_merge, 256)\
  X(kv_move, run_kv_move, 0)                 \
  X(vgemmh_bf16, run_vgemmh, 0)              \
  X(vgemmh_f32, run_vgemmh, 1)               \
  X(v_posadd, run_v_posadd, 0)               \
  X(v_layernorm, run_v_layernorm, 0)         \
  X(v_qkv_split, run_v_qkv_split, 0)         \
  X(v_softmax, run_v_softmax, 0)            \
  X(decode_gate, run_decode_gate, 0)        \
  X(br_embed, run_br_embed, 0)               \
  X(br_copy, run_br_copy, 0)                 \
  X(br_softcap, run_br_softcap, 0)           \
  X(br_dense, run_br_dense, 0)               \
  X(br_depth, run_br_depth, 0)               \
  X(moe_route, run_moe_route, 0)             \
  X(moe_gu, run_moe_gu, 0)                   \
  X(moe_down, run_moe_down, 0)               \
  X(moe_combine, run_moe_combine, 0)         \
  X(br_norm, run_br_norm, 0)                 \
  X(br_qprep, run_br_qprep, 0)               \
  X(br_profile, run_br_profile, 0)           \
  X(br_kv, run_br_kv, 0)                     \
  X(br_attn, run_br_attn, 0)                 \
  X(br_attn_mm, run_br_attn_mm, 0)           \
  X(br_conv_res, run_br_conv_res, 0)         \
  X(br_conv_state, run_br_conv_state, 0)     \
  X(br_xquant, run_br_xquant, 0)             \
  X(br_act_quant, run_br_act_quant, 0)       \
  X(br_route, run_br_route, 0)               \
  X(br_moe_gu, run_br_moe, 0)                \
  X(br_moe_down, run_br_moe, 1)              \
  X(br_moe_gu_mm, run_br_moe, 2)             \
  X(br_moe_down_mm, run_br_moe, 3)           \
  X(br_moe_comb, run_br_moe_comb, 0)         \
  X(br_msg_states, run_br_msg_states, 0)     \
  X(br_ctrl_in, run_br_ctrl_in, 0)           \
  X(br_ctrl_down, run_br_ctrl_down, 0)       \
  X(br_ctrl_out, run_br_ctrl_out, 0)         \
  X(br_ctrl_norm, run_br_ctrl_norm, 0)       \
  X(qsa_prep, run_qsa_prep, 0)               \
  X(qsa_blocks, run_qsa_blocks, 0)           \
  X(qsa_select, run_qsa_select, 0)           \
  X(qsa_attention_hd128, run_qsa_attention, 128) \
  X(qsa_attention_hd256, run_qsa_attention, 256) \
  X(feat_copy, run_feat_copy, 0)             \
  X(dkv_write, run_dkv_write, 0)             \
  X(dq_prep, run_dq_prep, 0)                 \
  X(dattn_hd128, run_dattn, 128)             \
  X(hc_norm, run_hc_norm, 0)                 \
  X(hc_up_mix, run_hc_up_mix, 0)             \
  X(hc_act, run_hc_act, 0)                   \
  X(hc_mix, run_hc_mix, 0)                   \
  X(hc_inject, run_hc_inject, 0)             \
  X(fill_zero, run_fill_zero, 0)             \
  X(rms_wide, run_rms_wide, 0)               \
  X(hc_add_all, run_hc_add_all, 0)           \
  X(ple_gate, run_ple_gate, 0)               \
  X(ple_conv, run_ple_conv, 0)               \
  X(ple_rebuild, run_ple_rebuild, 0)

// The kernels that ask for their part count (kernel_abi.h): X(name, parts
// entry). kernel_table.cpp exports kelvo_kparts_<name> for each row.
#define KELVO_PARTS_TABLE(X)                \
  X(qmv4s4_multi, multi_parts)              \
  X(qmv8t_s16t1, rows8_parts)               \
  X(qmv8t_s16t1b1, rows8_parts)             \
  X(qmv8t_s8t1, rows8_parts)                \
  X(qmv8t_s8t1b1, rows8_parts)              \
  X(qmv8t_s8t1b2, rows8_parts)              \
  X(qmv8t_s8t1b3, rows8_parts)              \
  X(qmv8t_s8t1b4, rows8_parts)              \
  X(qmv8t_multi_s16t1, rows8_multi_parts)   \
  X(qmv8t_multi_s16t1b1, rows8_multi_parts) \
  X(qmv8t_multi_s8t1, rows8_multi_parts)    \
  X(qmv8t_multi_s8t1b1, rows8_multi_parts)  \
  X(qmv8t_multi_s8t1b2, rows8_multi_parts)  \
  X(qmv8t_multi_s8t1b3, rows8_multi_parts)  \
  X(qmv8t_multi_s8t1b4, rows8_multi_parts)  \
  X(qmv8t_pair_s16t1, rows8_multi_parts)    \
  X(qmv8t_pair_s16t1b1, rows8_multi_parts)  \
  X(qmv8t_pair_s8t1, rows8_multi_parts)     \
  X(qmv8t_pair_s8t1b1, rows8_multi_parts)   \
  X(qmv8t_pair_s8t1b2, rows8_multi_parts)   \
  X(qmv8t_pair_s8t1b3, rows8_multi_parts)   \
  X(qmv8t_pair_s8t1b4, rows8_multi_parts)   \
  X(gdn_chunk_s4, gdn_chunk_parts)          \
  X(gdn_prepare, gdn_prepare_parts)
