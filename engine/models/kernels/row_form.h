// row_form.h: float rows reduced to the 8-bit row form of the quantised
// products (QRows, routines.h), rows one after another, for kernels that
// reduce their inputs themselves (the plain products, the expert products).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/kernels/routines.h"

namespace kelvo::kernels {

class RowForm {
 public:
  // Row r of the form = row_at(r) (K floats, K a multiple of 64), r < count,
  // prepared for `bits`-bit weights. Reuses its storage across calls.
  template <typename RowAt>
  const QRows& make(RowAt row_at, std::uint64_t count, std::uint64_t K, int bits) {
    const std::uint64_t dv_n = K / (bits == 4 ? 8 : 4), e_n = K / 64;
    const std::uint64_t q8_bytes = (count * K + 63) / 64 * 64, dv_bytes = (count * dv_n * 4 + 63) / 64 * 64;
    bytes_.resize(q8_bytes + dv_bytes + count * e_n * 4 + 64);
    auto* base = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(bytes_.data()) + 63) &
                                                 ~std::uintptr_t{63});
    auto* q8 = reinterpret_cast<std::int8_t*>(base);
    auto* dv = reinterpret_cast<float*>(base + q8_bytes);
    auto* e = reinterpret_cast<float*>(base + q8_bytes + dv_bytes);
    for (std::uint64_t r = 0; r < count; ++r) routines().qprep(row_at(r), K, bits, q8 + r * K, dv + r * dv_n, e + r * e_n);
    rows_ = {q8, dv, e, 8 * K, K, 8 * dv_n, dv_n, 8 * e_n, e_n, 1};
    return rows_;
  }
  const QRows& rows() const { return rows_; }

 private:
  std::vector<std::uint8_t> bytes_;
  QRows rows_{};
};

}  // namespace kelvo::kernels
