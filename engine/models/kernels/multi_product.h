// multi_product.h: the fused products of one input with up to four 4-bit
// matrices, the paired SwiGLU product and the separate "swiglu" kernel
// (argument tables fixed by Qwen35::encode_multi, engine/models/qwen35.h).
//
// Result: output i (dense rows of N_i floats) = input x matrix i, each value
// computed by the same routine (qdot over the 8-bit row form) as the
// separate product of quant_product.h, so a fused product gives the same
// bits as its separate products. With pair (two matrices of one N), output
// 0 = SiLU(g) x u instead, g and u the two products, with SiLU(g) x u the
// very operations of "swiglu"; nothing else is written.
//
// Plain multi kernels: qmv4s4_multi (column groups of 8, 4 with pair),
// qmv_mmah4_multi (groups of 32)
//   3i, 3i + 1, 3i + 2 matrix i's codes, scales, biases (i < 4)   12 float input
//   13 + i output i   17 nineteen u32: {K, rows, in_stride, n, pair, 0, N_0..N_3,
//   first group of each matrix then the total at 10 + n, N_0..N_3}
//   The input rows are reduced to the row form inside. qmv4s4_multi asks
//   for two parts a thread (one a column group at most).
// Rows8 multi kernels: qmv8t_multi_s<s>t1[b<b>], qmv8t_pair_s<s>t1[b<b>]
//   3i .. 3i + 2 matrix i   12 row tables   13 row sums (one part)   14 + i output i
//   18 nineteen u32: {K, rows, n, 0, pair mode, N_0..N_3, first groups then the total
//   at 9 + n, N_0..N_3, g0}   19 row tables 2   20 row sums 2
//   Rows g0 x 8 .. min(rows, (g0 + b x threadgroups along y) x 8) - 1; groups of 8
//   columns. Pair mode 1 or 2 also writes the row tables of output 0 (N_0 a
//   multiple of 64) into row tables 2 / row sums 2 in the layout the rows8
//   product reads: mode 2 one sum per row and 64 columns, mode 1 eight parts
//   (the sum, then seven zeros, so that their in-order sum is the sum itself
//   and the down projection gives the bits of one over x8_table's tables).
//   From 4 rows on they ask for four parts a thread, as the rows8 products.
// swiglu: 0 float A   1 float E   2 u32 count; A[i] = SiLU(A[i]) x E[i], i < count.
#pragma once
