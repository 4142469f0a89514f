// fact_report.h: what learning after a run proposed, probed and kept.
//
// One report per run state (`RunState::fact_report`), filled by the learning
// step (learning.cpp) and reported by its `memory.suggest` event. Candidates
// are the facts parsed from the model's learn reply, in reply order; every
// per-candidate list is indexed by that order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::runtime {

// A kept candidate that may make remembered facts out of date.
struct FactConflict {
  std::int32_t fact = 0;         // index into the candidates
  std::vector<std::string> ids;  // ids of the nearest remembered facts, best first; may be empty
};

struct FactReport {
  // Probe order of each row: grounded, durable, duplicate, conflict.
  using ProbeRow = std::array<double, 4>;
  static constexpr double kNotAsked = -1.0;

  bool checked = false;             // the probes ran for every candidate
  std::int32_t candidates = 0;      // candidate facts parsed from the reply
  std::int32_t ungrounded = 0;      // dropped: not grounded in the message
  std::int32_t transient = 0;       // dropped: will not stay true
  std::int32_t duplicate = 0;       // dropped: already remembered
  std::vector<FactConflict> conflicts;
  std::vector<ProbeRow> probes;     // per candidate: P(Yes) per probe, kNotAsked when not asked
  std::vector<bool> kept;           // per candidate, once checked
};

}  // namespace kelvo::runtime
