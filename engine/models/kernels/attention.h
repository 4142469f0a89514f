// attention.h: the full-attention kernels of a layer (argument tables fixed
// by Qwen35::encode_layer_L, engine/models/qwen35.h).
//
// Parameter block (56 bytes): u32 {heads, kvh, hd, rot}, f32 {theta, eps,
// 1/sqrt(hd)}, u32 ctx, f32 norm offset, u32 {rt, tree, three-component
// positions, section 1, section 2}. Caches: half precision [slots][ctx][kvh][hd].
//
// attn_prep   0 q projection [rows][heads][2 hd] (queries, then gates)   1 k [rows][kvh x hd]
//             2 v   3 bf16 q_norm [hd]   4 bf16 k_norm [hd]   5 queries out [rows][heads x hd]
//             6 gates out   7 k cache   8 v cache   9 u32 slots   10 i32 positions   11 block
//             12 tree   13 rope3; rows = threadgroups along y
//   q, k RMS-normed with (weight + offset), rotary on the first rot values
//   (rotate-half, frequency i at theta^(-2i / rot); with the flag, frequency
//   i takes component 1 when i % 3 == 1 and i < 3 s1, 2 when i % 3 == 2 and
//   i < 3 s2, else 0 of the row's rope3), keys and values stored at the
//   row's slot and position (a tree pass: its cache position).
// attention_hd128, attention_hd256   0 queries   1 gates   2 k cache   3 v cache   4 slots
//             5 positions   6 out [rows][heads x hd]   7 block   8 row tables   9 row sums
//             10 tree; rows = threadgroups along y
//   softmax(q.k / sqrt(hd)) over the slot's positions 0 .. the row's (a
//   tree pass: those before the segment's start and the row's ancestors'),
//   head h reading key head h / (heads / kvh); out = the weighted values x
//   sigmoid(gate); with rt the row tables of out (K = heads x hd) too.
// attention_gqa_hd<hd>_g<group>   as attention plus 11 u32 splits   12 partials
//             [heads][512][2] {max, sum}   13 partial sums [heads][512][hd];
//             rows along y, splits along z. One split: the output as attention;
//             more: the splits' partials for (row, split) at row x splits + split
//             (row x splits <= 512), each over a contiguous share of the keys.
// attention_merge_hd128, _hd256   the gqa bindings; combines the partials into out.
// kv_move     0 k cache   1 v cache   2 i32 moves [n] {source, destination position}
//             3 u32 {slot, ctx, kvh x hd, n}; threads (kvh x hd, n, 1)
//   Within the slot, every destination position of both caches receives what
//   its source position held before the dispatch, whatever the order of the
//   moves and however they overlap. A position outside 0 .. ctx - 1 fails.
#pragma once
