// row_form.h: float rows reduced to the 8-bit row form of the quantised
// products (QRows, routines.h), rows one after another (table_q8_stride
// apart, as in the row tables), for kernels that reduce their inputs
// themselves (the plain products, the expert products).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/row_tables.h"

namespace kelvo::kernels {

class RowForm {
 public:
  // Row r of the form = row_at(r) (K floats, K a multiple of 64), r < count,
  // prepared for `bits`-bit weights. Reuses its storage across calls.
  template <typename RowAt>
  const QRows& make(RowAt row_at, std::uint64_t count, std::uint64_t K, int bits) {
    const std::uint64_t dv_n = K / (bits == 4 ? 8 : 4), e_n = K / 64, q8_row = table_q8_stride(K);
    const std::uint64_t q8_bytes = (count * q8_row + 63) / 64 * 64, dv_bytes = (count * dv_n * 4 + 63) / 64 * 64;
    bytes_.resize(q8_bytes + dv_bytes + count * e_n * 4 + 64);
    auto* base = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(bytes_.data()) + 63) &
                                                 ~std::uintptr_t{63});
    auto* q8 = reinterpret_cast<std::int8_t*>(base);
    auto* dv = reinterpret_cast<float*>(base + q8_bytes);
    auto* e = reinterpret_cast<float*>(base + q8_bytes + dv_bytes);
    fetch_ahead(row_at, count, K);
    for (std::uint64_t r = 0; r < count; ++r) {
      routines().qprep(row_at(r), K, bits, q8 + r * q8_row, dv + r * dv_n, e + r * e_n);
    }
    rows_ = {q8, dv, e, 8 * q8_row, q8_row, 8 * dv_n, dv_n, 8 * e_n, e_n, 1};
    return rows_;
  }
  const QRows& rows() const { return rows_; }

 private:
  // Every part of a product reduces the same rows, which the parts of the
  // kernel before wrote on other cores: each line comes from another core's
  // cache (about a quarter of a microsecond here), and read in order they
  // arrive a few at a time. Asking for all of them first (up to kAheadBytes)
  // puts them in flight together: 0.4 us less of a 1-row product's part.
  static constexpr std::uint64_t kAheadBytes = 32 * 1024;
  template <typename RowAt>
  static void fetch_ahead(RowAt row_at, std::uint64_t count, std::uint64_t K) {
    std::uint64_t left = kAheadBytes;
    for (std::uint64_t r = 0; r < count && left > 0; ++r) {
      const char* p = reinterpret_cast<const char*>(row_at(r));
      const std::uint64_t bytes = K * 4 < left ? K * 4 : left;
      for (std::uint64_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b, 0, 3);
      left -= bytes;
    }
  }

  std::vector<std::uint8_t> bytes_;
  QRows rows_{};
};

}  // namespace kelvo::kernels
