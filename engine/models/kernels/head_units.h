// head_units.h: how a part's unit of attention work covers a row's heads,
// shared by the dense attention kernels and the attention over selected key
// blocks.
//
// A unit takes every key-value head's whole group, one key-value head's
// group, or a single query head. Units of every key-value head read the
// cache rows whole, in order; the narrower ones serve when the wider would
// leave parts without a unit (one row, a few splits). routines().attend
// gives a head the same bits whatever heads are computed beside it, so the
// choice changes no value.
#pragma once

#include <cstdint>

namespace kelvo::kernels {

struct UnitShape {
  std::uint64_t kv, q;  // key-value heads of a unit and query heads of each (all of a group when kv > 1)
  std::uint64_t heads() const { return kv * q; }
};

// `units` the rows (or rows x splits), `kvh` key-value heads of `group`
// query heads each. From `parts` units on, every head of a unit at once;
// below, the shape whose busiest part has the fewest query heads, the wider
// on a tie: 8 rows of 2 key-value heads over 15 parts are 16 groups of 4
// heads, two on one part (8 heads), or 64 single heads (at most 5).
inline UnitShape unit_shape(std::uint64_t kvh, std::uint64_t group, std::uint64_t units, std::uint64_t parts) {
  if (units >= parts) return {kvh, group};
  const auto busiest = [&](std::uint64_t count, std::uint64_t heads) { return (count + parts - 1) / parts * heads; };
  return busiest(units * kvh, group) <= busiest(units * kvh * group, 1) ? UnitShape{1, group} : UnitShape{1, 1};
}

}  // namespace kelvo::kernels
