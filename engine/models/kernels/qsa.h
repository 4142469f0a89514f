// qsa.h: the indexer kernels of sparse attention and the attention over the
// key blocks they select (argument tables fixed by Qwen35::encode_qsa and
// Qwen35::encode_layer_L, engine/models/qwen35.h).
//
// Parameter block of qsa_prep, qsa_blocks and qsa_select (40 bytes): u32
// {ih, id, rot}, f32 {theta, eps}, u32 {T, ir}, i32 nsel = budget / ir, u32
// {nblk = T / ir, first row of the chunk}. A block is ir consecutive
// positions: block b holds positions b ir .. b ir + ir - 1 of its slot.
//
// Layouts: indexer rows [rows][ih + 1][id] (ih query heads, then the key);
// queries [rows][ih][id]; indexer keys half [slots][T][id]; block keys half
// [slots][nblk][id]; scores [64][nblk]; key selection u32 [rows][nsel + 2],
// one entry per row: {n, t, b_0 < b_1 < ... < b_(n-1), zeros}.
//
// rope(x, p): rotate-half rotary embedding of the first rot values at
// position p, pair i (values i, i + rot / 2) turned by p theta^(-2i / rot).
// rms(x, w) = x / sqrt(mean(x^2) + eps) x w, w the bf16 norm weight.
//
// qsa_prep    0 indexer rows   1 bf16 q_norm [id]   2 queries out   3 indexer keys
//             4 u32 slots   5 i32 positions   6 block; rows = threadgroups along y
//   query head h of a row = rope(rms(rows[h], q_norm), p); the key head
//   rows[ih] is stored as it is (half) at the row's slot and position p.
// qsa_blocks  0 indexer keys   1 block keys   2 bf16 k_norm [id]   3 slots
//             4 positions   5 block; rows = threadgroups along x
//   A row at position p completes block b = (p + 1) / ir - 1 when
//   (p + 1) % ir = 0; then
//     key_b = rope(rms(mean of the block's ir keys, k_norm), b ir)
//   Rows that complete no block write nothing.
// qsa_select  0 queries   1 block keys   2 scores   3 key selection   4 slots
//             5 positions   6 block; the chunk's rows = threadgroups along x,
//             rows first .. first + n - 1 of the pass, scores at row - first
//   The blocks a row at position p may use are the complete ones,
//   b < nb = (p + 1) / ir: each was completed by a row at or before p, never
//   by a later row of the pass. Score
//     s_b = sum over query heads h of max(0, q_h . key_b)
//   The entry: n = min(nb, nsel) blocks, the nsel best scores when nb > nsel
//   (equal scores: the lower block; NaN ranks lowest), in increasing order;
//   t = nb ir, the first position after the complete blocks.
// qsa_attention_hd128, _hd256   0 queries [rows][heads x hd]   1 gates   2 k cache
//             3 v cache (half [slots][ctx][kvh x hd])   4 slots   5 positions
//             6 out [rows][heads x hd]   7 {heads, kvh, ctx (u32), 1/sqrt(hd) (f32)}
//             8 key selection   9 {ratio, nsel} (u32, i32); rows = threadgroups along y
//   The positions a row attends: those of its selected blocks, then t .. p
//   (the partial block, the row itself included). Over them, as attention_hd*
//   (attention.h): softmax(q.k / sqrt(hd)), head h reading key head
//   h / (heads / kvh), out = weighted values x sigmoid(gate). With every
//   complete block selected this is dense causal attention, bit for bit.
//   An entry that does not describe such a set (n above nsel, blocks out of
//   order or not before t, t past p + 1 or not a multiple of the ratio)
//   fails the command buffer.
#pragma once
