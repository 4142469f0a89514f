// row_tables_testing.h: a check for kernels that write the row tables of
// their outputs (row_tables.h) as they go.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/kernels/kernel_harness.h"
#include "engine/models/kernels/row_tables.h"

extern "C" int kelvo_k_x8_table(const kelvo_kernel_call* call);

namespace kelvo::kernels::testing {

// Expects `tables` and `sums` (row tables of `rows` rows of K values) to be
// the bits x8_table writes from `output`; rows past the last one of a group
// are no row's, so only the written rows count.
inline void expect_tables_of(const std::vector<std::uint8_t>& output, std::uint64_t K, std::uint64_t rows,
                             const std::vector<std::uint8_t>& tables, const std::vector<std::uint8_t>& sums) {
  using Bytes = std::vector<std::uint8_t>;
  using u32 = std::uint32_t;
  const std::uint64_t groups = (rows + 7) / 8;
  Launch table;
  table.bindings = {output, Bytes(tables.size(), 0xa5), Bytes(sums.size(), 0xa5),
                    bytes_of(std::vector<u32>{u32(K), u32(rows), u32(K)})};
  table.threads[0] = K / 64;
  table.threads[1] = 40;
  table.threads[2] = groups;
  std::string error;
  ASSERT_TRUE(run_kernel(kelvo_k_x8_table, table, 3, &error)) << error;
  // Row r's parts where row_tables.h puts them, as offsets into buffers of
  // the tables' and sums' sizes.
  Bytes table_base(tables.size()), sums_base(sums.size());
  auto* sums_floats = reinterpret_cast<float*>(sums_base.data());
  const auto span = [](const Bytes& b, std::ptrdiff_t at, std::ptrdiff_t bytes) {
    return Bytes(b.begin() + at, b.begin() + at + bytes);
  };
  for (std::uint64_t r = 0; r < rows; ++r) {
    const TableRow at = table_row(table_base.data(), sums_floats, K, r);
    const std::ptrdiff_t q8_at = reinterpret_cast<std::uint8_t*>(at.q8) - table_base.data();
    const std::ptrdiff_t dv_at = reinterpret_cast<std::uint8_t*>(at.dv) - table_base.data();
    const std::ptrdiff_t e_at = reinterpret_cast<std::uint8_t*>(at.e) - sums_base.data();
    const auto q8 = [&](const Bytes& b) { return span(b, q8_at, static_cast<std::ptrdiff_t>(K)); };
    const auto dv = [&](const Bytes& b) { return span(b, dv_at, static_cast<std::ptrdiff_t>(K / 2)); };
    const auto e = [&](const Bytes& b) { return span(b, e_at, static_cast<std::ptrdiff_t>(K / 16)); };
    EXPECT_EQ(q8(tables), q8(table.bindings[1])) << "q8 of row " << r;
    EXPECT_EQ(dv(tables), dv(table.bindings[1])) << "dv of row " << r;
    EXPECT_EQ(e(sums), e(table.bindings[2])) << "e of row " << r;
  }
}

}  // namespace kelvo::kernels::testing
