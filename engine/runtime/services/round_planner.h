// round_planner.h: how many exploration rounds still fit into a run's time,
// and how many tokens each remaining round may have.
//
// A deliberation explores in rounds; between two rounds the lines meet at a
// sync (note turn, note, open cue, check turns, board); after the last round a
// final ranking and the concluding prompt produce the answer. `plan_rounds`
// prices whole candidate plans with the cost model and picks, in this order of
// preference, more rounds, then more tokens per round.
//
//   RoundsInput in = ...;                        // filled before each round
//   RoundsPlan plan = plan_rounds(rates, in);    // rates: a copy taken under the run mutex
//
// Pure: no state, no events, no failures.
#pragma once

#include "engine/runtime/services/rates.h"

namespace kelvo::runtime {

struct RoundsInput {
  double remaining_s = 0;         // seconds left of the run's time budget
  int lines = 0;                  // live lines; at least 1 is priced
  int rounds_planned = 0;         // rounds planned so far
  int rounds_done = 0;            // rounds already run
  int line_tokens = 0;            // mean tokens a live line has written so far
  int context = 0;                // mean current length of the live lines' sequences
  int prompt_tokens = 0;          // where the concluding prompt starts
  int min_round_tokens = 0;       // tokens per round tried first
  int max_round_tokens = 0;       // most tokens per round
  int floor_round_tokens = 0;     // fewest tokens of a round squeezed in when none fits
  bool speculation = false;       // price the rounds with speculative steps
  int feed_rows = 1;              // rows per engine feed pass
  int note_turn_tokens = 0;       // note turn fed to every line at a sync
  int note_tokens = 0;            // one note a line writes at a sync
  int open_cue_tokens = 0;        // the open cue fed to every line
  int check_tokens = 0;           // mean tokens of one check turn
  int checks = 0;                 // check turns fed to every line per ranking
  int board_tokens = 0;           // board (or its stand-in turn) fed to every line
  int final_overhead_tokens = 0;  // fixed tokens of the concluding prompt
  double excerpt_share = 0;       // other lines' excerpts the concluding prompt carries
  double time_share = 0;          // share of the remaining time a plan may fill
  int support_tokens = 0;         // most tokens of one such excerpt
  double line_overhead_ms = 0;    // fixed ms per line of each ranking, and once more at the end
};

struct RoundsPlan {
  int rounds = 0;            // total rounds, those done included
  int tokens = 0;            // tokens per remaining round; 0 when none is planned
  bool fits = false;         // predicted_ms within the whole remaining time
  double predicted_ms = 0;   // remaining rounds, their syncs and the final stage
  double token_ms = 0;       // per token at the middle of the last priced round
  double sync_ms = 0;        // the last priced sync, 0 when none
  double final_ms = 0;       // final ranking, concluding prompt and first answer token
};

// The cost of finishing with `rounds` rounds in total of `tokens` tokens each.
RoundsPlan price(const Rates& rates, const RoundsInput& in, int rounds, int tokens);

// The plan for the rest of the run. Plans found within time_share of the
// remaining time have `fits` true; only the fallbacks (no round fits at the
// lowest token count) may return `fits` false, and a run without a finished
// round always gets its first round.
RoundsPlan plan_rounds(const Rates& rates, const RoundsInput& in);

}  // namespace kelvo::runtime
