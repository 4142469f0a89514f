// quant_product.h: the matrix-product kernels, the row-table build and the
// RMS norm (argument tables fixed by their callers, engine/models/qwen35.h).
//
// Result of every product: for rows r < rows and outputs n < N,
//   out[dest(r) x out_stride + n] = (accumulate ? its old value : 0) + sum_k x[r][k] x w[n][k]
// with w the group-64 dequantisation (scale x code + bias, codes low bits
// first) or the bfloat16 weight, dest(r) = map[r] with a map, else r.
//
// Plain products: qmv4s4, qmv4_r1..r8, qmv8_r1..r8, qmv_mmah4_s8, qmv_mmah4,
// qmm4, qmm8 (the name's code width is the matrix's)
//   0 packed codes [N][K x bits / 8]   1 bf16 scales [N][K / 64]   2 bf16 biases
//   3 float input, row r at r x in_stride   4 float output
//   5 u32 {K, N, rows, in_stride, out_stride, accumulate, map present}   6 u32 map [rows]
// The input is reduced to the 8-bit row form inside (routines.h); each value
// is within sum_g max_g|x| / 254 x sum_g |w| (+ float32 summation) of the
// exact product.
//
// Rows8 products: qmv8t_s16t1, qmv8t_s16t1b1, qmv8t_s8t1, qmv8t_s8t1b1..b4
// (4-bit), reading the row tables instead of the input
//   0-2 as above (a column's codes and groups are W stride wide when it is not 0)
//   3 row tables   4 row sums   5 float output
//   6 u32 {K, N, rows, out_stride, accumulate, map present, second tables, g0, W stride}   7 map
// Rows g0 x 8 .. min(rows, (g0 + b x groups along y) x 8) - 1, b the name's
// groups per threadgroup (1 without a "b"). With the second-tables flag the
// sums hold 8 parts per row and 64 columns, added in order.
//
// Row tables (x8_table writes them, rmsnorm with its table flag too; only
// these kernels read them), per group of 8 rows of K columns:
//   tables   16 x K bytes: the 8 rows' q8 (K bytes each, K + 64 apart from K = 128:
//            row_tables.h), then their dv (K / 8 floats each)
//   sums     8 x K / 64 floats: each row's e (K / 64 floats), or 8 parts of each
// x8_table: 0 float input   1 row tables   2 row sums   3 u32 {K, rows, in_stride}
//
// rmsnorm: 0 float input   1 bf16 weight [width]   2 float output [rows][width]
//   3 {u32 width, f32 eps, u32 map present, f32 weight offset, u32 table flag, u32 table part}
//   4 u32 map (output row r normalises input row map[r])   5 row tables   6 row sums
//   rows = threadgroups along x. With the table flag the output's tables are
//   written as x8_table would (width a multiple of 64). The table-part value
//   is not needed by these tables.
//
// Generic products:
//   q4_matmul (4- and 8-bit)  0 codes  1 scales  2 biases  3 input  4 output
//                             5 u32 {K, N, rows, in_stride, out_stride, accumulate, bits}
//   bf16_splitk, bf16_rows    0 bf16 weight [N][K]  3 input  4 output  5 the block of q4_matmul
//   vgemm_bf16                0 input  1 bf16 weight  3 output
//                             4 {rows, N, K, in_stride, weight stride, out_stride, 0, 0, 0, 0,
//                                accumulate, f32 0.0, f32 1.0}
// These multiply float32 by the dequantised or widened weights: float32
// summation only.
//
// Parts: a dispatch of fewer than 32 rows splits its outputs (4 columns at a
// time) and every part reduces all its rows; from 32 rows on it splits the
// rows (4 at a time). Either way each value is computed by the same
// operations, so the bits depend neither on the part count nor on the rows
// that share the dispatch.
// The rows8 kernels over their columns ask for four parts a thread from 4
// rows on (kelvo_kparts_<name>, kernel_abi.h).
#pragma once
