// round_planner_test.cpp: pricing of plans and the planner's choices.
#include "engine/runtime/services/round_planner.h"

#include <gtest/gtest.h>

#include "engine/runtime/services/round_planner_testing.h"

namespace kelvo::runtime {
namespace {

// A cost model where every pass of up to 512 rows costs the same, so prices
// can be counted by hand.
Rates flat(double ms) {
  Rates r;
  r.ms.fill(ms);
  r.src.fill(Rates::Source::kSelfTest);
  r.ctx_ms = 0;
  r.measured = true;
  return r;
}

RoundsInput three_lines() { return three_line_rounds_input(60); }

TEST(RoundPlanner, PriceCountsRoundsSyncsAndFinalStage) {
  const Rates r = flat(10);  // feed(n) = 10 per started pass of 64
  RoundsPlan p = price(r, three_lines(), 2, 100);
  // Round 1: 100 tokens at 10 ms. Sync: note turn 90 rows (2 passes), note
  // 56 tokens, cue 12 rows, 3 checks of 120 rows, 3 x 6 ms, board 408 rows
  // (7 passes). Round 2: 100 tokens.
  const double sync = 20 + 560 + 10 + 3 * 20 + 18 + 70;
  EXPECT_DOUBLE_EQ(p.sync_ms, sync);
  EXPECT_DOUBLE_EQ(p.token_ms, 10);
  // Final: 4 x 6 ms, 3 checks, the concluding prompt of
  // 250 + 200 + 3 x 1 x 56 + min(480, 200) = 818 tokens (13 passes), one token.
  EXPECT_DOUBLE_EQ(p.final_ms, 24 + 60 + 130 + 10);
  EXPECT_DOUBLE_EQ(p.predicted_ms, 2000 + sync + p.final_ms);
  EXPECT_EQ(p.rounds, 2);
  EXPECT_EQ(p.tokens, 100);
  EXPECT_TRUE(p.fits);

  // A resumed plan starts with the sync after the last finished round.
  RoundsInput resumed = three_lines();
  resumed.rounds_done = 1;
  resumed.line_tokens = 100;
  RoundsPlan q = price(r, resumed, 2, 100);
  EXPECT_DOUBLE_EQ(q.sync_ms, sync);
  EXPECT_DOUBLE_EQ(q.predicted_ms - q.final_ms, sync + 1000);

  // No round left to price: no sync, the per-token time at the context.
  RoundsPlan none = price(r, resumed, 1, 0);
  EXPECT_DOUBLE_EQ(none.sync_ms, 0);
  EXPECT_DOUBLE_EQ(none.token_ms, 10);
  EXPECT_EQ(none.rounds, 1);

  RoundsInput tight = three_lines();
  tight.remaining_s = p.predicted_ms / 1000 - 0.001;
  EXPECT_FALSE(price(r, tight, 2, 100).fits);
}

TEST(RoundPlanner, PerTokenTimeWithSpeculation) {
  Rates r;
  r.seed(30);
  RoundsInput in = three_lines();
  in.lines = 2;
  RoundsInput speculating = in;
  speculating.speculation = true;
  // Two lines speculate: the step over the expected yield, when cheaper.
  EXPECT_NEAR(price(r, speculating, 1, 100).token_ms,
              std::min(r.token_ms(2, 800 + 50, true), r.token_ms(2, 800 + 50, false)), 1e-12);
  EXPECT_LT(price(r, speculating, 1, 100).token_ms, price(r, in, 1, 100).token_ms);
  // More than 8 lines: the plain time.
  in.lines = speculating.lines = 10;
  EXPECT_DOUBLE_EQ(price(r, speculating, 1, 100).token_ms, price(r, in, 1, 100).token_ms);
  EXPECT_DOUBLE_EQ(price(r, speculating, 1, 100).token_ms, r.token_ms(10, 850, false));
}

TEST(RoundPlanner, EdgeCases) {
  const Rates r = flat(10);
  struct Case {
    const char* name;
    void (*change)(RoundsInput&);
    int rounds, tokens;
    bool fits;
  };
  const Case cases[] = {
      {"ample time: all rounds, most tokens", [](RoundsInput& in) { in.remaining_s = 1e6; }, 2,
       384, true},
      {"rounds planned below done + 1 still tries one more",
       [](RoundsInput& in) {
         in.remaining_s = 1e6;
         in.rounds_planned = 1;
         in.rounds_done = 2;
       },
       3, 384, true},
      {"min above max: both bounds are max",
       [](RoundsInput& in) {
         in.remaining_s = 1e6;
         in.min_round_tokens = 500;
       },
       2, 384, true},
      {"no time, no round done: one round of the floor",
       [](RoundsInput& in) { in.remaining_s = 0; }, 1, 64, false},
      {"no time, min below the floor",
       [](RoundsInput& in) {
         in.remaining_s = 0;
         in.min_round_tokens = 40;
       },
       1, 40, false},
      {"no floor: one token", [](RoundsInput& in) {
         in.remaining_s = 0;
         in.floor_round_tokens = 0;
       },
       1, 1, false},
      {"no time, rounds done: no further round",
       [](RoundsInput& in) {
         in.remaining_s = 0;
         in.rounds_done = 2;
         in.rounds_planned = 3;
       },
       2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundsInput in = three_lines();
    c.change(in);
    RoundsPlan p = plan_rounds(r, in);
    EXPECT_EQ(p.rounds, c.rounds);
    EXPECT_EQ(p.tokens, c.tokens);
    EXPECT_EQ(p.fits, c.fits);
    // Every plan is priced with its own figures.
    RoundsPlan again = price(r, in, p.rounds, p.tokens);
    EXPECT_DOUBLE_EQ(p.predicted_ms, again.predicted_ms);
  }

  // With 0 live lines the planner prices one line.
  RoundsInput zero = three_lines(), one = three_lines();
  zero.lines = 0;
  one.lines = 1;
  zero.remaining_s = one.remaining_s = 3;
  RoundsPlan a = plan_rounds(r, zero), b = plan_rounds(r, one);
  EXPECT_EQ(a.rounds, b.rounds);
  EXPECT_EQ(a.tokens, b.tokens);
  EXPECT_DOUBLE_EQ(a.predicted_ms, b.predicted_ms);
}

// Over a sweep of remaining times: more rounds come first, the token count is
// the largest that fits 95 % of the time, and accepted plans fit.
TEST(RoundPlanner, SearchFindsTheLargestFittingPlan) {
  Rates r;
  r.seed(30);
  for (double s = 0.5; s <= 120; s *= 1.15) {
    SCOPED_TRACE(s);
    RoundsInput in = three_lines();
    in.rounds_planned = 3;
    in.remaining_s = s;
    const double budget = 1000 * s * 0.95;
    RoundsPlan p = plan_rounds(r, in);
    ASSERT_GE(p.rounds, 1);
    if (price(r, in, p.rounds, 96).predicted_ms <= budget) {
      EXPECT_TRUE(p.fits);
      EXPECT_LE(p.predicted_ms, budget);
      EXPECT_GE(p.tokens, 96);
      if (p.tokens < 384) {
        EXPECT_GT(price(r, in, p.rounds, p.tokens + 1).predicted_ms, budget);
      }
      if (p.rounds < 3) {
        EXPECT_GT(price(r, in, p.rounds + 1, 96).predicted_ms, budget);
      }
    } else {
      // Squeezed in: one round of at most the lowest count.
      EXPECT_EQ(p.rounds, 1);
      EXPECT_LE(p.tokens, 96);
      EXPECT_GE(p.tokens, 64);
      if (p.tokens > 64) {
        EXPECT_LE(p.predicted_ms, budget);
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::runtime
