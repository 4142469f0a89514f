// options.h: the deliberation settings of one loaded model.
//
// A plain value, built with these defaults by the `load` and `run` commands
// (which then set `receipt_extras`), copied into the Deliberator at
// construction and fixed for its life. Every run's receipt writes most of the
// settings back; the comment after a field names its receipt key, "-" when the
// receipt leaves it out.
//
//   Options options;                       // the built-in defaults
//   options.receipt_extras = extras;       // engine and model description
//   Deliberator delib(engine, options);
//
// The replay tool starts from the same defaults with `spec_sizing` off and
// fixes the round budgets of the recorded run (`fixed_*`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"

namespace kelvo::runtime {

// Sampling of answer and writer streams.
struct AnswerSampling {
  float temperature = 0.7f;
  float top_p = 0.8f;
  std::int32_t top_k = 20;
  float presence_penalty = 0.5f;
};

struct Options {
  double lambda_h = 0.3;       // "lambda_h": entropy penalty weight of a line's final score
  double blend_ratio = 0.5;    // "blend_ratio": share of the winner's score to draw on a line
  bool early_stop = false;     // "early_stop": weak lines may be pruned between rounds
  double prune_ratio = 0.4;    // "prune_ratio": pruning threshold share
  AnswerSampling answer_sampling;  // -
  std::int32_t answer_ceiling = 0;  // "answer_ceiling": most tokens of an answer; 0 = none
  double reject_floor = 0.45;  // "reject_floor": below it and reject_gap under the best: rejected
  double reject_gap = 0.2;     // "reject_gap"
  double weight_power = 4;     // "weight_power": exponent of line weights in the ranking
  std::int32_t board_peers = 4;     // "board_peers": most peer notes on a board
  double playbook_min = 0.2;        // "playbook_min": automatic playbook choice
  double playbook_boost = 1.5;      // "playbook_boost"
  double playbook_cue_weight = 0.5; // "playbook_cue_weight"
  std::int32_t playbook_menu = 8;   // "playbook_menu": most options in the playbook menu
  std::int32_t support_tokens = 480;  // "support_tokens": allowance read by convergence
  double memory_position_weight = 1.0;  // -: position weight of the memory selection
  bool fact_checks = true;              // "fact_checks": run the fact probes when learning
  double fact_grounded_min = 0.25;      // -: below it a candidate fact is ungrounded
  double fact_durable_min = 0.2;        // -: below it a fact is transient
  double fact_duplicate_min = 0.5;      // -: duplicate threshold
  double fact_conflict_min = 0.5;       // -: conflict threshold
  bool lookup = false;            // "lookup": single-stream lookup drafting in the decode loop
  bool line_speculation = true;   // "line_speculation": lines fork as speculative sequences
  bool prefix_retention = true;   // -: the prompt prefix may be kept between requests
  std::string engine_name = "kelvo-engine";  // engine "name" in run events and receipts
  // "round_tokens_fixed" (written when above 0): tokens per round fixed by
  // the replay tool; 0 = not fixed.
  std::int32_t fixed_round_tokens = 0;
  std::vector<std::int32_t> fixed_round_budgets;  // -: per-round budgets fixed by replay
  std::int32_t fixed_rounds = 0;  // -: rounds fixed by replay; 0 = not fixed
  double budget_scale = 1.0;      // "budget_scale": multiplies the run's time budget
  bool spec_sizing = true;        // "spec_sizing": speculation sized by the cost model
  json::Value receipt_extras;     // -: object added to every receipt (null: none)
  std::int32_t fanout_max_parts = 8;         // "fanout_max_parts": long answers: most parts
  std::int32_t fanout_lanes = 8;             // "fanout_lanes": writer lanes at once
  std::int32_t fanout_floor_tokens = 600;    // "fanout_floor_tokens": below it no fan-out
  double fanout_longform_min = 0.5;          // "fanout_longform_min"
  double fanout_slack = 1.5;                 // "fanout_slack"
  double fanout_code_slack = 2.5;            // "fanout_code_slack"
  std::int32_t fanout_max_total = 4800;      // "fanout_max_total"
  double fanout_seam_floor = 0.3;            // "fanout_seam_floor": seams below it fail
  std::int32_t fanout_max_repairs = 2;       // "fanout_max_repairs"
  std::int32_t clarify_tokens = 240;         // "clarify_tokens": limit of clarifying questions
};

}  // namespace kelvo::runtime
