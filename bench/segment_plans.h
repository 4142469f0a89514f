// segment_plans.h: pass plans of the model benchmarks, built from segments
// (slot, rows, first position). Each row's token is drawn from its position
// below `vocabulary`; the last row of each segment is wanted in the output
// row of its slot.
#pragma once

#include <vector>

#include "engine/metal/metal_ctx.h"
#include "engine/metal/pass_plan.h"

namespace kelvo::bench {

struct Seg {
  int slot, count, start;
};

inline metal::PassPlanT<metal::GBuf> plan_of(const std::vector<Seg>& segs, int vocabulary) {
  metal::PassPlanT<metal::GBuf> p;
  for (const Seg& s : segs) {
    p.segments.push_back({s.slot, static_cast<int>(p.tokens.size()), s.count, s.start});
    for (int i = 0; i < s.count; ++i) {
      p.tokens.push_back((s.start + i) * 7919 % vocabulary + 17);
      p.slots.push_back(s.slot);
      p.positions.push_back(s.start + i);
    }
    p.out_rows.push_back(static_cast<int>(p.tokens.size()) - 1);
    p.out_slots.push_back(s.slot);
  }
  return p;
}

}  // namespace kelvo::bench
