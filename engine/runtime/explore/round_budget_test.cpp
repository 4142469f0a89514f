// Round budget planning: what the run tells the round planner, the plan record
// it keeps, and how the plan sets the rounds, the budget and the cut flag.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/services/round_planner.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// These tests check how `plan_budget` turns the run's state into planner input, a plan record and
// new round settings. Line descriptions become fake sequences and run lines; the expected result
// comes from calling `plan_rounds` directly with hand-built input and the same rates, so most
// planner figures are not written out here. Further tests carry one run through several calls,
// where rounds, budget and cut flag depend on the calls before, and replay fixed budgets that
// bypass the planner.
struct LineSpec {
  std::int32_t length = 100;  // tokens its sequence holds
  std::int32_t tokens = 0;    // tokens the line wrote
  bool live = true;
  bool has_seq = true;
  bool speculative = false;   // its sequence can speculate
  std::vector<std::string> notes;
};

class RoundBudgetTest : public FakeDeliberatorTest {
 protected:
  // Call this before `add_lines` in every case: it releases all live sequences and replaces the
  // run, so lines added earlier would be lost. The context holds a plain pointer to the run and
  // has to be pointed at the new one.
  void start(Options o = {}, std::int32_t feed_rows = 1) {
    fake_.rows = feed_rows;
    make(std::move(o));
    for (std::int32_t seq : fake_.live()) fake_.release(seq);  // the previous case's
    run_ = std::make_unique<Deliberator::RunState>();
    run_->start = std::chrono::steady_clock::now();
    run_->budget_s = 100000;  // every plan takes the most rounds and tokens
    // These 80 tokens are the `prompt_tokens` of `base_input`, and also the expected context when
    // no line is live.
    run_->prompt_tokens.assign(80, kA);
    ctx_.state = run_.get();
  }
  // Dead lines get a sequence too when `has_seq` is set, so a case can show that `live` alone
  // excludes them. A line without one keeps its default `seq`, which `plan_budget` must not count.
  void add_lines(const std::vector<LineSpec>& specs) {
    std::int32_t id = 0;
    for (const LineSpec& s : specs) {
      Deliberator::Line line;
      line.seed.id = id++;
      line.live = s.live;
      line.tokens = s.tokens;
      line.notes = s.notes;
      if (s.has_seq) {
        line.seq = fake_.create();
        fake_.set_length(line.seq, s.length);
        fake_.set_speculative(line.seq, s.speculative);
      }
      run_->lines.push_back(line);
    }
  }
  std::int32_t tokens(const std::string& text) const {
    return static_cast<std::int32_t>(tok_.encode(text, true).size());
  }
  // The input of a balanced run with exchange on and "best" answers, the
  // run-dependent fields left to the case.
  RoundsInput base_input() const {
    RoundsInput in;
    // Ignores the time already elapsed, which `plan_budget` subtracts. The budget is so large that
    // the small difference does not change the plan.
    in.remaining_s = run_->budget_s;
    in.rounds_planned = run_->rounds;
    in.prompt_tokens = 80;
    in.min_round_tokens = 96;
    in.max_round_tokens = 384;
    in.floor_round_tokens = 64;
    in.feed_rows = 1;
    in.note_turn_tokens = tokens(grammar::note_turn(false));
    in.note_tokens = 56;
    // Written out instead of taken from the prompt constant, so the expected input does not follow
    // a change of that constant.
    in.open_cue_tokens = tokens("\nOpen:");
    const std::int32_t t = tokens(grammar::check_turn(0, true, true)) +
                           tokens(grammar::check_turn(1, false, true)) +
                           tokens(grammar::check_turn(2, false, true));
    // Has to stay the same integer formula as in `plan_budget`: three turns of 10 tokens together
    // give 13 / 3 = 4.
    in.check_tokens = std::max(1, (t + 3) / 3);
    in.checks = 3;
    in.final_overhead_tokens = 250;
    in.time_share = 0.95;
    in.support_tokens = 480;
    in.line_overhead_ms = 6.0;
    return in;
  }
  // The record as it should be for `in`, priced with the Deliberator's rates.
  json::Value expected_record(const RoundsInput& in) const {
    const RoundsPlan p = plan_rounds(delib_->rates(), in);
    json::Value r = json::Value::object();
    r.set("done", in.rounds_done);
    r.set("lines", in.lines);
    r.set("context", in.context);
    r.set("rounds", p.rounds);
    r.set("tokens", p.tokens);
    r.set("fits", p.fits);
    r.set("predicted_s", round3(p.predicted_ms / 1000.0));
    r.set("token_ms", round3(p.token_ms));
    r.set("sync_s", round3(p.sync_ms / 1000.0));
    r.set("final_s", round3(p.final_ms / 1000.0));
    return r;
  }
  // The record without `remaining_s`, which depends on the clock.
  static json::Value timeless(const json::Value& record) {
    json::Value r = json::Value::object();
    for (const auto& [key, value] : record.members()) {
      if (key != "remaining_s") r.set(key, value);
    }
    return r;
  }

  std::unique_ptr<Deliberator::RunState> run_;
  Deliberator::Ctx ctx_;
};

TEST_F(RoundBudgetTest, DescribesTheRunToThePlanner) {
  struct Case {
    const char* name;
    std::vector<LineSpec> lines;
    bool exchange = true;
    const char* answer_from = "best";
    const char* effort = "balanced";
    std::int32_t board_peers = 4;
    bool line_speculation = true;
    std::int32_t feed_rows = 1;
    std::int32_t support_tokens = 480;
    std::int32_t done = 0;
    // Expected run-dependent fields.
    std::int32_t lines_in = 1;
    std::int32_t line_tokens = 0;
    std::int32_t context = 0;
    std::int32_t board_tokens = 0;
    double excerpt_share = 0;
    bool speculation = false;
    std::int32_t feed_rows_in = 1;
    bool deep = false;
  };
  const LineSpec plain{};
  // The board costs peers * mean note + 40, with 48 per note until one is written. Six lines with
  // `board_peers` 4 show 4 peers, as 4 + 1 < 6, giving 4 * 48 + 40 = 232; with 0 peers set, three
  // lines show the other 2, giving 136. In the case of means, 21 written tokens over two lines
  // give 10, lengths of 203 give 101, and notes of 3 and 1 tokens give 2, so the board is 42. The
  // excerpt share is lines - 1 when blending and half of that otherwise: 3.0 against 1.5 for four
  // lines.
  const Case cases[] = {
      {"no live line: prompt context, no peers", {}, true, "best", "balanced", 4, true, 1, 480, 0,
       1, 0, 80, 40, 0.0, false, 1, false},
      {"dead lines and lines without a sequence do not count",
       {{500, 900, false, true, true, {"aaaa"}}, {500, 900, true, false, true, {}}},
       true, "best", "balanced", 4, true, 1, 480, 0,
       1, 0, 80, 40, 0.0, false, 1, false},
      {"five lines, four peers, no notes yet", {plain, plain, plain, plain, plain}, true, "best",
       "balanced", 4, true, 1, 480, 0, 5, 0, 100, 4 * 48 + 40, 2.0, false, 1, false},
      {"five lines with the exchange off", {plain, plain, plain, plain, plain}, false, "best",
       "balanced", 4, true, 1, 480, 0, 5, 0, 100, 24, 2.0, false, 1, false},
      {"six lines show four peers", {plain, plain, plain, plain, plain, plain}, true, "best",
       "balanced", 4, true, 1, 480, 0, 6, 0, 100, 4 * 48 + 40, 2.5, false, 1, false},
      {"five lines, two peers", {plain, plain, plain, plain, plain}, true, "best", "balanced", 2,
       true, 1, 480, 0, 5, 0, 100, 2 * 48 + 40, 2.0, false, 1, false},
      {"no peer setting: every other line", {plain, plain, plain}, true, "best", "balanced", 0,
       true, 1, 480, 0, 3, 0, 100, 2 * 48 + 40, 1.0, false, 1, false},
      {"four lines answering from the best", {plain, plain, plain, plain}, true, "best",
       "balanced", 4, true, 1, 480, 0, 4, 0, 100, 3 * 48 + 40, 1.5, false, 1, false},
      {"four lines blending", {plain, plain, plain, plain}, true, "blend", "balanced", 4, true, 1,
       480, 0, 4, 0, 100, 3 * 48 + 40, 3.0, false, 1, false},
      // Notes of 3 ("<|im_end|>" is one token) and 1 token: mean 2.
      {"means of written tokens, lengths and notes, truncated",
       {{100, 10, true, true, false, {"<|im_end|>aa"}}, {103, 11, true, true, false, {"a"}}},
       true, "best", "balanced", 4, true, 1, 480, 1, 2, 10, 101, 1 * 2 + 40, 0.5, false, 1,
       false},
      {"one line that can speculate is enough",
       {{100, 0, true, true, true, {}}, plain}, true, "best", "balanced", 4, true, 1, 480, 0, 2,
       0, 100, 48 + 40, 0.5, true, 1, false},
      {"speculation off by setting", {{100, 0, true, true, true, {}}, plain}, true, "best",
       "balanced", 4, false, 1, 480, 0, 2, 0, 100, 48 + 40, 0.5, false, 1, false},
      {"deep effort raises the token bounds", {plain, plain}, true, "best", "deep", 4, true, 1,
       480, 0, 2, 0, 100, 48 + 40, 0.5, false, 1, true},
      {"engine rows per pass, at least one", {plain, plain}, true, "best", "balanced", 4, true, 0,
       480, 0, 2, 0, 100, 48 + 40, 0.5, false, 1, false},
      {"engine rows per pass", {plain, plain}, true, "best", "balanced", 4, true, 64, 200, 0, 2,
       0, 100, 48 + 40, 0.5, false, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.board_peers = c.board_peers;
    o.line_speculation = c.line_speculation;
    o.support_tokens = c.support_tokens;
    start(std::move(o), c.feed_rows);
    run_->request.exchange = c.exchange;
    run_->request.answer_from = c.answer_from;
    run_->effort = c.effort;
    // Every case expects 3 rounds afterwards: a roomy first plan returns all it was given, and a
    // later plan leaves the field alone.
    run_->rounds = 3;
    add_lines(c.lines);

    RoundsInput in = base_input();
    in.lines = c.lines_in;
    in.rounds_done = c.done;
    in.line_tokens = c.line_tokens;
    in.context = c.context;
    in.board_tokens = c.board_tokens;
    in.excerpt_share = c.excerpt_share;
    in.speculation = c.speculation;
    in.feed_rows = c.feed_rows_in;
    in.support_tokens = c.support_tokens;
    if (c.deep) {
      in.min_round_tokens = 128;
      in.max_round_tokens = 512;
    }
    // Worked out before the call under test, from input that shares none of its arithmetic on the
    // lines.
    const RoundsPlan want = plan_rounds(delib_->rates(), in);

    EXPECT_TRUE(delib_->plan_budget(ctx_, c.done));
    ASSERT_EQ(run_->plans.size(), 1u);
    const json::Value& record = run_->plans[0];
    EXPECT_EQ(timeless(record).dump(), expected_record(in).dump());
    const double remaining = record["remaining_s"].as_number(-1);
    EXPECT_LE(remaining, run_->budget_s);
    // Allows a minute between `start` and the plan, so a slow machine does not fail the test.
    EXPECT_GT(remaining, run_->budget_s - 60);
    EXPECT_EQ(run_->round_tokens, want.tokens);
    EXPECT_EQ(run_->rounds, 3);
    EXPECT_FALSE(run_->rounds_cut);
  }
}

TEST_F(RoundBudgetTest, RecordKeysInOrder) {
  start();
  add_lines({LineSpec{}, LineSpec{}});
  // `plan_budget` replaces any value that is not an array before it pushes, so one record must
  // remain.
  run_->plans = json::Value("left over");  // not an array: started afresh
  ASSERT_TRUE(delib_->plan_budget(ctx_, 0));
  ASSERT_EQ(run_->plans.size(), 1u);
  std::string keys;
  // Joining the keys as they are stored makes both a missing key and a changed order fail.
  for (const auto& [key, value] : run_->plans[0].members()) keys += key + " ";
  EXPECT_EQ(keys, "done remaining_s lines context rounds tokens fits predicted_s token_ms sync_s "
                  "final_s ");
}

// Plans made one after another, the run's state carried from call to call.
TEST_F(RoundBudgetTest, PlansSetRoundsBudgetsAndTheCut) {
  struct Call {
    std::int32_t done;
    double budget_s;
    bool result;
    std::int32_t rounds;  // rounds planned after the call
    // The value -1 is for plans whose size depends on the engine's rates; the test then reads the
    // figure from the record.
    std::int32_t tokens;  // round token budget after the call; -1: the planner's value
    bool cut;
  };
  struct Case {
    const char* name;
    const char* effort;
    std::int32_t rounds_before;
    std::vector<Call> calls;
  };
  // With no time left, the first call still returns true, because done = 0 accepts the plan
  // whatever it says; here it shortens the run from 2 rounds to 1. The second call has done = 1
  // and a plan of 1 round, which is not more than 1, so it sets the cut flag and returns false. In
  // the last case the cut comes through the flag alone: `rounds` stays 3, since later calls do not
  // write it.
  const Case cases[] = {
      {"roomy run keeps every round at the most tokens", "balanced", 2,
       {{0, 100000, true, 2, 384, false}, {1, 100000, true, 2, 384, false}}},
      {"deep run plans three rounds of more tokens", "deep", 3,
       {{0, 100000, true, 3, 512, false}, {1, 100000, true, 3, 512, false},
        {2, 100000, true, 3, 512, false}}},
      // No time at all: the first round still runs, on a budget of at least
      // one token; the next plan finds no room, stops and keeps the budget.
      {"time gone: first round squeezed in, then cut", "balanced", 2,
       {{0, 0, true, 1, -1, false}, {1, 0, false, 1, -1, true}}},
      {"time runs out after a roomy start", "balanced", 3,
       {{0, 100000, true, 3, 384, false}, {1, -5, false, 3, 384, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({}, 64);
    add_lines({LineSpec{}, LineSpec{}, LineSpec{}});
    run_->effort = c.effort;
    run_->rounds = c.rounds_before;
    std::int32_t last_tokens = run_->round_tokens;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      SCOPED_TRACE("done = " + std::to_string(call.done));
      // Only the budget changes between calls; the run's start stays, so a budget of 0 or -5
      // leaves a negative remaining time.
      run_->budget_s = call.budget_s;
      EXPECT_EQ(delib_->plan_budget(ctx_, call.done), call.result);
      // A refused round is recorded as well, so the records grow by one with every call.
      ASSERT_EQ(run_->plans.size(), i + 1);
      const json::Value& record = run_->plans[i];
      EXPECT_EQ(record["done"].as_int(-1), call.done);
      EXPECT_EQ(run_->rounds, call.rounds);
      EXPECT_EQ(run_->rounds_cut, call.cut);
      EXPECT_GE(run_->round_tokens, 1);
      if (!call.result) {
        EXPECT_EQ(run_->round_tokens, last_tokens);  // the budget keeps its last value
        // A refusal shows in the record as a plan of no rounds beyond those done, with 0 tokens.
        // That 0 must not reach `round_tokens`, which the check above compares with the value
        // before the call.
        EXPECT_EQ(record["rounds"].as_int(-1), call.done);
        EXPECT_EQ(record["tokens"].as_int(-1), 0);
      } else if (call.tokens >= 0) {
        EXPECT_EQ(run_->round_tokens, call.tokens);
      } else {
        // The record keeps the planner's raw figure while the run gets at least 1, so the same
        // lower bound is applied here.
        EXPECT_EQ(run_->round_tokens, std::max<std::int32_t>(1, record["tokens"].as_int(0)));
      }
      // Updated after every call, so a later refusal is compared with the budget that was in force
      // just before it.
      last_tokens = run_->round_tokens;
    }
  }
}

TEST_F(RoundBudgetTest, ReplayedBudgetsComeFromTheSettings) {
  struct Call {
    std::int32_t done;
    bool result;
    std::int32_t rounds;
    std::int32_t tokens;
    bool cut;
  };
  struct Case {
    const char* name;
    std::vector<std::int32_t> budgets;
    std::int32_t fixed_tokens;
    std::int32_t fixed_rounds;
    std::vector<Call> calls;
  };
  // The list is indexed by `done`: with three budgets, done = 2 takes 300, and done = 3 is past
  // the end, so it cuts the run and leaves 300 in place. Fixed tokens have no such end and return
  // true at any `done`. `fixed_rounds` is applied when done = 0 and the value is at least 1, so 0
  // keeps the run's 2 rounds, and a first call with done = 1 keeps them too.
  const Case cases[] = {
      {"a list of three budgets, then the cut", {100, 200, 300}, 0, 3,
       {{0, true, 3, 100, false}, {1, true, 3, 200, false}, {2, true, 3, 300, false},
        {3, false, 3, 300, true}}},
      {"the list wins over fixed tokens; no fixed rounds keeps the run's", {50}, 77, 0,
       {{0, true, 2, 50, false}, {1, false, 2, 50, true}}},
      {"fixed tokens every round", {}, 77, 4,
       {{0, true, 4, 77, false}, {1, true, 4, 77, false}, {3, true, 4, 77, false}}},
      {"fixed rounds are set only by the first call", {}, 77, 4,
       {{1, true, 2, 77, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.fixed_round_budgets = c.budgets;
    o.fixed_round_tokens = c.fixed_tokens;
    o.fixed_rounds = c.fixed_rounds;
    start(std::move(o));
    add_lines({LineSpec{}, LineSpec{}});
    // Differs from the fixed rounds of 3 and 4 in the table, so it shows whether a call replaced
    // the value.
    run_->rounds = 2;
    for (const Call& call : c.calls) {
      SCOPED_TRACE("done = " + std::to_string(call.done));
      EXPECT_EQ(delib_->plan_budget(ctx_, call.done), call.result);
      EXPECT_EQ(run_->rounds, call.rounds);
      EXPECT_EQ(run_->round_tokens, call.tokens);
      EXPECT_EQ(run_->rounds_cut, call.cut);
    }
    EXPECT_EQ(run_->plans.size(), 0u);  // replays keep no plan record
  }
}

}  // namespace
}  // namespace kelvo::runtime
