// copy.h: the float copy of the kernel `copyf`.
//
// copyf (argument table, fixed by its callers):
//   0  const float* source
//   1  float* destination
//   2  u32 count
//   grid: any; GPU thread i copies value i when i < count, so the values
//   copied are the first min(count, threads in the grid). The engine's warm-up
//   dispatches it with one thread and a count of 0, which copies nothing.
// Parts take runs of 16 values (64 bytes), so no two parts share a cache line
// of an aligned destination.
// gather_rows:
//   0  const float* source rows
//   1  float* destination rows
//   2  const i32* row list
//   3  u32 width (floats a row)
//   grid: (width, n, 1): destination row j = source row list[j], j < n.
//   A negative row or one past the source fails the command buffer.
#pragma once

#include <cstdint>

namespace kelvo::kernels {

// dst[i] = src[i] for i < n on one path (the routine tables' `copy`); the
// ranges may be the same but must not otherwise overlap.
void copy_floats_scalar(float* dst, const float* src, std::uint64_t n);
void copy_floats_avx2(float* dst, const float* src, std::uint64_t n);
void copy_floats_avx512(float* dst, const float* src, std::uint64_t n);

// The function of the active path.
using CopyFloats = void (*)(float*, const float*, std::uint64_t);
CopyFloats copy_floats();

}  // namespace kelvo::kernels
