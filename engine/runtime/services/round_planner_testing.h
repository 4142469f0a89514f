// round_planner_testing.h: a planner input as round budget planning fills it
// for a balanced run of three live lines before its first round, for tests and
// benchmarks of the planner.
#pragma once

#include "engine/runtime/services/round_planner.h"

namespace kelvo::runtime {

inline RoundsInput three_line_rounds_input(double remaining_s) {
  RoundsInput in;
  in.remaining_s = remaining_s;
  in.lines = 3;
  in.rounds_planned = 2;
  in.rounds_done = 0;
  in.line_tokens = 0;
  in.context = 800;
  in.prompt_tokens = 800;
  in.min_round_tokens = 96;
  in.max_round_tokens = 384;
  in.floor_round_tokens = 64;
  in.feed_rows = 64;
  in.note_turn_tokens = 30;
  in.note_tokens = 56;
  in.open_cue_tokens = 4;
  in.check_tokens = 40;
  in.checks = 3;
  in.board_tokens = 2 * 48 + 40;  // two peers' notes before any note exists
  in.final_overhead_tokens = 250;
  in.excerpt_share = 1;           // (lines - 1) / 2
  in.time_share = 0.95;
  in.support_tokens = 480;
  in.line_overhead_ms = 6;
  return in;
}

}  // namespace kelvo::runtime
