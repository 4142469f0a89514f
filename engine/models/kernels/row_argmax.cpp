// row_argmax.cpp: the entry of row_argmax.
#include "engine/models/kernels/row_argmax.h"

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"

namespace kelvo::kernels {

// Checks both buffers against the whole grid, then has the selected routine scan just this part's
// rows, each answer landing at its row's own index.
int run_row_argmax(const Call& c, int) {
  const std::uint32_t width = c.constant<std::uint32_t>(2);
  const std::uint64_t rows = c.groups(0);
  if (rows == 0) return 0;
  const float* x = c.buffer<const float>(0, c.times(rows, width));
  std::int32_t* out = c.buffer<std::int32_t>(1, rows);
  const Rows r = c.rows(rows);
  // With more parts than rows, some part's share is empty.
  if (r.size() > 0) routines().row_argmax(x, width, out, r.begin, r.end);
  return 0;
}

}  // namespace kelvo::kernels
