// explore_run_test.cpp: whole deliberations over the FakeEngine whose
// exploration is the real one (round budgets, rounds, sync points), with the
// opening and the finish stood in for by test hooks: the events of several
// rounds, budgets replayed or planned, and a stop or answer-now request at
// every engine call of the run, none of which may leave a sequence behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/explore/explore_testing.h"
#include "engine/runtime/request.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

class ExploreRunTest : public FakeDeliberatorTest {
 protected:
  // The opening makes a trunk, three live lines and a riding baseline of 10
  // tokens; the finish sends a bare `result`.
  void use_hooks() {
    hooks.understand = [this](Deliberator::Ctx& ctx) {
      Deliberator::RunState& run = *ctx.state;
      delib_->stage.store(Deliberator::kStageUnderstand);
      run.trunk = delib_->new_seq();
      delib_->feed_all({{run.trunk, Ids{kA, kB}}});
      for (int i = 1; i <= 3; ++i) {
        Deliberator::Line line;
        line.seed = {i, "way-" + std::to_string(i), "idea", "model"};
        line.live = true;
        run.lines.push_back(std::move(line));
      }
      run.baseline_seq = delib_->new_seq(run.trunk);
      run.baseline.seq = run.baseline_seq;
      run.baseline.limit = 10;
      run.baseline_start = std::chrono::steady_clock::now();
    };
    hooks.finish = [this](Deliberator::Ctx& ctx) {
      delib_->stage.store(Deliberator::kStageConverge);
      ctx.emit(ctx.ev("result"));
    };
    DeliberatorPeer::set_stage_hooks(*delib_, &hooks);
  }
  void run() {
    Request r;
    r.run = "x1";
    r.message = "abc";
    events.clear();
    delib_->deliberate(r, sink);
  }
  std::vector<json::Value> of(const std::string& type) const {
    std::vector<json::Value> out;
    for (const json::Value& e : events) {
      if (e["type"].as_string() == type) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> exploration_types() const {
    static const std::vector<std::string> shown = {"round.start", "baseline.done", "note",
                                                   "score",       "prune",         "board"};
    std::vector<std::string> out;
    for (const json::Value& e : events) {
      const std::string& t = e["type"].as_string();
      if (std::find(shown.begin(), shown.end(), t) != shown.end()) out.push_back(t);
    }
    return out;
  }

  Deliberator::StageHooks hooks;
  std::vector<json::Value> events;
  Deliberator::Sink sink = [this](const json::Value& e) { events.push_back(e); };
};

TEST_F(ExploreRunTest, ThreeReplayedRoundsWithNotesPruningAndBoards) {
  Options o;
  o.fixed_round_budgets = {24, 20, 16};
  o.fixed_rounds = 3;
  o.early_stop = true;
  o.prune_ratio = 1.5;  // an even ranking of three prunes its first line
  make(o);
  use_hooks();
  run();
  ASSERT_EQ(events.back()["type"].as_string(), "result");
  // The lines speculate three tokens a pass and the baseline one, so the
  // baseline finishes riding in the first sync point's note passes and is
  // closed after the next round.
  EXPECT_EQ(exploration_types(),
            (std::vector<std::string>{"round.start", "note", "note", "note", "score", "prune",
                                      "board", "round.start", "baseline.done", "note", "note",
                                      "score", "board", "round.start"}));
  const auto rounds = of("round.start");
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds[0]["budget_tokens"].as_int(-1), 24);
  EXPECT_EQ(rounds[1]["budget_tokens"].as_int(-1), 20);
  EXPECT_EQ(rounds[2]["budget_tokens"].as_int(-1), 16);
  EXPECT_EQ(rounds[0]["live"].dump(), "[1,2,3]");
  EXPECT_EQ(rounds[1]["live"].dump(), "[2,3]");
  EXPECT_EQ(of("prune")[0]["id"].as_int(-1), 1);
  EXPECT_EQ(of("score")[0]["stage"].as_string(), "pre_exchange");
  EXPECT_EQ(of("score")[1]["stage"].as_string(), "partial");

  ASSERT_TRUE(delib_->kept);
  const Deliberator::RunState& kept = *delib_->kept;
  EXPECT_EQ(kept.round_budgets, (Ids{24, 20, 16}));
  EXPECT_EQ(kept.plans.size(), 0u);  // replayed budgets keep no plan
  EXPECT_EQ(kept.rounds_done, 3);
  EXPECT_GT(kept.note_tokens, 0);
  EXPECT_GT(kept.board_tokens, 0);
  EXPECT_TRUE(kept.baseline_ok);
  EXPECT_EQ(kept.lines[1].notes.size(), 2u);
  EXPECT_EQ(kept.lines[1].tokens, 24 + 20 + 16);
  delib_->forget();
  EXPECT_TRUE(fake_.live().empty());
}

// Planned budgets: one plan record per planning call, and every round runs
// on the budget its plan set.
TEST_F(ExploreRunTest, PlannedRoundsKeepTheirRecords) {
  make();
  use_hooks();
  run();
  ASSERT_EQ(events.back()["type"].as_string(), "result");
  ASSERT_TRUE(delib_->kept);
  const Deliberator::RunState& kept = *delib_->kept;
  const auto rounds = of("round.start");
  ASSERT_GE(rounds.size(), 1u);
  ASSERT_GE(kept.plans.size(), rounds.size());
  ASSERT_EQ(kept.round_budgets.size(), rounds.size());
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept.plans[i]["done"].as_int(-1), std::int64_t(i));
    const std::int64_t tokens = std::max<std::int64_t>(1, kept.plans[i]["tokens"].as_int(-1));
    EXPECT_EQ(rounds[i]["budget_tokens"].as_int(-1), tokens);
    EXPECT_EQ(kept.round_budgets[i], tokens);
  }
  delib_->forget();
  EXPECT_TRUE(fake_.live().empty());
}

// A stop or answer-now request at each engine call of the whole run: a stop
// ends it with `stopped`, an answer-now with the finish; no sequence is left
// once the kept run is let go, and the engine saw no misuse.
TEST_F(ExploreRunTest, SignalsAtEveryCallLeaveNoSequence) {
  Options o;
  o.fixed_round_budgets = {24, 20, 16};
  o.fixed_rounds = 3;
  o.early_stop = true;
  o.prune_ratio = 1.5;
  make(o);
  use_hooks();
  const int base = fake_.calls;
  run();
  const int total = fake_.calls - base;
  ASSERT_GT(total, 50);
  delib_->forget();
  fake_.record = false;
  for (int at = 1; at <= total; ++at) {
    for (bool answer_now : {false, true}) {
      SCOPED_TRACE(testing::Message() << "call " << at << (answer_now ? " answer now" : " stop"));
      make(o);
      use_hooks();
      int stage_at_call = -1;
      request_at(fake_, *delib_, at, answer_now, "x1",
                 [&] { stage_at_call = delib_->stage.load(); });
      run();
      fake_.on_call = nullptr;
      fake_.clear_interrupt();
      // An answer-now request while exploring ends the rounds and the run
      // finishes; during the opening the stand-in has no answer to give.
      const bool finishes = answer_now && stage_at_call == Deliberator::kStageExplore;
      EXPECT_EQ(events.back()["type"].as_string(), finishes ? "result" : "stopped");
      delib_->forget();
      EXPECT_TRUE(fake_.live().empty());
      ASSERT_TRUE(fake_.errors.empty()) << fake_.errors.front();
    }
  }
}

}  // namespace
}  // namespace kelvo::runtime
