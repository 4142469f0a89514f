// deltanet.h: the Gated DeltaNet kernels of a linear-attention layer
// (argument tables fixed by Qwen35::encode_layer_L, engine/models/qwen35.h).
//
// Parameter block (52 bytes): u32 {kh, vh, kd, vd, conv_dim, conv_dim}, f32 eps,
// u32 {rt, snapshot, tree, replay, replay from snapshot, sigmoid gate}.
// Segments: 16-byte records {slot, first row, rows, start}. "tree": 16 bytes
// per row {parent row or -1, mask, start, cache position}.
//
// conv_silu   0 qkv rows [rows][C]   1 out [rows][C]   2 conv state [slots][3][C] (oldest
//             first)   3 bf16 weight [C][4]   4 segments   5 block   6 conv snapshot [3][C]
//             7 tree   8 rollback rows; segments = threads along y
//   out = SiLU(w0 h0 + w1 h1 + w2 h2 + w3 x), h the three inputs before the row;
//   the state then holds a segment's last three inputs. With the snapshot
//   flag the state before the pass goes to the snapshot first. In a tree
//   pass a row's inputs before it are its ancestors' (then the state's) and
//   the state is left as it was.
// gated_delta_dk128  0 convolved qkv [rows][C] (q, k of kh x kd, v of vh x vd)   1 a [rows][vh]
//             2 b [rows][vh]   3 f32 A_log [vh]   4 bf16 dt_bias [vh]   5 delta state
//             [slots][vh][vd][kd]   6 out [rows][vh x vd]   7 segments   8 block
//             9 delta snapshot [vh][vd][kd]   10 tree   11 rollback rows;
//             segments x vh = threadgroups along z
//   Per row and value head h (key head h kh / vh): q, k L2-normalised
//   (x / sqrt(sum x^2 + 1e-6)), q x 1/sqrt(kd); beta = sigmoid(b), decay =
//   exp(-exp(A_log) softplus(a + dt_bias)); S = decay S; S += k (beta (v - S^T k))^T;
//   out = S^T q. The state after the segment's rows is kept (a tree pass:
//   each row runs the chain of its ancestors from the state, which stays).
//   Replay (rollback's, no snapshot or tree flag): the segments are
//   "rollback segments", and row i's inputs (of both kernels: qkv, convolved
//   qkv, a, b from the tapes) are tape row rollback_rows[i]; with the
//   from-snapshot flag a segment's slot starts from the snapshot, else from
//   its state; the state then holds the replayed rows. A replay writes no
//   output rows (conv_silu's binding 1, gated_delta_dk128's 6 are not
//   touched): the replays of all layers run in one region.
// gated_norm  0 o [rows][vh x vd]   1 z [rows][vh x vd]   2 bf16 weight [vd]   3 out   4 block
//             5 row tables   6 row sums; rows = threadgroups along y
//   out = o / sqrt(mean(o^2) + eps) x w x SiLU(z) (sigmoid(z) with the flag), per
//   head; with rt the row tables of out (K = vh x vd) too.
// gdn_prepare 0 convolved qkv   1 a   2 b   3 A_log   4 dt_bias   5 segments
//             6 u32 {kh, vh, conv_dim, chunks, f}   7 scratch; kd = vd = 128;
//             chunks = threadgroups along y, segments along z
//   Per segment and 16-row chunk what the chunk kernel needs of the chunk
//   alone (DeltaChunk, routines.h): kh blocks of 4096 floats from 0, each
//   the chunk's rows of that key head (its k rows then its q rows,
//   normalised), and vh blocks of 1296 floats from float f, each beginning
//   with the chunk's gates of that value head (kDeltaGates floats); zero past
//   the segment's rows. It asks for up to four parts a thread.
// gdn_chunk_s4 0 convolved qkv   1 delta state   2 out   3 segments   4 the chunk block
//             5 scratch; segments = threadgroups along y
//   The same recurrence a chunk at a time in its matrix form (DeltaChunk,
//   routines.h): the states and outputs of gated_delta_dk128 within float
//   rounding (about 1e-6 of their scale), not its bits. The parts share the
//   (segment, value head, 16 columns) blocks; a column's bits depend on
//   neither the part count nor the split. It asks for up to four parts a
//   thread.
#pragma once
