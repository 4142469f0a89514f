// routines.h: the kernel routines, one table of bodies per instruction-set
// path.
//
// How a kernel is built (three layers, only the middle one per path):
//
//   kernel_table.h   the kernel names the library exports, each routed to an
//                    entry function with a variant number; many names share
//                    one entry (the variant selects what differs)
//   entry (*.cpp)    plain code: reads the constant blocks, checks every
//                    binding against the extent it will touch (kernel.h),
//                    takes this part's share of the rows and calls the
//                    active path's body
//   body (*.inc)     the arithmetic over pointers and row ranges, written
//                    once over the vector layer (vec.h); routines.inc
//                    compiles every body into one unit per path
//                    (routines_scalar.cpp, routines_avx2.cpp,
//                    routines_avx512.cpp) and fills that path's Routines
//
// Bodies never see a binding or a Call: what they touch was checked before.
// Adding a routine: a field here, its body file, one line in routines.inc,
// its entry and its names in kernel_table.h.
#pragma once

#include <cstdint>

#include "engine/models/kernels/isa.h"

namespace kelvo::kernels {

struct Routines {
  // dst[i] = src[i] for i < n (copyf).
  void (*copy)(float* dst, const float* src, std::uint64_t n);
  // out[r] = the column of the largest value of row r, for rows first ..
  // end - 1 of `rows` (width values each): equal values give the lowest
  // column, NaN never wins, a row with no value above -infinity gives 0.
  void (*row_argmax)(const float* rows, std::uint64_t width, std::int32_t* out,
                     std::uint64_t first, std::uint64_t end);
};

extern const Routines kScalarRoutines;
extern const Routines kAvx2Routines;
extern const Routines kAvx512Routines;

// The table of a path. REQUIRES: the processor runs it (isa <= supported_isa()).
const Routines& routines_for(Isa isa);
// The table of the path this process chose at load.
const Routines& routines();

}  // namespace kelvo::kernels
