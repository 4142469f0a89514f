// round_planner.cpp: pricing candidate plans and searching for the best one.
#include "engine/runtime/services/round_planner.h"

#include <algorithm>

namespace kelvo::runtime {
namespace {

// Milliseconds until every one of `lines` lines has one more token. A plain
// step gives each line one token; a speculative step's time is divided by the
// tokens it is expected to give each line. Beyond 8 lines only plain steps.
double per_token_ms(const Rates& rates, int lines, int context, bool speculation) {
  double plain = rates.token_ms(lines, context, false);
  if (!speculation || lines > Rates::kSpecMax) return plain;
  return std::min(rates.token_ms(lines, context, true), plain);
}

// The largest T in [lo, hi] whose price(R, T) stays within the budget, or lo.
// Assumes the price grows with T.
int most_tokens(const Rates& rates, const RoundsInput& in, int rounds, int lo, int hi,
                double budget) {
  while (lo < hi) {
    int mid = lo + (hi - lo + 1) / 2;
    if (price(rates, in, rounds, mid).predicted_ms > budget)
      hi = mid - 1;
    else
      lo = mid;
  }
  return lo;
}

}  // namespace

RoundsPlan price(const Rates& rates, const RoundsInput& in, int rounds, int tokens) {
  const int lines = std::max(in.lines, 1);
  const int done = in.rounds_done;
  auto feed = [&](int n, int k) { return rates.feed_ms(n, k, in.feed_rows); };
  auto tok = [&](int k) { return per_token_ms(rates, lines, k, in.speculation); };

  RoundsPlan plan;
  int ctx = in.context;
  double total = 0;
  for (int i = done; i < rounds;) {
    // The very first round of a run has no sync before it; a resumed plan
    // starts with the sync after the last finished round.
    if (i >= std::max(done, 1)) {
      double sync = feed(in.note_turn_tokens * lines, ctx) + in.note_tokens * tok(ctx) +
                    feed(in.open_cue_tokens * lines, ctx) +
                    in.checks * feed(in.check_tokens * lines, ctx) +
                    lines * in.line_overhead_ms + feed(in.board_tokens * lines, ctx);
      total += sync;
      plan.sync_ms = sync;
      // Check turns are taken back; the rest stays in every line's context.
      ctx += in.note_turn_tokens + in.note_tokens + in.open_cue_tokens + in.board_tokens;
    }
    ++i;
    plan.token_ms = tok(ctx + tokens / 2);
    total += tokens * plan.token_ms;
    ctx += tokens;
  }
  if (rounds <= done || plan.token_ms == 0) plan.token_ms = tok(ctx);

  // The concluding prompt: the winner's text, every line's notes from every
  // sync, and the supporting excerpts of the other lines.
  const int remaining = std::max(rounds - done, 0);
  const int written = in.line_tokens + remaining * tokens;
  const int final_tokens =
      in.final_overhead_tokens + written + lines * (std::max(rounds, 1) - 1) * in.note_tokens +
      int(in.excerpt_share * std::min(in.support_tokens, written));
  plan.final_ms = in.line_overhead_ms * (lines + 1) + in.checks * feed(in.check_tokens * lines, ctx) +
                  rates.prefill_ms(final_tokens, in.prompt_tokens, in.feed_rows) +
                  rates.cost_ms(1, in.prompt_tokens + final_tokens);

  plan.predicted_ms = total + plan.final_ms;
  plan.fits = plan.predicted_ms <= 1000 * in.remaining_s;
  plan.rounds = rounds;
  plan.tokens = tokens;
  return plan;
}

RoundsPlan plan_rounds(const Rates& rates, const RoundsInput& in) {
  const double budget = 1000 * in.remaining_s * in.time_share;
  const int done = in.rounds_done;
  const int lo = std::max(1, std::min(in.min_round_tokens, in.max_round_tokens));
  const int hi = std::max(lo, in.max_round_tokens);

  // More rounds come before more tokens.
  for (int r = std::max(in.rounds_planned, done + 1); r >= done + 1; --r) {
    if (price(rates, in, r, lo).predicted_ms > budget) continue;
    if (in.max_round_tokens <= lo) return price(rates, in, r, lo);
    return price(rates, in, r, most_tokens(rates, in, r, lo, hi, budget));
  }

  // Not even one more round at the lowest count fits: squeeze one in, except
  // that a run with finished rounds stops when even the floor does not fit.
  const int floor_tokens = in.floor_round_tokens >= 1 ? std::min(lo, in.floor_round_tokens) : 1;
  if (done >= 1 && price(rates, in, done + 1, floor_tokens).predicted_ms > budget)
    return price(rates, in, done, 0);
  return price(rates, in, done + 1, most_tokens(rates, in, done + 1, floor_tokens, lo, budget));
}

}  // namespace kelvo::runtime
