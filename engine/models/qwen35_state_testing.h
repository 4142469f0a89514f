// qwen35_state_testing.h: what the slot-state and decode-step tests read of
// a model's slots, and their one-segment plans.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/qwen35_encode.h"
#include "engine/models/qwen35_test_model.h"

namespace kelvo::testing {

// `t` fed to `slot` from `start` in one pass; the last row's outputs into
// output row `slot`.
inline metal::PassPlanT<metal::GBuf> feed(int slot, int start, const std::vector<int>& t) {
  metal::PassPlanT<metal::GBuf> p = plan_of({{slot, static_cast<int>(t.size()), start}});
  for (std::size_t i = 0; i < t.size(); ++i) p.tokens[i] = t[i];
  p.out_rows = {static_cast<int>(t.size()) - 1};
  p.out_slots = {slot};
  return p;
}

// The slot's DeltaNet states, layer by layer (conv part, then delta part).
inline std::vector<std::uint8_t> states(TestQwen35& q, int slot) {
  const encode::SlotParts parts = encode::slot_parts(q.config);
  std::vector<std::uint8_t> b;
  for (std::size_t l = 0; l < q.conv_state.size(); ++l) {
    const auto* c = q.conv_state[l].ptr<std::uint8_t>() + parts.conv * static_cast<std::uint64_t>(slot);
    const auto* d = q.delta_state[l].ptr<std::uint8_t>() + parts.delta * static_cast<std::uint64_t>(slot);
    b.insert(b.end(), c, c + parts.conv);
    b.insert(b.end(), d, d + parts.delta);
  }
  return b;
}

inline std::vector<float> logits_of(TestQwen35& q, int row) {
  return {q.logits(row), q.logits(row) + q.config.vocab_size};
}

}  // namespace kelvo::testing
