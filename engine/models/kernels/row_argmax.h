// row_argmax.h: the kernel `row_argmax`, the column of each row's largest
// value (the drafters' greedy token of each output row).
//
// row_argmax (argument table, fixed by its callers):
//   0  const float* rows      e rows of `width` values
//   1  int32* tokens          e entries
//   2  u32 width              (the vocabulary)
//   grid: threadgroups (e, 1, 1) of (1024, 1, 1); e is the threadgroup count
//   along x.
// Result: tokens[o] = the lowest column holding the largest value of row o
// (ties go to the lower token id, so replays never depend on kernel order);
// NaN never wins; a row with nothing above -infinity, or of width 0, gives 0.
// Parts take whole rows: a row's scan is never split.
#pragma once
