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
// A token past the table, or rows past a buffer, fail with the binding message.
#pragma once
