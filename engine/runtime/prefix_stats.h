// prefix_stats.h: the Deliberator's counters of prompt-prefix reuse.
//
// Between commands the Deliberator keeps a retained prompt-prefix sequence and
// a draft sequence pre-filled while the user types; these counters say how
// much of every prompt they saved. All start at 0 when the Deliberator is made
// and are read and written under its mutex (`Deliberator::prefix_stats` hands
// out a copy for the `stats` reply).
#pragma once

#include <cstdint>

#include "engine/protocol/json/json.h"

namespace kelvo::runtime {

struct PrefixStats {
  std::uint64_t runs = 0;          // deliberations whose prompt sequence was set up
  std::uint64_t hits = 0;          // of those, runs that reused at least one token
  std::uint64_t reused = 0;        // prompt tokens reused, summed over runs
  std::uint64_t read = 0;          // prompt tokens fed (prompt size minus reused)
  std::uint64_t yielded = 0;       // times the draft or the retained prefix was given up for room
  std::int32_t retained = 0;       // tokens the retained prefix holds (0 when released)
  std::uint64_t drafts = 0;        // draft prefills that ran
  std::uint64_t draft_read = 0;    // tokens fed by draft prefills
  std::uint64_t drafted = 0;       // draft tokens beyond the retained prefix that runs reused
  std::uint64_t draft_wasted = 0;  // draft tokens beyond the base discarded unused
  std::int32_t draft = 0;          // tokens the current draft holds beyond its base
  std::uint64_t extended = 0;      // tokens by which prefills extended the retained prefix

  // One object with every counter as an integer, keys named as the fields, in
  // field order.
  json::Value to_json() const;
};

}  // namespace kelvo::runtime
