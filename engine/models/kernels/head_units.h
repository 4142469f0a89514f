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

// The widest shape that gives each of `parts` parts a unit, `units` the
// rows (or rows x splits), `kvh` key-value heads of `group` query heads each.
inline UnitShape unit_shape(std::uint64_t kvh, std::uint64_t group, std::uint64_t units, std::uint64_t parts) {
  if (units >= parts) return {kvh, group};
  if (units * kvh >= parts) return {1, group};
  return {1, 1};
}

}  // namespace kelvo::kernels
