// embed.cpp: the entries of embed4, v_rows_in and hc_tile (embed.h).
#include "engine/models/kernels/embed.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u64 = std::uint64_t;

}  // namespace

int run_embed4(const Call& c, int) {
  const u64 H = c.constant<std::uint32_t>(5), rows = c.groups(1);
  if (rows == 0 || H == 0) return 0;
  if (H % 64 != 0) throw Error(std::string(c.kernel()) + ": hidden size " + std::to_string(H) + " is off 64");
  const std::uint32_t* tokens = c.buffer<const std::uint32_t>(3, rows);
  u64 last = 0;
  // The table's row count is not passed in, so the largest token sets how many rows the bindings
  // must hold: tokens 5, 9 and 2 ask for 10. Each part scans all the tokens, not just its own.
  for (u64 r = 0; r < rows; ++r) last = std::max<u64>(last, tokens[r]);
  // Two codes share a byte and 64 share a scale and bias: H = 128 takes 64 bytes and 2 groups a
  // row.
  const u64 row_bytes = H / 2, groups = H / 64;
  const auto* codes = c.buffer<const std::uint8_t>(0, c.times(last + 1, row_bytes));
  const auto* scales = c.buffer<const std::uint16_t>(1, c.times(last + 1, groups));
  const auto* biases = c.buffer<const std::uint16_t>(2, c.times(last + 1, groups));
  float* x = c.buffer<float>(4, c.times(rows, H));
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    const u64 t = tokens[r];
    const std::uint8_t* row = codes + t * row_bytes;
    float* out = x + r * H;
    for (u64 g = 0; g < groups; ++g) {
      const float s = widen_bf16(scales[t * groups + g]), b = widen_bf16(biases[t * groups + g]);
      for (u64 i = 64 * g; i < 64 * (g + 1); i += 2) {
        const std::uint8_t byte = row[i / 2];
        // The low nibble is the even column: byte 0xA3 gives code 3 at i and code 10 at i + 1.
        out[i] = s * static_cast<float>(byte & 15u) + b;
        out[i + 1] = s * static_cast<float>(byte >> 4) + b;
      }
    }
  }
  return 0;
}

int run_v_rows_in(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(2, 3);
  const u64 H = k[0], first = k[1], rows = k[2];
  if (rows == 0 || H == 0) return 0;
  const float* features = c.buffer<const float>(0, c.times(rows, H));
  // The rows before first must fit in the binding too, though they are not written.
  float* x = c.buffer<float>(1, c.times(first + rows, H));
  const Rows part = c.rows(rows);
  if (part.size() > 0) {
    // Only the destination is shifted by first: with first = 2, feature row 0 lands in row 2 of x.
    std::memcpy(x + (first + part.begin) * H, features + part.begin * H, part.size() * H * 4);
  }
  return 0;
}

int run_hc_tile(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(2, 2);
  const u64 H = k[0], hc = k[1], rows = c.groups(1);
  if (rows == 0 || H == 0 || hc == 0) return 0;
  const float* x = c.buffer<const float>(0, c.times(rows, H));
  float* streams = c.buffer<float>(1, c.times(c.times(rows, hc), H));
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    // Row r fills stream rows r x hc onwards, so with hc = 4 row 2 fills 8 to 11 and no two parts
    // write the same stream.
    for (u64 s = 0; s < hc; ++s) std::memcpy(streams + (r * hc + s) * H, x + r * H, H * 4);
  }
  return 0;
}

}  // namespace kelvo::kernels
