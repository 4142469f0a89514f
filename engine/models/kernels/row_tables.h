// row_tables.h: where row r of an activation of K columns sits in the row
// tables (quant_product.h): per group of 8 rows (16 x K bytes), the 8 rows'
// q8 of K bytes, table_q8_stride(K) apart, then their dv of K / 8 floats;
// the sums K / 64 floats per row, or `parts` floats per row and 64 columns.
#pragma once

#include <cstdint>

#include "engine/models/kernels/isa.h"
#include "engine/models/kernels/routines.h"

namespace kelvo::kernels {

// From K = 128 the q8 rows are a line more than K apart, which the group's
// 16 x K bytes have room for: at K apart, the rows of a tile 4 KiB apart
// would all fall in one set of the first-level cache (the products read a
// word of every row of the tile in turn), and a tile of 16 rows thrashed it.
inline std::uint64_t table_q8_stride(std::uint64_t K) { return K >= 128 ? K + 64 : K; }

// Columns of one vector chunk of the 4-bit row form (8 codes a lane: 128 on
// avx512, 64 on the narrower paths). A part that writes a row's tables for
// whole chunks (and so whole groups of 64) writes its own byte ranges of
// them, whatever the other parts write.
inline std::uint64_t table_chunk_cols() { return active_isa() == Isa::kAvx512 ? 128 : 64; }

struct TableRow {
  std::int8_t* q8;
  float* dv;
  float* e;
};

inline TableRow table_row(std::uint8_t* tables, float* sums, std::uint64_t K, std::uint64_t r,
                          std::uint64_t parts = 1) {
  std::uint8_t* group = tables + (r / 8) * 16 * K;
  const std::uint64_t q8_stride = table_q8_stride(K);
  return {reinterpret_cast<std::int8_t*>(group + (r % 8) * q8_stride),
          reinterpret_cast<float*>(group + 8 * q8_stride) + (r % 8) * (K / 8),
          sums + ((r / 8) * 8 * (K / 64) + (r % 8) * (K / 64)) * parts};
}

// The tables as the products read them (QRows); sums of `parts` parts.
inline QRows table_rows(const std::uint8_t* tables, const float* sums, std::uint64_t K, std::uint32_t parts) {
  const std::uint64_t q8_stride = table_q8_stride(K);
  return {reinterpret_cast<const std::int8_t*>(tables),
          reinterpret_cast<const float*>(tables + 8 * q8_stride),
          sums,
          16 * K,
          q8_stride,
          4 * K,
          K / 8,
          8 * (K / 64) * parts,
          (K / 64) * parts,
          parts};
}

}  // namespace kelvo::kernels
