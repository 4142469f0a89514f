// copy.cpp: the entries of copyf and gather_rows.
#include "engine/models/kernels/copy.h"

#include <algorithm>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"

namespace kelvo::kernels {

// Entry code for two kernels that move floats, and thin wrappers over each path's copy routine.
// Both entries work out how much to move, ask for buffers of that size, take this part's share
// from c.rows and pass it to the copy of the active routine table.
void copy_floats_scalar(float* dst, const float* src, std::uint64_t n) {
  kScalarRoutines.copy(dst, src, n);
}
void copy_floats_avx2(float* dst, const float* src, std::uint64_t n) { kAvx2Routines.copy(dst, src, n); }
void copy_floats_avx512(float* dst, const float* src, std::uint64_t n) {
  kAvx512Routines.copy(dst, src, n);
}

CopyFloats copy_floats() { return routines().copy; }

int run_copyf(const Call& c, int) {
  const std::uint32_t count = c.constant<std::uint32_t>(2);
  const std::uint64_t n = std::min<std::uint64_t>(count, c.threads());
  if (n == 0) return 0;
  const float* src = c.buffer<const float>(0, n);
  float* dst = c.buffer<float>(1, n);
  const Rows r = c.rows(n, 16);
  if (r.size() > 0) routines().copy(dst + r.begin, src + r.begin, r.size());
  return 0;
}

int run_gather_rows(const Call& c, int) {
  const std::uint64_t width = c.constant<std::uint32_t>(3);
  if (width == 0) return 0;
  const std::uint64_t n = c.threads() / width;
  if (n == 0) return 0;
  const std::int32_t* rows = c.buffer<const std::int32_t>(2, n);
  std::int64_t last = 0;
  // Each part scans the whole list, not just its own rows, so the source size is settled before
  // this part copies.
  for (std::uint64_t j = 0; j < n; ++j) {
    if (rows[j] < 0) throw Error("gather_rows: a negative row");
    last = std::max<std::int64_t>(last, rows[j]);
  }
  // The highest listed row sets the source size: rows 2, 0, 5 with width 4 need (5 + 1) * 4 = 24
  // floats.
  const float* src = c.buffer<const float>(0, c.times(static_cast<std::uint64_t>(last) + 1, width));
  float* dst = c.buffer<float>(1, c.times(n, width));
  const Rows r = c.rows(n);
  for (std::uint64_t j = r.begin; j < r.end; ++j)
    routines().copy(dst + j * width, src + static_cast<std::uint64_t>(rows[j]) * width, width);
  return 0;
}

}  // namespace kelvo::kernels
