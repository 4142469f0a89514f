// split_kernels.h: the feed-forward split's kernels in the kernel library
// (kelvo.metallib), their argument tables and what they compute. The split's
// encoders (engine/ane/encoders.cpp) bind them; split_kernels.cpp is their
// code on the compute device.
//
// Two rotations, both orthonormal, both "a Sylvester Hadamard transform of a
// block, then sign k times 1 / sqrt(block) on element k of the block", with
// the split's signs ("ane signs", 512 floats):
//   hidden  blocks of 128 hidden columns, signs 0 .. 127: Q. The rows are
//           packed as Q x and the gate and up rows staged as W Q^T, so their
//           products are unchanged. 128 divides every supported hidden size
//           and every chunk.
//   mid     blocks of 512 Neural Engine channels, signs 0 .. 511: R, the
//           program's "rot" (its row o is s(o) x (-1)^popcount(o & k) /
//           sqrt 512). The down rows are staged as W R^T: the program feeds
//           them R h.
// Both are the same computation: H_n v is the fast Walsh-Hadamard
// transform, and (S H / sqrt n) v multiplies its element k by s(k) / sqrt n.
//
// 8-bit form (the program's): a value stands for q / 128 x s, q in -127 ..
// 127, s a half-precision scale per row (weights) or per pass row (inputs).
// A row of peak magnitude m gets s = half(m x 128 / 127) and q = round(v x
// 128 / s) clamped to +-127 (ties to even); a row of zeros gets s = 0 and q
// = 0. A row with a NaN gets a NaN scale, so what is made of it is not
// finite and the join reports it.
//
// Weight kernels (4-bit source, engine/models/kernels/dequant.h; the
// 28-byte SliceParams below at the last index). The slice is rows first_row
// .. first_row + R - 1 and columns first_col .. first_col + cols - 1 of the
// source matrix, R = 8 x threadgroups along x:
//   ane_w_scale_in, ane_w_scale_mid   0 codes  1 bf16 scales  2 bf16 biases
//       3 f32 peaks [R]  4 f32 signs [512]  5 SliceParams
//     peak[a] = the largest magnitude of slice row a in the rotated basis
//     (hidden rotation for _in, mid for _mid) over all cols.
//   ane_w_stage_in, ane_w_stage_mid   0-2 as above  3 f32 peaks [R] (as the
//       scale kernel wrote them)  4 int8 destination (row a at a x
//       dest_row_bytes)  5 half scales (row a at a x scale_stride)
//       6 f32 signs  7 SliceParams
//     threadgroups along y: cols / 128 (_in) or cols / 512 (_mid) blocks.
//     Row a of the destination holds the rotated slice row in the 8-bit form
//     with the scale made from peak[a], so every chunk or piece of a row
//     shares one scale. Slices start on a rotation block of the row (the
//     Neural Engine channels start at a multiple of 512).
// Row kernels:
//   ane_rows_rotate   0 f32 rows [rows][H]  1 f32 signs  2 half work rows
//                     [n][H]  3 half row scales [n]  4 u32 {rows, H}
//     n = threadgroups along x. Row r < rows: Q x in the 8-bit form, its
//     codes (as halves, exact) in work row r and its scale t at r. Rows from
//     rows to n: codes 0 and scale 0.
//   ane_rows_pack     0 half work rows [n][H]  1 int8 input surface
//                     2 u32 {H, first column, surface bytes per row}
//     n = 32 x threadgroups along x, C = 32 x threadgroups along y: surface
//     row k, column r = the code of work row r, column first + k.
//   ane_join          0 f32 output rows [rows][H]  1 half output surface
//                     ((H + 1) rows)  2 half row scales  3 u32 status
//                     4 u32 {rows, H, surface row stride in halves}
//     out[r][c] += y[c][r] x y[H][r] x t[r] (in that order, float32), r <
//     rows (32 x threadgroups along x must cover them), c < H; a term that
//     is not finite sets the status word to 1 (it is added all the same).
//
// Every kernel splits its rows (output rows: weight rows, pass rows or
// surface rows) into parts and reduces within a row, so the bits do not
// depend on the part count.
#pragma once

#include <cstdint>

namespace kelvo::ane {

// The weight kernels' slice, passed by value (28 bytes), fields in order.
struct SliceParams {
  std::uint32_t first_row;       // of the source matrix
  std::uint32_t first_col;       // of the source matrix
  std::uint32_t cols;            // columns of the slice
  std::uint32_t words;           // 32-bit words per source row (source columns / 8)
  std::uint32_t groups;          // scale groups per source row (source columns / 64)
  std::uint32_t dest_row_bytes;  // destination bytes per row; 0 for the scale kernels
  std::uint32_t scale_stride;    // destination scale row stride in halves; 0 for the scale kernels
};
static_assert(sizeof(SliceParams) == 28);

inline constexpr std::uint32_t kHiddenBlock = 128;  // the hidden rotation's block
inline constexpr std::uint32_t kMidBlock = 512;     // the program's rotation block
inline constexpr std::uint32_t kSignCount = 512;

}  // namespace kelvo::ane
