// row_tables.h: where row r of an activation of K columns sits in the row
// tables (quant_product.h: per group of 8 rows, the 8 rows' q8 of K bytes,
// then their dv of K / 8 floats; the sums K / 64 floats per row, or `parts`
// floats per row and 64 columns).
#pragma once

#include <cstdint>

namespace kelvo::kernels {

struct TableRow {
  std::int8_t* q8;
  float* dv;
  float* e;
};

inline TableRow table_row(std::uint8_t* tables, float* sums, std::uint64_t K, std::uint64_t r,
                          std::uint64_t parts = 1) {
  std::uint8_t* group = tables + (r / 8) * 16 * K;
  return {reinterpret_cast<std::int8_t*>(group + (r % 8) * K), reinterpret_cast<float*>(group + 8 * K) + (r % 8) * (K / 8),
          sums + ((r / 8) * 8 * (K / 64) + (r % 8) * (K / 64)) * parts};
}

}  // namespace kelvo::kernels
