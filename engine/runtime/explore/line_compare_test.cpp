// line_compare_test.cpp: the lettered comparison over the FakeEngine, whose
// letter logits are scripted per comparison fork: display orders, the letter
// to line mapping, position bias, stability, the heuristic fallbacks, and the
// signals. Every case checks that only the trunk is left in the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/explore/line_compare.h"
#include "engine/runtime/line_scoring.h"
#include "engine/runtime/explore/ranking_testing.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Takes the state by value and returns the next one, so the tests can work out a draw without
// moving the Deliberator's own state. It must stay the same three shifts as the step in
// line_compare.cpp. Zero maps to zero, so a zero seed would never leave zero.
std::uint64_t xorshift(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

TEST(CompareOrders, SecondOrderMovesEveryLine) {
  for (std::size_t n = 2; n <= 8; ++n) {
    SCOPED_TRACE(n);
    std::uint64_t state = kState;
    std::vector<std::size_t> second;
    const std::vector<std::size_t> first = compare_orders(state, n, &second);

    // One step per i from 1 to n - 1: a single step for two lines, seven for eight. An extra or
    // missing draw would shift the order of each later comparison in the run.
    std::uint64_t expect_state = kState;
    for (std::size_t i = 1; i < n; ++i) expect_state = xorshift(expect_state);
    EXPECT_EQ(state, expect_state);  // n - 1 draws

    // A set drops repeats, so a size of n means no index was dealt twice.
    EXPECT_EQ(std::set<std::size_t>(first.begin(), first.end()).size(), n);
    ASSERT_EQ(second.size(), n);
    // Reversal sends position k to n - 1 - k, which equals k only for the middle of an odd n. That
    // is why odd n rotates instead: the shift n/2 + 1 lies between 1 and n - 1 for n >= 3, so no
    // position maps to itself.
    for (std::size_t k = 0; k < n; ++k) EXPECT_NE(first[k], second[k]) << "position " << k;
    std::vector<std::size_t> want(first.rbegin(), first.rend());  // even n: reversed
    // For n = 3 the shift is 3/2 + 1 = 2, so positions 0, 1, 2 take first[2], first[0], first[1].
    // For n = 5 and 7 `want` still holds the reversal, which is not their rule, so they are
    // covered only by the position check above.
    if (n == 3) want = {first[2], first[0], first[1]};
    if (n % 2 == 0 || n == 3) {
      EXPECT_EQ(second, want);
    }
  }
}

// With two lines there is one draw, and its low bit decides the swap. State 1 goes 0x2001, 0x2041,
// 0x40822041, which is odd, so index 1 swaps with itself. State 2 goes 0x4002, 0x4082, 0x81044082,
// which is even, so the two trade places.
TEST(CompareOrders, FisherYatesFromTheLastPosition) {
  struct Case {
    std::uint64_t state;
    std::uint64_t next;  // the state after the one draw of two lines
    std::vector<std::size_t> want;
  } cases[] = {
      {1, 0x40822041ull, {0, 1}},  // odd draw: 1 mod 2 = 1, position 1 stays
      {2, 0x81044082ull, {1, 0}},  // even draw: position 1 swaps with 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    std::uint64_t state = c.state;
    EXPECT_EQ(compare_orders(state, 2, nullptr), c.want);
    EXPECT_EQ(state, c.next);
  }
}

// The amount taken from the context is 70 per line plus the prompt plus 300: three lines and a
// 2000-token prompt give 210 + 2000 + 300 = 2510. The rows reach both bounds of both passes as
// well as the range between, and a negative room ends at the lower bound.
TEST(CompareExcerptBudget, BoundedPerPass) {
  struct Case {
    std::int32_t context, prompt, n;
    bool final_pass;
    std::int32_t want;
  } cases[] = {
      {32768, 2000, 3, true, 900},  // (32768 - 2510) / 3 = 10086
      {32768, 2000, 3, false, 120},
      {4096, 1000, 4, true, 629},   // (4096 - 1580) / 4
      {4096, 3000, 4, false, 120},  // (4096 - 3580) / 4 = 129
      {4096, 3500, 2, false, 78},   // (4096 - 3940) / 2, inside [32, 120]
      {4096, 3500, 2, true, 78},
      {2048, 1500, 4, true, 48},    // (2048 - 2080) / 4 = -8
      {2048, 1500, 4, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.context << " " << c.prompt << " " << c.n << " "
                                    << c.final_pass);
    EXPECT_EQ(compare_excerpt_budget(c.context, c.prompt, c.n, c.final_pass), c.want);
  }
}

using CompareTest = RankingFixture;

TEST_F(CompareTest, FewerThanTwoLinesAskNothing) {
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    run_->lines.clear();
    add_lines(n);
    const Ranking r = delib_->compare(ctx_, lines(), false);
    EXPECT_EQ(r.method, "single line");
    EXPECT_EQ(r.probabilities.size(), std::size_t(n));
    if (n == 1) {
      EXPECT_EQ(r.probabilities.at(1), 1.0);
    }
    EXPECT_EQ(r.orders, 0);
    EXPECT_EQ(r.readings.dump(), "[]");
    // The early return comes before the shuffle, so a comparison with nothing to compare uses up
    // no draws.
    EXPECT_EQ(delib_->rng, kState);
  }
  EXPECT_EQ(fake_->forks + fake_->spec_forks, 0);
  EXPECT_TRUE(events_.empty());
}

// The letter logits of each reading, one per display position: a constant
// bias per position plus the line's own preference.
TEST_F(CompareTest, LettersMapToLinesAndPositionBiasIsRemoved) {
  struct Case {
    const char* name;
    std::vector<float> bias;  // per letter position
    std::vector<float> pref;  // per line, index = id - 1
    std::int32_t want_best;
    std::int32_t want_stable;
  } cases[] = {
      {"no bias", {0, 0}, {0.0f, 1.5f}, 2, 1},
      {"strong A bias hides the preference in raw readings", {4, 0}, {0.0f, 1.0f}, 2, 0},
      {"B bias, preference for the first line", {0, 3}, {2.0f, 0.0f}, 1, 0},
      {"three lines, A bias", {2, 0, 0}, {0.0f, 0.0f, 3.0f}, 3, 1},
      {"four lines, A and B bias", {3, 2, 0, 0}, {0.0f, 2.5f, 0.0f, 0.0f}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    const std::size_t n = c.pref.size();
    add_lines(int(n));
    // Has to be taken before compare runs, because compare moves the random state on and the
    // prediction would then be for the following comparison.
    const auto orders = next_orders(n);
    for (int r = 0; r < 2; ++r) {
      std::vector<float> logits;
      // The orders hold line ids, which start at 1, while `pref` is indexed from 0.
      for (std::size_t k = 0; k < n; ++k) logits.push_back(c.bias[k] + c.pref[std::size_t(orders[r][k] - 1)]);
      set_letter_logits(r + 1, logits);
    }

    const Ranking got = delib_->compare(ctx_, lines(), true);
    EXPECT_EQ(got.method, "self (fake)");
    EXPECT_FALSE(got.fallback);
    EXPECT_EQ(got.orders, 2);
    EXPECT_EQ(got.stable, c.want_stable);
    ASSERT_EQ(got.probabilities.size(), n);
    double sum = 0;
    std::int32_t best = -1;
    for (const auto& [id, p] : got.probabilities) {
      sum += p;
      // The best < 0 test must come first: at(-1) would throw on the first entry.
      if (best < 0 || p > got.probabilities.at(best)) best = id;
    }
    EXPECT_NEAR(sum, 1.0, 1e-9);
    EXPECT_EQ(best, c.want_best);
    if (n == 2) {
      // Two orders show each line at each position once: the bias cancels.
      const double e = std::exp(double(c.pref[1] - c.pref[0]));
      EXPECT_NEAR(got.probabilities.at(2), e / (1 + e), 1e-5);
    }

    // Each reading lists the ids in display order and the label
    // log-probabilities at the letter positions.
    ASSERT_EQ(got.readings.size(), 2u);
    for (int r = 0; r < 2; ++r) {
      const json::Value& reading = got.readings[std::size_t(r)];
      ASSERT_EQ(reading["options"].size(), n);
      ASSERT_EQ(reading["logprobs"].size(), n);
      double mass = 0;
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(reading["options"][k].as_int(-1), orders[r][k]);
        mass += std::exp(reading["logprobs"][k].as_number(0));
      }
      // The log-probabilities are normalised over the n option letters, not over the whole
      // vocabulary, so each reading sums to 1 by itself.
      EXPECT_NEAR(mass, 1.0, 1e-5);
    }
    EXPECT_TRUE(warnings().empty());
  }
}

TEST_F(CompareTest, TieCountsForTheEarlierLetter) {
  add_lines(2);
  const auto orders = next_orders(2);
  // First reading ties A and B; A holds orders[0][0]. The second reading
  // names the same line at its letter.
  set_letter_logits(1, {1.0f, 1.0f});
  // If the tie went to B instead, the first reading would name the other line, the winners would
  // differ and stable would be 0.
  const std::int32_t a_line = orders[0][0];
  set_letter_logits(2, orders[1][0] == a_line ? std::vector<float>{2.0f, 0.0f}
                                              : std::vector<float>{0.0f, 2.0f});
  EXPECT_EQ(delib_->compare(ctx_, lines(), false).stable, 1);
}

// The prompts are rebuilt here from the rules (orders, letters, last note,
// excerpt of the budget: first and last tokens for the final ranking, the
// tail otherwise) and must match what was fed, token for token in count.
TEST_F(CompareTest, FeedsBothPromptsOnceAndCountsThem) {
  for (bool final_pass : {false, true}) {
    SCOPED_TRACE(final_pass);
    make(true);
    add_lines(3);
    run_->lines[0].text.clear();
    for (int i = 0; i < 200; ++i) run_->lines[0].text += "a b ";  // 800 tokens
    // Only the last note may reach the prompt; showing the first or both would change the token
    // count.
    run_->lines[1].notes = {"old note", "Found: latest"};
    run_->lines[2].text.clear();
    const auto orders = next_orders(3);
    // The room is 4096 - (210 + 8 + 300) = 3578, or 1192 per line, held to 900 for the final pass
    // and 120 otherwise. The 800 tokens of the first line therefore exceed the budget only in the
    // non-final pass.
    const std::int32_t b = compare_excerpt_budget(4096, 8, 3, final_pass);
    std::int32_t want = 0;
    for (int r = 0; r < 2; ++r) {
      std::vector<grammar::CompareOption> options;
      for (std::size_t k = 0; k < 3; ++k) {
        const Line& l = run_->lines[std::size_t(orders[std::size_t(r)][k] - 1)];
        options.push_back({std::string(1, char('A' + k)), l.seed,
                           l.notes.empty() ? "" : l.notes.back(),
                           l.text.empty() ? "" : delib_->excerpt(l.text, b, !final_pass)});
      }
      want += std::int32_t(delib_->encode(grammar::compare_turn(run_->request.message, options)).size());
    }
    // Starting from 5 shows that compare adds to the counter rather than overwriting it.
    run_->compare_read = 5;
    const int calls_before = fake_->calls;
    delib_->compare(ctx_, lines(), final_pass);
    EXPECT_EQ(run_->compare_read, 5 + want);
    EXPECT_EQ(fake_->calls - calls_before, 1);  // one batched feed for both orders
    ASSERT_FALSE(fake_->log.empty());
    EXPECT_EQ(fake_->log.back().seqs, (std::vector<std::int32_t>{1, 2}));
  }
}

TEST_F(CompareTest, OrdersDifferBetweenComparisons) {
  add_lines(4);
  const auto first = next_orders(4);
  delib_->compare(ctx_, lines(), false);
  EXPECT_NE(delib_->rng, kState);
  // Predicted from the state the first comparison left behind, so a match below shows that the
  // state carries over between comparisons.
  const auto second = next_orders(4);
  const Ranking r = delib_->compare(ctx_, lines(), false);
  EXPECT_EQ(r.readings[0]["options"][0].as_int(-1), second[0][0]);
  EXPECT_TRUE(first != second);
}

// Fallback paths: each answers with the heuristic and one warning.
TEST_F(CompareTest, FallbacksAnswerWithTheHeuristic) {
  struct Case {
    const char* name;
    bool letters;
    // The trunk takes one of these: 2 leaves room for a single fork, which must be released again
    // when the second fails, and 1 leaves room for none.
    std::int32_t max_sequences;
    bool throw_on_feed;
    bool impossible_letters;
    const char* detail;
    std::int32_t orders;
    // The letter check comes before the shuffle, so only the case without letters leaves the
    // random state alone.
    bool rng_moves;
  } cases[] = {
      {"no single-token letters", false, 8, false, false,
       "the tokenizer has no single-token option letters", 0, false},
      {"one free sequence", true, 2, false, false, "no free sequence for the comparison", 0, true},
      {"no free sequence", true, 1, false, false, "no free sequence for the comparison", 0, true},
      {"engine failure on the feed", true, 8, true, false, "boom", 0, true},
      {"letters the model cannot write", true, 8, false, true, "", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.letters);
    events_.clear();
    add_lines(3);
    fake_->max_sequences = c.max_sequences;
    // Faults are keyed by call number; the next call is the batched feed, made when both forks
    // already exist.
    if (c.throw_on_feed) fake_->faults[fake_->calls + 1] = {FakeEngine::Fault::kThrow, "boom", 0};
    if (c.impossible_letters) {
      const float ninf = -std::numeric_limits<float>::infinity();
      // Only the first reading is spoiled. One unusable reading is enough to discard the self
      // comparison, but nothing was thrown, so both readings stay in the result and the detail is
      // empty.
      set_letter_logits(1, {ninf, ninf, ninf});
    }
    const Ranking r = delib_->compare(ctx_, lines(), false);
    EXPECT_EQ(r.method, "heuristic");
    EXPECT_TRUE(r.fallback);
    EXPECT_EQ(r.stable, -1);
    EXPECT_EQ(r.orders, c.orders);
    EXPECT_EQ(r.readings.size(), std::size_t(c.orders));
    EXPECT_EQ(r.readings.is_array(), true);
    EXPECT_EQ(delib_->rng != kState, c.rng_moves);
    ASSERT_EQ(r.probabilities.size(), 3u);
    double sum = 0;
    for (const auto& [id, p] : r.probabilities) sum += p;
    EXPECT_NEAR(sum, 1.0, 1e-9);

    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    // Compares the whole serialised event, so an added or missing field fails too. The time is
    // copied from the event itself because it can't be predicted.
    EXPECT_EQ(w[0].dump(), [&] {
      json::Value e = json::Value::object();
      e.set("type", "warning");
      e.set("run", "r1");
      e.set("t", w[0]["t"]);
      e.set("message", "Simple pick: the usual comparison was unavailable.");
      e.set("code", "comparison_fallback");
      e.set("detail", c.detail);
      return e.dump();
    }());
    EXPECT_EQ(fake_->live(), std::set<std::int32_t>{run_->trunk});
  }
}

TEST_F(CompareTest, HeuristicReadsNotesAndDecodingStatistics) {
  // Without letter tokens compare goes straight to the heuristic, with no engine readings
  // involved.
  make(false);
  add_lines(3);
  run_->lines[0].text = "bring an umbrella";
  run_->lines[0].entropies = {0.5f, 0.2f};
  run_->lines[0].logprobs = {-0.1f, -0.3f};
  run_->lines[1].text.clear();
  run_->lines[1].notes = {"old", "rain tomorrow"};
  // A log-probability without entropies counts as not measured: the mean is passed as NaN, not -2.
  // The first line has both, so its mean is (-0.1 - 0.3) / 2 = -0.2.
  run_->lines[2].logprobs = {-2.0f};  // no entropies: not measured
  const Ranking r = delib_->compare(ctx_, lines(), true);

  const std::vector<scoring::HeuristicInput> want_inputs = {
      {1, "bring an umbrella", -0.2},
      {2, "rain tomorrow", std::numeric_limits<double>::quiet_NaN()},
      {3, run_->lines[2].text, std::numeric_limits<double>::quiet_NaN()},
  };
  const auto want = scoring::heuristic(run_->request.message, want_inputs);
  ASSERT_EQ(r.probabilities.size(), want.size());
  for (const auto& [id, p] : want) EXPECT_NEAR(r.probabilities.at(id), p, 1e-6) << id;
}

TEST_F(CompareTest, SignalsPassWithBothForksReleased) {
  struct Case {
    const char* name;
    bool answer_now;
  } cases[] = {{"stop", false}, {"answer now", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    events_.clear();
    add_lines(2);
    DeliberatorPeer::set_current_run(*delib_, "r1");
    delib_->stage.store(Deliberator::kStageExplore);
    // The request is made from inside the engine call, when both forks are held, so the signal has
    // to unwind through the guard.
    fake_->on_call = [&](int) {
      if (c.answer_now) {
        delib_->request_answer_now("r1");
      } else {
        delib_->request_stop("r1");
      }
    };
    if (c.answer_now) {
      EXPECT_THROW(delib_->compare(ctx_, lines(), false), AnswerNowSignal);
    } else {
      EXPECT_THROW(delib_->compare(ctx_, lines(), false), StopRun);
    }
    EXPECT_EQ(fake_->live(), std::set<std::int32_t>{run_->trunk});
    // The signals are not std::exception, so they skip the handler that would turn a failure into
    // a heuristic answer and its warning.
    EXPECT_TRUE(events_.empty());
    // The callback refers to this iteration's `c`, so it must not outlive the loop body.
    fake_->on_call = nullptr;
    fake_->clear_interrupt();
  }
}

}  // namespace
}  // namespace kelvo::runtime
