// kernel_table.h: every kernel the library exports, routed to its entry.
//
// One row per kernel name: X(name, entry, variant). `entry` is an
// int (const Call&, int variant) function of an entry unit (copy.cpp,
// row_argmax.cpp, ...); names that differ only in a size, a width or a flag
// share one entry and pass the difference as the variant. kernel_table.cpp
// expands each row into the exported symbol kelvo_k_<name>, which wraps the
// call in a kernels::Call, runs the entry and turns a thrown Error into the
// command buffer's failure text.
//
//   kernel        entry            variant  bindings (index: what)
//   copyf         run_copyf        0        copy.h
//   row_argmax    run_row_argmax   0        row_argmax.h
#pragma once

#define KELVO_KERNEL_TABLE(X)  \
  X(copyf, run_copyf, 0)       \
  X(row_argmax, run_row_argmax, 0)
