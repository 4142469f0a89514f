// vision.h: the kernels of the picture encoder (engine/models/vision.h), their
// bindings and what they compute. Every float is float32; "bf16" marks
// bfloat16 weights.
//
// vgemmh_bf16 (B bf16), vgemmh_f32 (B float)
//   0 A float   1 B [out][in]   2 bias [N], of B's type (any buffer when has_bias is 0)   3 C float
//   4 VGemmArgs, 13 words: M, N, K, lda, ldb, ldc, batch strides of A, B and C
//     (elements), activation, accumulate, has_bias, alpha (float bits)
//   grid: threadgroups ((N + 63) / 64, (M + 63) / 64, batch); batch = groups along z
//   For b < batch, m < M, n < N, with a = A + b sA, w = B + b sB, c = C + b sC:
//     v = alpha x sum_k a[m lda + k] w[n ldb + k] (+ bias[n])
//     v = act(v);  c[m ldc + n] = accumulate ? c[m ldc + n] + v : v
//   Activation codes:
//     0  none
//     1  GELU, tanh form: 0.5 v (1 + tanh(sqrt(2 / pi) (v + 0.044715 v^3)))  (the blocks' MLP)
//     2  GELU, exact:     0.5 v (1 + erf(v / sqrt 2))                        (the merger)
//     anything else fails the dispatch.
//
// v_posadd: 0 rows float [N][hidden]   1 position embedding bf16 [S][hidden]
//   2 indices int32 [N][4]   3 weights float [N][4]   4 hidden (u32)
//   grid: threads (hidden, N, 1)
//   rows[n][c] += ((w0 p[i0][c] + w1 p[i1][c]) + w2 p[i2][c]) + w3 p[i3][c];
//   an index outside the embedding's rows fails the dispatch.
//
// v_layernorm: 0 input float [rows][hidden]   1 weight bf16   2 bias bf16   3 output
//   4 {int32 hidden, u32 rows}   5 float epsilon;  grid: rows threadgroups
//   out = (x - mean) / sqrt(var + eps) x weight + bias, mean and the biased
//   variance over the row (summed in double). Input and output may be one buffer.
//
// v_qkv_split: 0 qkv float [N][3 hidden] (q, k, v, each head after head)
//   1 patch positions u32 [N][2] (row, column in the patch grid)
//   2 Q float [heads][N][hd]   3 K float [heads][N][hd]   4 V float [heads][hd][N]
//   5 {u32 N, u32 heads, u32 hd, float reserved (written 0, not read)}   6 float q_scale
//   grid: threads (hd, N, heads)
//   The two-dimensional rotary embedding of the patch positions is applied to
//   q and k: with h = hd / 2, q4 = hd / 4 and inv(j) = 10000^(-j / q4), angle
//   t_i = row x inv(i) for i < q4, column x inv(i - q4) for q4 <= i < h; then
//     out[i] = x[i] cos t_i - x[i + h] sin t_i,  out[i + h] = x[i + h] cos t_i + x[i] sin t_i
//   (i < h). Q is further multiplied by q_scale (1 / sqrt(hd)), so scores
//   are Q K^T with alpha 1. V is stored transposed (V[head][d][n]) so that the
//   weighted values are P V^T in the vgemmh form. hd must be a multiple of 4.
//
// v_softmax: 0 scores float, rows of N   1 N (u32);  grid: one threadgroup per row
//   each row becomes exp(s - max) / sum exp(s - max) (the sum in double).
//
// Parts split rows only (output rows of a product, patches, score rows);
// every value is computed the same way whatever the part count.
#pragma once
