// dequant.h: one row of a group-64 quantised matrix as floats, shared by the
// float products (q4_matmul) and the feed-forward split's staging kernels
// (engine/ane/kernels).
//
// Format (QMatrix, routines.h): row n holds row_bytes of codes packed into
// little-endian 32-bit words, 32 / bits codes a word, code j of a word in bits
// j x bits to j x bits + bits - 1 (so column i is code i mod (32 / bits) of
// word i / (32 / bits)); then one bfloat16 scale and one bfloat16 bias per 64
// columns. Column i stands for scale x code + bias of its group, computed in
// float32 (one product, one sum).
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/models/kernels/routines.h"

namespace kelvo::kernels {

// dst[i - k0] = column i of row n, for k0 <= i < k1.
// REQUIRES: k0 <= k1 <= w.K, and row n lies within the bound matrix.
inline void dequant_row(const QMatrix& w, std::uint64_t n, std::uint64_t k0, std::uint64_t k1, float* dst) {
  const std::uint64_t bits = static_cast<std::uint64_t>(w.bits);
  const std::uint32_t mask = (1u << bits) - 1;
  const std::uint64_t per_word = 32 / bits;
  const std::uint8_t* codes = w.words + n * w.row_bytes;
  const std::uint16_t* scales = w.scales + n * w.row_groups;
  const std::uint16_t* biases = w.biases + n * w.row_groups;
  std::uint64_t i = k0;
  if (bits == 4 && i % 64 == 0 && i + 64 <= k1) {
    const std::uint64_t groups = (k1 - i) / 64;
    routines().dequant4(codes + i / 2, scales + i / 64, biases + i / 64, groups, dst + (i - k0));
    i += 64 * groups;
  }
  while (i < k1) {
    const std::uint64_t g = i / 64;
    const std::uint64_t end = 64 * (g + 1) < k1 ? 64 * (g + 1) : k1;
    float s, b;
    const std::uint32_t sb = std::uint32_t{scales[g]} << 16, bb = std::uint32_t{biases[g]} << 16;
    std::memcpy(&s, &sb, 4);
    std::memcpy(&b, &bb, 4);
    // Word by word: one load and no division per column.
    while (i < end) {
      std::uint32_t word;
      std::memcpy(&word, codes + 4 * (i / per_word), 4);
      for (std::uint64_t j = i % per_word; j < per_word && i < end; ++j, ++i) {
        const std::uint32_t q = (word >> (bits * j)) & mask;
        dst[i - k0] = s * static_cast<float>(q) + b;
      }
    }
  }
}

}  // namespace kelvo::kernels
