// round_budget.cpp: the token budget of the next exploration round, and
// whether another round fits the run's time at all.
//
// Before round 1 (done = 0) and after every round below the rounds planned,
// the run's present state is described to the round planner; the plan it
// returns is kept as one record of the budget report:
//
//   {"done", "remaining_s", "lines", "context", "rounds", "tokens", "fits",
//    "predicted_s", "token_ms", "sync_s", "final_s"}
//
// (seconds and token_ms rounded to 3 decimals). A repeated recorded run takes
// its budgets from the replay options instead and keeps no record.
//
// Invariants: the round token budget a call sets is at least 1; only the
// first plan may change the rounds planned, and since the planner never plans
// more rounds than it is given, later plans can only keep or shorten the run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/services/round_planner.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Tokens of a note while no line has written one yet.
constexpr std::int32_t kNoteTokensBeforeNotes = 48;
// Fixed tokens of a board around its peers' notes, and of the continue turn
// that stands in for it with the exchange off.
constexpr std::int32_t kBoardFrameTokens = 40;
constexpr std::int32_t kNoExchangeTokens = 24;

// Replayed budgets; false when the options fix none.
bool replay_budget(const Options& o, Deliberator::RunState& run, std::int32_t done,
                   bool& result) {
  if (!o.fixed_round_budgets.empty()) {
    if (done == 0 && o.fixed_rounds >= 1) run.rounds = o.fixed_rounds;
    if (done >= 0 && std::size_t(done) < o.fixed_round_budgets.size()) {
      run.round_tokens = o.fixed_round_budgets[std::size_t(done)];
      result = true;
    } else {
      run.rounds_cut = true;
      result = false;
    }
    return true;
  }
  if (o.fixed_round_tokens >= 1) {
    if (done == 0 && o.fixed_rounds >= 1) run.rounds = o.fixed_rounds;
    run.round_tokens = o.fixed_round_tokens;
    result = true;
    return true;
  }
  return false;
}

std::int32_t count(const std::vector<std::int32_t>& tokens) {
  return static_cast<std::int32_t>(tokens.size());
}

}  // namespace

bool Deliberator::plan_budget(Ctx& ctx, std::int32_t done) {
  RunState& run = *ctx.state;
  bool replayed = false;
  if (replay_budget(options, run, done, replayed)) return replayed;

  std::vector<const Line*> live;
  for (const Line& line : run.lines) {
    if (line.live && line.seq >= 0) live.push_back(&line);
  }
  const auto n_live = static_cast<std::int32_t>(live.size());
  const std::int32_t lines = std::max<std::int32_t>(1, n_live);
  const std::int32_t prompt_tokens = count(run.prompt_tokens);
  const bool deep = run.effort == "deep";

  std::int64_t written = 0;
  std::int64_t context = 0;
  std::int64_t note_count = 0;
  std::int64_t note_tokens = 0;
  bool can_speculate = false;
  for (const Line* line : live) {
    written += line->tokens;
    context += engine.length(line->seq);
    can_speculate = can_speculate || engine.can_speculate(line->seq);
    for (const std::string& note : line->notes) {
      ++note_count;
      note_tokens += count(encode(note));
    }
  }

  RoundsInput in;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - run.start;
  in.remaining_s = run.budget_s - elapsed.count();
  in.lines = lines;
  in.rounds_planned = run.rounds;
  in.rounds_done = done;
  in.line_tokens = n_live > 0 ? static_cast<int>(written / n_live) : 0;
  in.context = n_live > 0 ? static_cast<int>(context / n_live) : prompt_tokens;
  in.prompt_tokens = prompt_tokens;
  in.min_round_tokens = deep ? 128 : 96;
  in.max_round_tokens = deep ? 512 : 384;
  in.floor_round_tokens = 64;
  in.speculation = options.line_speculation && can_speculate;
  in.feed_rows = std::max<std::int32_t>(1, engine.feed_rows());
  in.note_turn_tokens = count(encode(grammar::note_turn(false)));
  in.note_tokens = 56;
  in.open_cue_tokens = count(encode(grammar::kNoteOpenPart));
  const std::int32_t checks = count(encode(grammar::check_turn(0, true, true))) +
                              count(encode(grammar::check_turn(1, false, true))) +
                              count(encode(grammar::check_turn(2, false, true)));
  in.check_tokens = std::max<std::int32_t>(1, (checks + 3) / 3);
  in.checks = 3;
  if (run.request.exchange) {
    const std::int32_t peers = options.board_peers > 0 && options.board_peers + 1 < lines
                                   ? options.board_peers
                                   : lines - 1;
    const auto mean_note = note_count > 0 ? static_cast<std::int32_t>(note_tokens / note_count)
                                          : kNoteTokensBeforeNotes;
    in.board_tokens = peers * mean_note + kBoardFrameTokens;
  } else {
    in.board_tokens = kNoExchangeTokens;
  }
  in.final_overhead_tokens = 250;
  in.excerpt_share =
      run.request.answer_from == "blend" ? double(lines - 1) : double(lines - 1) / 2.0;
  in.time_share = 0.95;
  in.support_tokens = options.support_tokens;
  in.line_overhead_ms = 6.0;

  const RoundsPlan plan = plan_rounds(rates(), in);

  json::Value record = json::Value::object();
  record.set("done", done);
  record.set("remaining_s", round3(in.remaining_s));
  record.set("lines", in.lines);
  record.set("context", in.context);
  record.set("rounds", plan.rounds);
  record.set("tokens", plan.tokens);
  record.set("fits", plan.fits);
  record.set("predicted_s", round3(plan.predicted_ms / 1000.0));
  record.set("token_ms", round3(plan.token_ms));
  record.set("sync_s", round3(plan.sync_ms / 1000.0));
  record.set("final_s", round3(plan.final_ms / 1000.0));
  if (!run.plans.is_array()) run.plans = json::Value::array();
  run.plans.push(std::move(record));

  if (done == 0) {
    run.rounds = plan.rounds;
    run.round_tokens = std::max(1, plan.tokens);
    return true;
  }
  if (plan.rounds > done) {
    run.round_tokens = std::max(1, plan.tokens);
    return true;
  }
  run.rounds_cut = true;
  return false;
}

}  // namespace kelvo::runtime
