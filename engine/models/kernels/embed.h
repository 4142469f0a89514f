// embed.h: the first kernels of a pass (argument tables fixed by the
// embedding encoder, engine/models/qwen35.h).
//
//   embed4     0 packed 4-bit codes [V][H / 8 words]   1 bf16 scales [V][H / 64]   2 bf16 biases
//              3 u32 tokens [rows]   4 float x [rows][H]   5 u32 {H}
//              rows = threads along y; row r of x = the dequantised row tokens[r]
//              (scale x code + bias per group of 64, codes low nibble first)
//   v_rows_in  0 float feature rows [rows][H]   1 float x   2 u32 {H, first, rows}
//              rows first .. first + rows - 1 of x = the feature rows
//   hc_tile    0 float x [rows][H]   1 float streams [rows][hc][H]   2 u32 {H, hc}
//              rows = threads along y; every stream of a row = the row of x
//
// H must be a multiple of 64 for embed4 (a group never straddles rows). A
// token past the table, or rows past a buffer, fail with the binding message.
#pragma once
