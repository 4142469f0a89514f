// drafter.h: the block drafter's kernels (argument tables fixed by the
// drafting passes, engine/models/qwen35_draft.cpp).
//
// feat_copy    0 const float* rows [rows][width]   1 float* features
//              2 u32 {width, block k, feature width F}; threads (width, rows, 1)
//   features[r x F + k x width + j] = rows[r x width + j]: row r's copy
//   into block k of feature row r (the caller offsets binding 1 to its
//   first feature row).
//
// Parameter block of dkv_write, dq_prep, dattn_hd128 (56 bytes, 14 words):
//   0 heads  1 kv heads  2 head width (128)  3 f32 rotary base  4 f32 eps
//   5 f32 attention scale  6 context (positions per slot)  7 slot
//   8 first position  9 block start  10 rows  11 sliding (0/1)  12 window
//   13 rows use the row table (0/1)
// Row r: with word 13 clear, slot word 7, position word 8 + r, end word 9 +
// word 10; with it set, record r {u32 slot, i32 position, i32 end, 0} of the
// row table (16 bytes a record). A slot, position or end outside the caches
// fails the command buffer.
//
// Caches ("draft k", "draft v"): half precision [slots][context][kv heads][128].
// Rotary: over the whole head, dimension i paired with i + 64, frequency
// base^(-2i / 128), at the row's position (angles in float64).
//
// dkv_write    0 keys [rows][kvh x 128]   1 values (same)   2 bf16 k_norm [128]
//              3 draft k   4 draft v   5 block   6 row table; threadgroups (kvh, rows, 1)
//   The key RMS-normed (weight as stored, eps word 4) and rotated, and the
//   value, stored at the row's slot and position.
// dq_prep      0 queries [rows][heads x 128]   1 bf16 q_norm   2 out (same shape)
//              3 block   4 row table; threadgroups (heads, rows, 1)
//   Each query head RMS-normed with q_norm and rotated as the keys.
// dattn_hd128  0 prepared queries   1 draft k   2 draft v   3 out [rows][heads x 128]
//              4 block   5 row table; threadgroups (heads, rows, 1) of (128, 1, 1)
//   softmax(q.k x word 5) over the row's slot at positions lo .. end - 1,
//   weighted values; lo = 0, or in a sliding layer max(0, end - window): the
//   window is anchored on the block's end, so every row of a block sees the
//   same positions (the whole block and the context just before it). Query
//   head h reads key head h / (heads / kv heads). A row that sees no
//   position (window 0) gets zeros.
#pragma once
