// brenlow.h: the first kernels of the Brenlow 2 passes (argument tables
// fixed by the model's encoders, engine/models/brenlow2.h; weight formats in
// engine/models/brenlow2_formats.h). Float32 throughout; each output value
// is reduced within its row in a fixed order, so the bits do not depend on
// the part count.
//
//   br_embed    0 bf16 embedding [V][H]   1 float norm [H]   2 u32 tokens [rows]
//               3 float x [rows][H]   4 float blocks slice 0 [rows][H]
//               5 {u32 H, f32 eps}; rows = threadgroups along x
//               e = the widened row tokens[r]; x[r] = slice0[r] =
//               e / sqrt(mean(e^2) + eps) * norm
//   br_copy     0 float source   1 float destination   2 u32 {count}
//               destination[i] = source[i], i < min(count, threads)
//   br_softcap  0 float logits [rows][V]   1 u32 output destinations [outputs]
//               2 {u32 V, f32 cap}; outputs = threads along y
//               every value x of row dest[j] becomes cap * tanh(x / cap)
//   br_dense    0 float weight [outputs][inputs]   1 float input   2 float output
//               3 u32 {outputs, inputs, rows, in_stride, out_stride, accumulate};
//               rows = min(rows, 8 x threadgroups along y)
//               out[r][o] = (accumulate ? out[r][o] : 0) + sum_i w[o][i] x in[r][i]
//   br_depth    0 float blocks [4][R][H] (slice stride RH)   1 float current rows [..][H]
//               2 float queries [queries][H]   3 float output   5, 6, 7 float norms [H]
//               (query q's at 5 + q) with the norms flag   8 u32 gather [rows] with its flag
//               4 {u32 H, blocks, queries, RH, out row stride, out slice stride, f32 eps,
//                  u32 norms flag, u32 gather flag}; rows = threadgroups along x
//               For output row r, its pass row p (gather[r] with a gather view, else
//               r) and query q: sources s_k = blocks slice k row p (k < blocks) and
//               s_blocks = current row p; keys n_k = s_k / sqrt(mean(s_k^2) + eps);
//               a = softmax_k(q . n_k); m = sum_k a_k s_k; output slice q row r =
//               m / sqrt(mean(m^2) + eps) * norm_q with norms, else m.
//
// The visit's kernels (constants of the visit encoder, engine/models/brenlow2.h):
//   br_norm     0 float input [rows][in stride]   1 float norm [H]   2 float output
//               4 float second output (both [rows][out stride])
//               3 {u32 H, in stride, out stride, f32 eps, u32 weighted, to 2, to 4};
//               rows = threadgroups along x
//               y = x / sqrt(mean(x^2) + eps), times norm when weighted; written into
//               buffer 2 and/or 4 as their flags say (an unflagged one is not touched)
//   br_qprep    0 float q [rows][A][D]   1 float r [rows][A][d_rel]   2 float q clip [A]
//   br_profile  3 float r clip [A]   4 float relative projection [d_rel][X]
//               5 float q heads [rows][A][D]   6 float profiles [rows][A][X]
//               7 u32 positions [rows]   8 {u32 A, D, d_rel, X, f32 q threshold,
//               r threshold, u32 log scaling, f32 alpha, n floor}; rows = threadgroups
//               along x, heads = min(A, threadgroups along y)
//               clip(v, t) = v * min(1, t / |v|) (t <= 0: v); with log scaling on and
//               n = position + 1, f = max(n_floor, 1): s = 1 + alpha ln(max(n, f) / f),
//               else s = 1.
//               br_qprep:   q heads[r][h] = clip(q[r][h], q threshold) * q clip[h] * s
//               br_profile: profiles[r][h][x] = sum_j r'[j] proj[j][x],
//                           r' = clip(r[r][h], r threshold) * r clip[h]
//               (the two read nothing the other writes, so they need no barrier)
//   br_kv       0 float k [rows][k stride]   1 float v [rows][v stride]
//               2, 3 float static taps [KV][4]   4, 5 float dynamic taps [rows][tap stride]
//               6 float conv state   7, 8 half k / v cache [slots][len][KV]
//               9 u32 slots   10 u32 positions   11 u32 row-in-segment  (each [rows])
//               12 {u32 k stride, v stride, dynamic, state slot stride, state visit offset,
//                   0, 0, 0, KV, tap stride}   13 {u32 Kh, D, len, ring, f32 k threshold, eps}
//               rows = threadgroups along x; head g < min(2 Kh, threadgroups along y) is
//               key head g (g < Kh) or value head g - Kh.
//               For row p with row-in-segment i, channel c of head h: in(b) = the
//               input b rows back = input row p - b when b <= i, else kept row
//               3 - (b - i) of the slot's state (keys at the visit offset, values
//               3 KV after; row 2 the newest). y = sum_j w_j in(3 - j), w_j the
//               static tap [c][j] or with dynamic taps tap[p][4 h + j]. A key head
//               is then clipped: y *= min(1, t / sqrt(|y|^2 + eps)) (t <= 0: not).
//               y goes to the cache of slots[p] at index position (mod len on a
//               ring); a position past a plain cache, or i > p, is refused.
//   br_attn     0 float q heads [rows][A][D]   1 float profiles [rows][A][X]
//   br_attn_mm  2 float sink [rows][A]   3 float gate [rows][A][D]   4, 5 half k / v cache
//               [slots][len][KV]   6 u32 slots   7 u32 positions   8 float attention
//               [rows][A][D]   9 {u32 A, Kh, X, window, len, ring, f32 scale, u32 A D}
//               br_attn: rows = threadgroups along x; br_attn_mm: 10 u32 tiles [tiles][4]
//               {first row, rows, slot, position}, tiles = threadgroups along x (each
//               tile row's slot and position are still read from 6 and 7). Key heads
//               = min(Kh, threadgroups along y); query head h reads key head h / (A / Kh).
//               For row p at position t of slot s, the cached positions u run from
//               window > 0 ? max(0, t - window + 1) : 0 to t (index u mod len on a ring,
//               which must hold them all, else u < len):
//               l_u = scale q . k_u + profile[p][h][min(t - u, X - 1)]  (X = 0: no term);
//               m = max(sink, max_u l_u); w_u = exp(l_u - m) / (exp(sink - m) + sum exp);
//               attention[p][h] = sigmoid(gate[p][h]) * sum_u w_u v_u  (the sink adds
//               weight, no value). Both kernels give the same bits for a row.
//   br_conv_res 0 float input [rows][in stride]   1 float taps [C][4]   2 float conv state
//               3 float base [rows][C]   4 float output [rows][C]   5 float block slice
//               [rows][C]   6 u32 slots   7 u32 row-in-segment
//               8 {u32 C, in stride, 0, state slot stride, kept offset, accumulate,
//                  slice is the output, fresh, C, 0}; rows = threads along y
//               y = the causal four-tap convolution of the input (kept rows as br_kv's,
//               at the kept offset, C wide); output = base + y; the block slice
//               becomes y when fresh, slice + y when accumulating (unless it is the
//               output buffer itself), and is not touched otherwise.
//   br_conv_state 0 float k [rows][KV stride]   1 float v   2 float attention out
//               [rows][H stride]   3 float routed   4 float conv state   5 segments
//               [segments][4] {slot, first row, rows, start}   6 {u32 KV, H, state slot
//               stride, visit offset, KV stride, H stride}; segments = threads along y
//               Each segment's slot keeps, per input, its last three rows (kept row
//               2 the newest): kept row m = the input 2 - m rows before the segment's
//               last, or the old kept row n + m when the segment's n rows are
//               fewer. Keys at the visit offset, values 3 KV, attention 6 KV,
//               expert 6 KV + 3 H after it.
//
// NVFP4 rows (the expert inputs and activations): a row of n values (n a multiple
// of 16) takes n bytes of its buffer: n / 2 bytes of e2m1 codes (column 2i in the
// low nibble of byte i, sign in bit 3, magnitudes 0 0.5 1 1.5 2 3 4 6), then n / 16
// e4m3 block scales (bias 7, no infinities, largest 448), one per 16 columns; the
// row's float scale s sits in the scale buffer. Value = e2m1 x e4m3 x s, with
// s = max|x| / (6 x 448), block scale = e4m3(max over the block |x| / (6 s)) and
// code = e2m1(x / (block scale x s)), both rounded to nearest (ties to even),
// codes clamped to 6; an all-zero row has s = 0 and zero bytes.
//   br_xquant   0 float input [rows][H]   1 u8 NVFP4 rows   2 float scales [rows]
//               3 MoE block {u32 rows, E, K, f32 route scale, u32 H, I, f32 gate cap,
//               up cap}; rows = threadgroups along x. Each input row quantised.
//   br_act_quant 0 float gate up [pairs][2 I] (gate, then up)   1 u8 NVFP4 rows
//               2 float scales [pairs]   3 MoE block; pairs = threadgroups along x.
//               cap(x, c) = c tanh(x / c) (c <= 0: x); a = silu(cap(g, gate cap)) x
//               cap(u, up cap), silu(z) = z / (1 + exp(-z)); each pair's I values
//               quantised.
//
// Routing and the experts (brenlow_experts.cpp). A (row, choice) pair's rows
// of "gate up", the activations and "expert out" are row x K + choice.
//   br_route    0 float router logits [rows][E]   1 float bias [E]   2 u32 idx [rows][K]
//               3 float w [rows][K]   4 u32 pairs [rows K][2] {row, choice}
//               5 u32 offsets [E + 1]   6 MoE block   7 u32 active [1 + min(E, rows K)]
//               8 u32 tiles [1 + ceil(rows K / 32) + min(E, rows K)][4]
//               One threadgroup; the work is not split across parts. Per row:
//               s_e = sigmoid(logit_e); choice j = 0 .. K - 1 is the j-th largest
//               s_e + bias_e (equal keys by lower expert id, NaN never chosen before
//               a number); w_j = route scale x s_j / (sum of the row's chosen s, in
//               choice order), 0 when that sum is 0. Pairs grouped by expert in
//               ascending id, within an expert by row then choice; offsets[e] is
//               where expert e's pairs start (offsets[E] = rows K); active = the
//               count of experts with pairs, then their ids ascending; tiles =
//               {count, 0, 0, 0}, then per active expert in order its pairs cut
//               into records {expert, first pair, pairs (up to 32), 0}.
//   br_moe_gu, br_moe_down (and their _mm forms)
//               0 u8 e2m1 codes [E][N][K / 2]   1 u8 e4m3 block scales [E][N][K / 16]
//               2 float amax [E]   3 float outer scale denominator [E]   4 u8 NVFP4
//               input rows [..][K]   5 float input scales [..]   6 float output [rows K][N]
//               7 pairs   8 offsets   9 MoE block   10 active; _mm: 11 tiles
//               gate/up: N = 2 I, K = H, a pair reads input row `row`; down: N = H,
//               K = I, a pair reads input row row x K + choice. The vector forms
//               compute the pairs of the first min(count, threadgroups along y)
//               active experts, the _mm forms those of the first min(count,
//               threadgroups along y) tiles; both every column of N, or with
//               the optional 12 u32 {slice, slices} (slice < slices) the
//               slice-th of `slices` disjoint shares of those columns.
//               For pair i of expert e and output column n, with the weight row
//               (e, n) and the input row (brenlow2_formats.h, NVFP4 rows): out =
//               fp4dot(w, x) x (amax[e] / outer[e]) x s_row, fp4dot (routines.h)
//               the sum over j of e2m1(w_j) e4m3(w block) e2m1(x_j) e4m3(x block),
//               exact per 8 (or 16) columns, in the path's fixed order. The vector and
//               tiled forms give the same bits.
//   br_moe_comb 0 float routed [rows][H]   1 float expert out [rows K][H]   2 float w
//               [rows][K]   3 MoE block; rows = min(rows, threads along y)
//               routed[r][n] = sum over j < K, in order, of w[r][j] x out[r K + j][n].
//
// Message states and controllers (brenlow_controllers.cpp). Per row: two
// message states [rows][2][H], four messages [rows][4][H], four controller
// inputs [rows][4][2H], four controller states [rows][4][G], four controller
// outputs [rows][4][H]; controller c = 0 attn, 1 k, 2 v, 3 mlp, always at its
// own index. rms(v) = v / sqrt(mean(v^2) + eps).
//   br_msg_states 0 float first input [rows][in stride]   1 float second input
//               2 float message states   3 {u32 H, in stride, out stride, f32 eps, 0, 0, 0}
//               rows = threadgroups along x, states = min(2, threadgroups along y)
//               state j of row r (at (2 r + j) x out stride) = rms(input j row r).
//   Controller block {u32 H, first, in row stride, in slice stride, f32 eps,
//               u32 out row stride, out slice stride, G}: `count` controllers
//               c = first + z (first + count <= 4); controller z's input row r at
//               z x in slice stride + r x in row stride, its output likewise.
//   br_ctrl_in  0 float input   1 float message states   2 float queries [4][H]
//               3 float messages   4 float controller inputs   5 block
//               rows = threadgroups along x, count = along y
//               a = softmax_j(query_c . state_j), message_c = sum_j a_j state_j;
//               controller input c = [rms(input z), message_c].
//   br_ctrl_down 0 .. 3 float down [G][2H] per controller   4 controller inputs
//               5 float controller states   6 block; rows = threadgroups along y,
//               count = along z. state_c = down_c x controller input c.
//   br_ctrl_out 0 .. 3 float forget [H][G]   4 .. 7 float gain [H][G]   8 .. 11 float
//   br_ctrl_norm norms [H] (controller c's at 8 + c)   12 input   13 messages   14 states
//               15 float controller outputs   16 block   17 output (br_ctrl_norm)
//               br_ctrl_out: rows = threadgroups along y, count = along z;
//               out_c[i] = sigmoid(forget_c[i] . state_c) x input z[i]
//                          + (gain_c[i] . state_c) x message_c[i].
//               br_ctrl_norm: rows = threadgroups along x, count = along y;
//               output z row r = rms(out_c) x norm_c.
//
// A token past the table, or rows past a buffer, fail with the binding message.
#pragma once

#include <cstdint>

namespace kelvo::kernels {

// The NVFP4 scalars of the expert kernels.
float e2m1_value(std::uint8_t code);      // the low four bits
std::uint8_t e2m1_code(float x);          // nearest, ties to even, |x| past 6 to 6
float e4m3_value(std::uint8_t code);
std::uint8_t e4m3_code(float x);          // x >= 0: nearest, ties to even, past 448 to 448

// Quantises n values (n a multiple of 16) into an NVFP4 row of n bytes; returns s.
float quantize_nvfp4(const float* x, std::uint64_t n, std::uint8_t* row);

}  // namespace kelvo::kernels
