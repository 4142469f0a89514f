// ple.h: the n-gram embedding kernels of Qwen4 checkpoints (argument tables
// fixed by Qwen35::encode_ple and the rollback encoder, engine/models/qwen35.h).
//
// The layer with n-gram embeddings adds to its row's hc streams a causal
// convolution of a gated n-gram signal. With k[s] the normed key of stream s
// (from the n-gram rows), q[s] the normed stream, v the n-gram value (H
// floats), C = hc x H channels:
//
//   gate   g[s] = sigmoid(k[s] . q[s] / sqrt(H)); gated[s][h] = g[s] x v[h]
//   conv   over the normed gated signal x of channel c, a causal convolution
//          of width pk whose taps lie ng rows apart (the span of an n-gram):
//            y[t][c] = sum over j = 0 .. pk - 1, in order, of
//                      w[c][j] x x[t - (pk - 1 - j) x ng][c]
//          rows before the pass come from the slot's state, which holds the
//          slot's last F = ng x (pk - 1) inputs of every channel, oldest first;
//          streams[t][c] += y[t][c].
//
//   ple_gate     0 float keys [rows][hc][H]   1 float stream norm [rows][hc][H]
//                2 float value [rows][H]   3 float gated [rows][hc][H]   4 u32 {H, hc}
//                rows = threadgroups along y
//   ple_conv     0 float signal [rows][C]   1 float y [rows][C] (the convolution, written)
//                2 float streams [rows][C]   3 float state [slots][F][C]   4 bf16 w [C][pk]
//                5 segments [n] of {u32 slot, first, rows, i32 start}
//                6 {u32 C, u32 pk, u32 ng, i32 snapshot slot (-1: none)}   7 float snapshot [F][C]
//                n = threads along y. Each segment's rows run through its
//                slot's state, which then holds their last F inputs; the
//                snapshot slot's state as it was before is copied to binding 7.
//   ple_rebuild  0 float state [slots][F][C]   1 float snapshot [F][C]   2 float tape [32][C]
//                3 i32 tape rows   4 segments [n] of {u32 slot, first, count, i32 position}
//                5 u32 {C, pk, ng, from snapshot}; n = threads along y. A segment's
//                state becomes its start (the snapshot with the flag, which only
//                the first segment may use; else the slot's own state) followed by
//                tape rows rows[first .. first + count - 1] in order.
// Every channel is independent, so parts split channels; a slot, row or
// tape row past its buffer fails with the binding message.
#pragma once
