// hc.h: the hyper-connection kernels of Qwen4 checkpoints and fill_zero
// (argument tables fixed by Qwen35::encode_hc and its helpers,
// engine/models/qwen35.h).
//
// Every row carries hc residual streams of H floats ([rows][hc][H]). A mixer
// turns them into one sublayer input, and the sublayer's output x is folded
// back into every stream with per-stream weights. With n[s] the normed
// stream s, d the mixer's down product of n (e = r values, or r + hc when
// the mixer is gated), r the mixer's rank:
//
//   act    a[j] = SiLU(d[j]) = d[j] / (1 + exp(-d[j])),     j < r
//   up     u = up x a                                         (hc x H values)
//   mix    out[h] = sum over s in order of (1/hc + u[s][h]) x n[s][h]
//   weights  w[s] = 2 sigmoid(d[r + s]) gated, 1/hc otherwise
//   inject  stream[s][h] += w[s] x x[h]
//
// The fast kernel hc_up_mix computes act, up, mix and weights in one
// dispatch. Its up product reads a in the 8-bit row form of the plain
// products (routines.h), where the three-dispatch path's generic product
// (q4_matmul) takes a in float: the two mixed inputs agree within that form's
// error (a few 1e-3 of the input's size); act, weights, the inject and the
// cleared x are the same bits.
// All sums are float32 in a fixed order; parts split rows or channels, never
// a reduction.
//
//   hc_norm    0 float streams [R][hc][H]   1 bf16 weight [hc][H]   2 float out [rows][hc][H]
//              3 u32 {H, hc, eps (f32), row-list flag, inject flag, table flag}
//              4 u32 row list [rows]   5 float inject source [rows][H]
//              6 float inject weights [rows][hc]   7 row tables   8 row sums
//              rows = threadgroups along y. With the inject flag, stream s of
//              row i first becomes stream + weight[i][s] x source[i] (written
//              back); then out[i][s] = stream s of row list[i] (of row i
//              without a list) / sqrt(mean(stream^2) + eps) x weight[s]. R is
//              the largest listed row + 1, or rows. A row list with the inject
//              flag is refused (two listed copies of a row would race).
//              With the table flag the output's row tables (K = hc x H) are
//              written as x8_table would write them (quant_product.h); H a
//              multiple of 128.
//   hc_up_mix  0-2 up codes, scales, biases (4-bit, [hc x H][256])   3 float mix down [rows][e]
//              4 float stream norm [rows][4][H]   5 float out [rows][H]   6 float weights [rows][4]
//              7 u32 {H, rows, e, 1/hc (f32), clear-x flag, table flag}   8 float x [rows][H]
//              9 row tables   10 row sums
//              hc 4 and r 256 only; e is 256 (not gated) or 260 (gated). With
//              the clear-x flag x is zeroed (binding 8 is not touched without it).
//              With the table flag the output's row tables (K = H) are written
//              as x8_table would write them; H a multiple of 128.
//   hc_act     0 float mix down [rows][e]   1 float mix act [rows][r]   2 float weights [rows][hc]
//              3 u32 {r, e, 1/hc (f32)}; rows = threads along y / group height;
//              hc = e - r when e > r, else round(1 / (1/hc)).
//   hc_mix     0 float mix up [rows][hc][H]   1 float stream norm [rows][hc][H]   2 float out [rows][H]
//              3 u32 {H, hc}; rows = threads along y.
//   hc_inject  0 float streams [rows][hc][H]   1 float x [rows][H]   2 float weights [rows][hc]
//              3 u32 {H, hc}; rows = threads along y.
//   fill_zero  0 u32 values   1 u32 count; the first min(count, threads along x)
//              32-bit values become 0.
//
// The multi-token-prediction head's stream steps (Qwen35::encode_mtp4):
//   rms_wide   0 float rows [rows][W]   1 bf16 weight [W]   2 float out [rows][W]
//              3 u32 W   4 f32 eps; rows = threadgroups along x.
//              out[i] = row i / sqrt(mean(row i^2) + eps) x weight, the mean
//              over all W values (every stream of the row together), the
//              weight as stored (no offset).
//   hc_add_all 0 float streams [rows][hc][H]   1 float x [rows][H]
//              2 u32 {H, hc}; rows = threads along y.
//              streams[i][s][h] += x[i][h] for every stream s.
#pragma once
