// learning.h: the keep/drop rules of learning after a run (the learning step
// itself is `Deliberator::learn`, learning.cpp).
//
// Rules, applied per probed candidate in this order (p = P(Yes) of the probes
// grounded, durable, duplicate, conflict; FactReport::kNotAsked when not
// asked):
//
//   p.grounded  < fact_grounded_min                     dropped as ungrounded
//   p.duplicate >= fact_duplicate_min and >= p.conflict  dropped as duplicate
//   p.durable   < fact_durable_min                      dropped as transient
//   otherwise kept; p.conflict >= fact_conflict_min adds a conflict entry with
//   the ids of the (at most 2) remembered facts nearest to the candidate
//
// A probe not asked holds -1, so it never drops a fact as duplicate nor marks
// a conflict.
#pragma once

#include <string>
#include <vector>

#include "engine/runtime/services/fact_report.h"
#include "engine/runtime/options.h"
#include "engine/runtime/request.h"

namespace kelvo::runtime {

// Applies the rules to `report.probes` (one row per candidate): sets
// `checked`, `kept`, the three drop counters and `conflicts`; returns the
// kept candidates in candidate order.
std::vector<std::string> apply_fact_rules(const Options& options,
                                          const std::vector<std::string>& candidates,
                                          const std::vector<Request::Fact>& remembered,
                                          FactReport& report);

}  // namespace kelvo::runtime
